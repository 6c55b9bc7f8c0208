#pragma once

#include <opencv2/core/mat.hpp>

#include "orvex/base/json.hpp"

namespace orvex {

inline constexpr double DEFAULT_ALPHA = 0.25;

/// Draws each detection into the 8-bit BGR `image` as a captioned box in the colour of its class, filled with the
/// opacity `alpha`. Whatever is not a box ("x", "y", "width" and "height") that touches the image is passed over.
void draw_detections(cv::Mat& image, const Json& detections, double alpha = DEFAULT_ALPHA);

}  // namespace orvex
