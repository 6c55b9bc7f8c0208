#include <atomic>
#include <cerrno>
#include <csignal>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/detection/detail/jobs.hpp"
#include "orvex/loop/channel.hpp"
#include "orvex/net/socketio_client.hpp"

namespace orvex::detection {
namespace {

/// While one exists on the main thread, SIGINT interrupts that thread's waits and is meant for this job alone.
/// Unlike `interrupt::Scope`, it leaves SIGTERM to the program. A program that has a Scope of its own keeps SIGINT too:
/// it has said that an interrupt ends it, and would otherwise take the part of the video for the whole.
class JobInterrupt {
public:
    JobInterrupt() {
        if (is_installed_) {
            received_ = false;
            struct sigaction action {};
            action.sa_handler = signal_handler;
            action.sa_flags = SA_RESTART;
            ::sigaction(SIGINT, &action, &previous_);
        }
    }

    ~JobInterrupt() {
        if (is_installed_) {
            ::sigaction(SIGINT, &previous_, nullptr);
            if (received_) {
                interrupt::take();  // One that came after the job's last wait.
            }
        }
    }

    JobInterrupt(const JobInterrupt&) = delete;
    JobInterrupt& operator=(const JobInterrupt&) = delete;

    bool received() const { return is_installed_ && received_; }

private:
    static void signal_handler(int /*number*/) {
        if (!received_.exchange(true)) {
            const int saved_errno = errno;
            interrupt::request();
            errno = saved_errno;
        }
    }

    static inline std::atomic<bool> received_ = false;

    const bool is_installed_ = interrupt::descriptor() >= 0 && !interrupt::in_scope();
    struct sigaction previous_ {};
};

struct ConnectionLost : DetectionError {
    ConnectionLost() : DetectionError(CONNECTION_LOST) {}
};

/// Draws until the worker has ended the video. What it had sent before an error is written too.
void draw_all(Channel<Json>& frames, Video& video) {
    try {
        int count = 0;
        for (; auto detections = frames.take(); ++count) {
            video.draw(std::move(*detections));
        }
        // The worker also ends a video when it is unloaded, and its events don't say which job they belong to.
        if (count != video.frames_count()) {
            throw DetectionError(too_few_detections(count, video));
        }
    } catch (const ConnectionLost& failure) {
        video.abort();
        log::error(failure.what());
        throw;
    } catch (const DetectionError& failure) {
        video.close();
        log::error(failure.what());
        throw;
    }
    video.close();
}

}  // namespace

void detect_into_file(const ObjectDetectionAlgorithm& algorithm, Video video, const std::string& output,
                      const DrawingOptions& options) {
    Channel<Json> frames;
    net::socketio::Client sio;
    sio.on("detected", [&](const Json& detections) { frames.push(detections); });
    sio.on("video_ended", [&](const Json&) { frames.close(); });
    sio.on("error_ocurred",
           [&](const Json& message) { frames.close(std::make_exception_ptr(DetectionError(error_text(message)))); });
    sio.on("disconnect", [&](const Json&) { frames.close(std::make_exception_ptr(ConnectionLost())); });

    const JobInterrupt interrupt;
    try {
        sio.connect(algorithm.base_url());
        // Ahead of the request, because nothing can call the worker off if the output turns out not to be writable.
        video.start(output, options);
        try {
            sio.emit("detect_video", Json{{"video", request_path(video.path())}});
        } catch (const net::ConnectionClosed&) {
            // The "disconnect" handler reports it.
        }
        log::info(fmt::format("{} started detecting {} and saving it to {}", algorithm.algorithm_name(), video.path(),
                              options.output_name.empty() ? output : options.output_name));
        draw_all(frames, video);
    } catch (const KeyboardInterrupt&) {
        video.abort();
        if (!interrupt.received()) {
            throw;
        }
    }
    log::info(fmt::format("{} finished detecting {}", algorithm.algorithm_name(), video.path()));
}

}  // namespace orvex::detection
