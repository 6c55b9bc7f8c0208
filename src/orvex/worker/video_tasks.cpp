#include <fmt/core.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/vision/video_reader.hpp"
#include "orvex/worker/tasks.hpp"

namespace orvex::tasks {

void Worker::detect_video_task(const std::string& video_path) {
    if (!accepts_video(video_path)) {
        return;
    }
    try {
        for (VideoReader video(inputs_folder_ + video_path); loaded_ && video.has_frame();) {
            if (stopped_) {
                throw Error("the worker was stopped.");
            }
            logger_->detected(algorithm()->detect(video.read()));
        }
    } catch (...) {
        logger_->error(message_of(std::current_exception()));
        return;
    }
    logger_->video_ended();
}

void Worker::start_video_detection_task(const std::string& video_path) {
    if (!accepts_video(video_path)) {
        return;
    }
    std::unique_lock pace(pace_mutex_);
    const auto turn = ++latest_turn_;
    pace_changed_.notify_all();
    pace.unlock();

    // The earlier detection has emitted its last frame by the time it lets go of this.
    const std::lock_guard alone(paced_mutex_);
    pace.lock();
    if (turn != latest_turn_) {
        return;  // Replaced while it waited: its "video_loaded" would be taken for its successor's.
    }
    pace.unlock();
    try {
        run_paced_detection(video_path, turn);
    } catch (const std::exception& failure) {
        logger_->error(failure.what());
    }
}

void Worker::pause_video_detection_task() {
    set_detecting(false);
}

void Worker::resume_video_detection_task() {
    set_detecting(true);
}

void Worker::stop() {
    const std::lock_guard lock(pace_mutex_);
    stopped_ = true;
    pace_changed_.notify_all();
}

bool Worker::accepts_video(const std::string& video_path) {
    if (!loaded_) {
        logger_->error(NOT_PLACED);
        return false;
    }
    if (!is_input(video_path)) {
        logger_->error(fmt::format("file {}{} not found.", inputs_folder_, video_path));
        return false;
    }
    return true;
}

void Worker::run_paced_detection(const std::string& video_path, std::uint64_t turn) {
    VideoReader video(inputs_folder_ + video_path);
    set_detecting(true);
    const ScopeExit end([&] { set_detecting(false); });
    logger_->video_loaded();
    while (true) {
        const bool has_frame = video.has_frame();
        if (!has_frame) {
            // A client whose copy of the video is longer can't otherwise tell a worker that is done from a slow one.
            logger_->video_exhausted();
        }
        if (!wait_for_frame(has_frame, turn)) {
            return;
        }
        logger_->detected(algorithm()->detect(video.read()));
    }
}

/// Sleeps while paused or past the last frame. False once the detection has to end.
bool Worker::wait_for_frame(bool has_frame, std::uint64_t turn) {
    const auto is_over = [&] { return stopped_ || latest_turn_ != turn; };
    std::unique_lock lock(pace_mutex_);
    pace_changed_.wait(lock, [&] { return is_over() || (detecting_ && has_frame); });
    return !is_over();
}

void Worker::set_detecting(bool detecting) {
    const std::lock_guard lock(pace_mutex_);
    detecting_ = detecting;
    pace_changed_.notify_all();
}

}  // namespace orvex::tasks
