#pragma once

#include <functional>

#include "orvex/ocr/ocr.hpp"

/// What the three readers share.
namespace orvex::ocr::detail {

/// `image` with three channels, sharing its pixels if it has them already. Throws ReadError for an empty image and for
/// any that is not 8-bit grey, BGR or BGRA.
cv::Mat to_bgr(const cv::Mat& image);

/// The form of `read` that takes detections.
Json& read_detections(const cv::Mat& image, Json& detections, const Classes& classes,
                      const std::function<std::string(const cv::Mat&)>& read_region);

}  // namespace orvex::ocr::detail
