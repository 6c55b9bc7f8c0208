#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "orvex/base/error.hpp"
#include "orvex/io/codecs.hpp"

namespace orvex {

/// A video file can't be read or written.
struct VideoError : Error {
    using Error::Error;
};

/// The frames of a video file, in order. The video ends with the last frame that decodes, whatever count the file
/// declares. For one thread at a time.
class VideoReader {
public:
    /// Throws VideoError when the file yields no frame at all.
    explicit VideoReader(const std::filesystem::path& file);

    bool has_frame();

    /// The next frame, in 8-bit BGR and in memory of its own. Throws VideoError past the last one.
    cv::Mat read();

    /// Passes over the remaining frames and returns their count.
    int skip_all();

    cv::Size frame_size() const { return capture_->frame_size(); }
    double frames_per_second() const;

private:
    std::filesystem::path file_;
    std::unique_ptr<codecs::VideoInput> capture_;
    /// Nothing until the next frame has been looked for.
    std::optional<bool> has_frame_;
};

}  // namespace orvex
