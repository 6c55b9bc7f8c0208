#include "orvex/vision/video_reader.hpp"

#include <fmt/core.h>
#include <opencv2/videoio.hpp>

#include "orvex/io/io_info.hpp"

namespace orvex {
namespace {

/// For files that don't declare their rate.
constexpr double DEFAULT_FRAMES_PER_SECOND = 25;

}  // namespace

VideoReader::VideoReader(const std::filesystem::path& file)
    : file_(file), capture_(std::make_unique<cv::VideoCapture>()) {
    if (!io_info::file_exists(file)) {
        throw VideoError(fmt::format("file {} not found.", file.native()));
    }
    // One back end and an absolute path, so that no name is taken for an address, a device or a pipeline.
    if (!capture_->open(std::filesystem::absolute(file), cv::CAP_FFMPEG) || !has_frame()) {
        throw VideoError(fmt::format("file {} is not a video.", file.native()));
    }
}

VideoReader::~VideoReader() = default;

bool VideoReader::has_frame() {
    if (!has_frame_) {
        has_frame_ = capture_->grab();
    }
    return *has_frame_;
}

cv::Mat VideoReader::read() {
    cv::Mat frame;
    if (!has_frame() || !capture_->retrieve(frame)) {
        throw VideoError(fmt::format("couldn't read a frame of {}.", file_.native()));
    }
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

cv::Size VideoReader::frame_size() const {
    return {static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_WIDTH)),
            static_cast<int>(capture_->get(cv::CAP_PROP_FRAME_HEIGHT))};
}

double VideoReader::frames_per_second() const {
    const double declared = capture_->get(cv::CAP_PROP_FPS);
    return declared > 0 ? declared : DEFAULT_FRAMES_PER_SECOND;
}

}  // namespace orvex
