#pragma once

#include <opencv2/core/mat.hpp>

#include "orvex/base/json.hpp"

namespace orvex {

/// A box has no pixel in common with its image.
struct EmptyRegionError : Error {
    using Error::Error;
};

/// The part of `image` inside `box`, which has "x", "y", "width" and "height" in pixels from the top-left corner.
/// Each is cut to a whole number, and the box to the image. The result shares the image's pixels.
/// Throws EmptyRegionError, and KeyError or JsonError for a box that is none.
cv::Mat crop(const cv::Mat& image, const Json& box);

}  // namespace orvex
