/*
 * Reads a video frame by frame and can write a copy with detections drawn in. process does the
 * drawing in the caller's thread and hands the frame back. After start, a Drawing owns the reader,
 * and its thread pairs each queued set of detections with the next frame. One channel carries the
 * detections in, the other only reports the end or the failure. close lets the queue finish and
 * passes on a failure, while abort gives up the rest.
 */
#include "orvex/vision/video.hpp"

#include <atomic>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "orvex/base/progress_bar.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/loop/channel.hpp"
#include "orvex/vision/media.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

VideoError write_error(const std::string& output) {
    return VideoError(fmt::format("couldn't write the video {}.", output));
}

// Grabs without decoding, as only the number matters. A file that is missing or can't be opened
// counts as 0.
int count_stored_frames(const fs::path& file) {
    const auto video = io_info::file_exists(file) ? codecs::get().open_video(file, /*decode=*/false) : nullptr;
    int count = 0;
    while (video && video->grab()) {
        ++count;
    }
    return count;
}

}  // namespace

// The thread holds `this`, so a Drawing must stay in place; Video keeps it behind a pointer and
// can still be moved.
class Video::Drawing {
public:
    /// With a `total`, a progress bar is shown.
    Drawing(std::unique_ptr<VideoReader> source, const fs::path& output, const DrawingOptions& options,
            std::optional<int> total)
        : source_(std::move(source)),
          output_(fs::absolute(output)),
          output_name_(options.output_name.empty() ? output_.native() : options.output_name),
          alpha_(options.alpha) {
        writer_ = codecs::get().create_video(output_, source_->frames_per_second(), source_->frame_size());
        if (!writer_) {
            throw write_error(output_name_);
        }
        if (total) {
            progress_.emplace(ProgressBarOptions{.total = *total, .unit = "frames"});
        }
        // Started last, because run uses the members set above, and a throw before this point
        // leaves no thread to join.
        thread_ = std::thread([this] { run(); });
    }

    ~Drawing() {
        // Set before the queue is closed, so that the thread, once woken, stops instead of drawing
        // what is still queued. The join still waits for the frame in hand.
        aborted_ = true;
        queue_.close();
        thread_.join();
    }

    void draw(Json detections) { queue_.push(std::move(detections)); }

    void close() {
        queue_.close();
        // Waits until run closes the channel, and throws the failure if it was closed with one.
        ended_.take();
    }

private:
    void run() {
        try {
            const int written = write_frames();
            // The file must be finished before its frames are counted below. A video with no
            // frames written skips that count.
            writer_.reset();
            progress_.reset();
            // The writer reports no failure, not even a full disk.
            if (!aborted_ && written > 0 && count_stored_frames(output_) != written) {
                throw write_error(output_name_);
            }
            ended_.close();
        } catch (const std::exception&) {
            queue_.close();
            // Handed over to close, since an exception that left the thread would end the process.
            ended_.close(std::current_exception());
        }
    }

    int write_frames() {
        int written = 0;
        while (const auto detections = queue_.take()) {
            // Detections beyond the last frame are dropped without an error.
            if (aborted_ || !source_->has_frame()) {
                break;
            }
            auto frame = source_->read();
            draw_detections(frame, *detections, alpha_);
            writer_->write(frame);
            ++written;
            if (progress_) {
                progress_->advance();
            }
        }
        return written;
    }

    std::unique_ptr<VideoReader> source_;
    fs::path output_;
    std::string output_name_;
    double alpha_;
    std::unique_ptr<codecs::VideoOutput> writer_;
    std::optional<ProgressBar> progress_;
    Channel<Json> queue_;
    Channel<std::monostate> ended_;
    std::atomic<bool> aborted_ = false;
    std::thread thread_;
};

Video::Video(std::string path) : path_(std::move(path)), file_(media_file(path_)) {}
// Defaulted here, where Drawing is complete, as destroying it through its pointer requires.
Video::Video(Video&&) noexcept = default;
Video& Video::operator=(Video&&) noexcept = default;
Video::~Video() = default;

int Video::frames_count() {
    if (!frames_count_) {
        // A reader of its own does the counting, so the position of reader_ doesn't move. The
        // result is kept, since it takes a pass through the whole file.
        frames_count_ = VideoReader(file_).skip_all();
    }
    return *frames_count_;
}

bool Video::has_frame() {
    return reader().has_frame();
}

DetectedFrame Video::process(Json detections, double alpha, bool draw_detections) {
    auto frame = reader().read();
    if (draw_detections) {
        orvex::draw_detections(frame, detections, alpha);
    }
    return {.frame = std::move(frame), .detections = std::move(detections)};
}

void Video::check_output(const fs::path& output) const {
    // Compares the files rather than the names, so a link to the video is caught too. An output
    // that doesn't exist yet sets the error code and counts as different.
    if (std::error_code missing; fs::equivalent(output, file_, missing)) {
        throw VideoError(fmt::format("the output {} would overwrite the video itself.", output.native()));
    }
}

void Video::start(const fs::path& output, const DrawingOptions& options) {
    check_output(output);
    const auto total = options.show_progress ? std::optional(frames_count()) : std::nullopt;
    // Opens the video if nothing has yet. Otherwise drawing goes on from the frame where process
    // stopped.
    reader();
    drawing_ = std::make_unique<Drawing>(std::move(reader_), output, options, total);
}

// Without a running drawing the detections are dropped.
void Video::draw(Json detections) {
    if (drawing_) {
        drawing_->draw(std::move(detections));
    }
}

void Video::close() {
    if (drawing_) {
        drawing_->close();
        drawing_.reset();
    }
}

void Video::abort() {
    // Destroying the Drawing stops its thread and discards any failure.
    drawing_.reset();
}

VideoReader& Video::reader() {
    // Also true after start has moved the reader away, so a later read begins again at the first
    // frame.
    if (!reader_) {
        reader_ = std::make_unique<VideoReader>(file_);
    }
    return *reader_;
}

}  // namespace orvex
