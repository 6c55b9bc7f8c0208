#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "orvex/vision/drawing.hpp"
#include "orvex/vision/video_reader.hpp"

namespace orvex {

struct DetectedFrame {
    cv::Mat frame;
    Json detections;
};

struct DrawingOptions {
    bool show_progress = false;
    double alpha = DEFAULT_ALPHA;
    /// What messages call the output, where it is written under a name that the user never gave, as a draft that is
    /// renamed once whole. Empty: its own path.
    std::string output_name;
};

/// One pass over a video, which pairs each frame with the detections made elsewhere: either for the caller
/// (`process`) or into an output file (`start`, `draw`, `close`). For one thread at a time. The file is opened on
/// first use, and whatever needs it throws VideoError.
class Video {
public:
    /// `path` is relative to the media folder.
    explicit Video(std::string path);
    Video(Video&&) noexcept;
    Video& operator=(Video&&) noexcept;

    /// Aborts a drawing that still runs.
    ~Video();

    const std::string& path() const { return path_; }

    /// The number of frames that really decode. Finding that out takes a pass of its own over the file, once.
    int frames_count();

    /// Whether fewer than `frames_count` frames have been processed, without the cost of counting them.
    bool has_frame();

    /// The next frame with its detections, which are drawn into it on request.
    DetectedFrame process(Json detections, double alpha = DEFAULT_ALPHA, bool draw_detections = false);

    /// Throws VideoError when `output` is the video itself, which drawing into it would destroy.
    void check_output(const std::filesystem::path& output) const;

    /// Creates the Motion JPEG file `output` and starts the thread that draws the remaining frames into it.
    void start(const std::filesystem::path& output, const DrawingOptions& options = {});

    /// Queues the detections of the next frame. Dropped when no drawing runs, or no frame is left.
    void draw(Json detections);

    /// Blocks until every queued frame is written, and throws VideoError unless the file holds them all. On the main
    /// thread it throws KeyboardInterrupt, and the drawing goes on.
    void close();

    /// Drops the queued frames. Those written so far make a valid file.
    void abort();

private:
    class Drawing;

    VideoReader& reader();

    std::string path_;
    std::filesystem::path file_;
    std::optional<int> frames_count_;
    std::unique_ptr<VideoReader> reader_;
    std::unique_ptr<Drawing> drawing_;
};

}  // namespace orvex
