#pragma once

#include <opencv2/core/mat.hpp>

#include "orvex/ocr/detail/runtime.hpp"

/// From 8-bit images of three channels to the input of a network.
namespace orvex::ocr::detail {

/// A value becomes (value * scale - mean) / deviation, channel by channel.
struct Normalization {
    double scale = 1.0 / 255;
    cv::Vec3d mean{0.5, 0.5, 0.5};
    cv::Vec3d deviation{0.5, 0.5, 0.5};
};

/// Of shape [1, 3, height, width].
Array to_planes(const cv::Mat& image, const Normalization& normalization = {});

/// Numbered as in Pillow, and so in the models' files.
enum class Resampling { bilinear = 2, bicubic = 3 };

/// Resizes exactly as Pillow does, which is what the models were trained on. OpenCV's filters don't antialias.
cv::Mat resample(const cv::Mat& image, cv::Size size, Resampling filter);

}  // namespace orvex::ocr::detail
