/*
 * Steps through a video by splitting the grab, which finds out whether a frame is left, from the
 * retrieve that turns it into a picture. `has_frame_` remembers the grab, so asking again moves
 * nothing; reading or skipping a frame clears it, and the next question grabs the following one.
 */
#include "orvex/vision/video_reader.hpp"

#include <fmt/core.h>

#include "orvex/io/io_info.hpp"

namespace orvex {
namespace {

/// For files that don't declare their rate.
constexpr double DEFAULT_FRAMES_PER_SECOND = 25;

}  // namespace

VideoReader::VideoReader(const std::filesystem::path& file) : file_(file) {
    if (!io_info::file_exists(file)) {
        throw VideoError(fmt::format("file {} not found.", file.native()));
    }
    capture_ = codecs::get().open_video(file, /*decode=*/true);
    if (!capture_ || !has_frame()) {
        throw VideoError(fmt::format("file {} is not a video.", file.native()));
    }
}

bool VideoReader::has_frame() {
    if (!has_frame_) {
        has_frame_ = capture_->grab();
    }
    return *has_frame_;
}

cv::Mat VideoReader::read() {
    auto frame = has_frame() ? capture_->retrieve() : cv::Mat();
    if (frame.empty()) {
        throw VideoError(fmt::format("couldn't read a frame of {}.", file_.native()));
    }
    // A failed retrieve throws before this point, so the reader then stays on the same frame.
    has_frame_.reset();
    return frame;
}

int VideoReader::skip_all() {
    int count = 0;
    for (; has_frame(); has_frame_.reset()) {
        ++count;
    }
    return count;
}

double VideoReader::frames_per_second() const {
    const double declared = capture_->frames_per_second();
    return declared > 0 ? declared : DEFAULT_FRAMES_PER_SECOND;
}

}  // namespace orvex
