/*
 * Cuts a box out of an image as a view, without copying pixels. Each number is truncated toward
 * zero, then overlap turns start and length into a range within the image.
 */
#include "orvex/vision/crop.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

namespace orvex {
namespace {

/// Clamps before it converts, since a box may hold any number at all.
cv::Range overlap(double start, double length, int limit) {
    const auto clamped = [limit](double value) { return static_cast<int>(std::clamp<double>(value, 0, limit)); };
    // A start of -10 and a length of 30 end at 20, so 0 to 20 remains. Opposite infinities add up
    // to NaN, which can't be converted to int.
    const double end = start + length;
    return std::isnan(end) ? cv::Range(0, 0) : cv::Range(clamped(start), clamped(end));
}

}  // namespace

cv::Mat crop(const cv::Mat& image, const Json& box) {
    const auto whole = [&](std::string_view key) { return std::trunc(json::number_at(box, key)); };
    const double x = whole("x");
    const double y = whole("y");
    const double width = whole("width");
    const double height = whole("height");

    const auto columns = overlap(x, width, image.cols);
    const auto rows = overlap(y, height, image.rows);
    // A negative length gives a range of negative size, hence not just a test for zero.
    if (std::min(columns.size(), rows.size()) <= 0) {
        throw EmptyRegionError(fmt::format("the box of {} x {} at ({}, {}) holds no pixel of the {} x {} image", width,
                                           height, x, y, image.cols, image.rows));
    }
    return image(rows, columns);
}

}  // namespace orvex
