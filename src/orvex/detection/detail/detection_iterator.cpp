#include <atomic>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/detection/detail/jobs.hpp"
#include "orvex/loop/channel.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/net/socketio_client.hpp"

namespace orvex::detection {
namespace {

constexpr Seconds BUFFER_CHECK_INTERVAL{1};

/// The state behind a frame stream. The event thread fills the buffer, the consumer empties it, and a third thread
/// tells the worker whether to go on.
class DetectionIterator {
public:
    DetectionIterator(std::string algorithm_name, Video video, const FrameStreamOptions& options)
        : algorithm_name_(std::move(algorithm_name)), video_(std::move(video)), options_(options) {
        sio_.on("video_loaded", [this](const Json&) { start(); });
        sio_.on("detected", [this](const Json& detections) { add_to_buffer(detections); });
        sio_.on("video_exhausted", [this](const Json&) { close_buffer(); });
        sio_.on("error_ocurred", [this](const Json& message) {
            sio_.disconnect();
            fail(error_text(message));
        });
        sio_.on("disconnect", [this](const Json&) { fail(CONNECTION_LOST); });
    }

    /// Blocks until the worker has loaded the video.
    void connect(const std::string& url) {
        sio_.connect(url);
        emit("start_video_detection", Json{{"video", request_path(video_.path())}});
        loading_.take();
        buffer_check_thread_.emplace().post([this] { loop::create_task(check_buffer()); });
    }

    /// The next frame, or nothing after the last.
    std::optional<DetectedFrame> get_detections() {
        if (ended_) {
            return std::nullopt;
        }
        if (!video_.has_frame()) {
            end();
            log::info(fmt::format("{} finished detecting {}", algorithm_name_, video_.path()));
            return std::nullopt;
        }
        auto detections = buffer_.take();
        if (!detections) {
            fall_short();
        }
        ++handed_out_;
        return video_.process(std::move(*detections), options_.alpha, options_.draw_detections);
    }

    ~DetectionIterator() {
        buffer_check_thread_.reset();
        if (!ended_ && video_loaded_) {
            // Left running, the worker would mix the rest of this video into the next job's events.
            emit("pause_video_detection");
        }
        end();
    }

private:
    void start() {
        if (video_loaded_.exchange(true)) {
            sio_.disconnect();
            fail("another video detection has taken over the algorithm container.");
            return;
        }
        log::info(fmt::format("{} started detecting {}", algorithm_name_, video_.path()));
        loading_.close();
    }

    void add_to_buffer(const Json& detections) {
        // What comes earlier belongs to a job that this one replaces.
        if (video_loaded_) {
            buffer_.push(detections);
        }
    }

    /// The worker has sent its last frame, so nothing it could still do is news.
    void close_buffer() {
        if (video_loaded_ && !is_settled_.exchange(true)) {
            buffer_.close();
        }
    }

    /// The worker's copy of the video has ended before the caller's.
    [[noreturn]] void fall_short() {
        if (!shortfall_) {
            shortfall_ = std::make_exception_ptr(DetectionError(too_few_detections(handed_out_, video_)));
            log::error(message_of(shortfall_));
            sio_.disconnect();
        }
        std::rethrow_exception(shortfall_);
    }

    Task<> check_buffer() {
        while (sio_.connected()) {
            const bool is_full = std::cmp_greater(buffer_.size(), options_.max_buffer_size);
            emit(is_full ? "pause_video_detection" : "resume_video_detection");
            co_await loop::sleep(BUFFER_CHECK_INTERVAL);
        }
    }

    void emit(const std::string& event, std::optional<Json> payload = std::nullopt) {
        try {
            sio_.emit(event, std::move(payload));
        } catch (const net::ConnectionClosed&) {
            // The "disconnect" handler reports it.
        }
    }

    void fail(const std::string& message) {
        if (!is_settled_.exchange(true)) {
            log::error(message);
            loading_.close(std::make_exception_ptr(DetectionError(message)));
            buffer_.close(std::make_exception_ptr(DetectionError(message)));
        }
    }

    void end() {
        ended_ = true;
        is_settled_ = true;
        buffer_check_thread_.reset();
        sio_.disconnect();
    }

    const std::string algorithm_name_;
    Video video_;
    const FrameStreamOptions options_;
    Channel<std::monostate> loading_;
    Channel<Json> buffer_;
    std::atomic<bool> video_loaded_ = false;
    /// The job has failed or is over, so the end of the connection is no news.
    std::atomic<bool> is_settled_ = false;
    bool ended_ = false;
    int handed_out_ = 0;
    std::exception_ptr shortfall_;
    net::socketio::Client sio_;
    std::optional<loop::Thread> buffer_check_thread_;
};

}  // namespace

FrameStream stream_frames(const ObjectDetectionAlgorithm& algorithm, Video video, const FrameStreamOptions& options) {
    const auto iterator = std::make_shared<DetectionIterator>(algorithm.algorithm_name(), std::move(video), options);
    iterator->connect(algorithm.base_url());
    return [iterator] { return iterator->get_detections(); };
}

}  // namespace orvex::detection
