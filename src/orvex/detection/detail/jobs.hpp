#pragma once

#include <string>

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/detection/algorithm.hpp"

/// The jobs that live on a connection of their own to the container's event socket.
namespace orvex::detection {

inline constexpr const char* CONNECTION_LOST = "the connection to the algorithm container was lost.";

/// A path as the container wants it.
inline std::string request_path(std::string_view path) {
    return text::replace_all(path, "\\", "/");
}

/// The text of an "error_ocurred" event, which may come without one.
inline std::string error_text(const Json& payload) {
    return payload.is_null() ? "" : json::to_text(payload);
}

/// For a worker that has ended the video before `video` did: its copy may be shorter, or the job was cut off.
inline std::string too_few_detections(int count, Video& video) {
    return fmt::format("detections came for {} frames, but {} has {}.", count, video.path(), video.frames_count());
}

FrameStream stream_frames(const ObjectDetectionAlgorithm& algorithm, Video video, const FrameStreamOptions& options);

void detect_into_file(const ObjectDetectionAlgorithm& algorithm, Video video, const std::string& output,
                      const DrawingOptions& options);

MetricsStream stream_metrics(const ObjectDetectionAlgorithm& algorithm, const TrainingRequest& request);

}  // namespace orvex::detection
