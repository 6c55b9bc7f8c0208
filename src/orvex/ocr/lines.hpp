#pragma once

#include <array>
#include <vector>

#include <opencv2/core/types.hpp>

namespace orvex::ocr {

/// The corners of a word, clockwise from the top left. Only the first and the third place it in a line.
using TextBox = std::array<cv::Point2d, 4>;

/// True when the vertical extents of the boxes overlap or touch.
bool on_same_line(const TextBox& box_one, const TextBox& box_two);

/// Every box once, in reading order. A line is the highest box that is left and those that are on the same line as
/// that one, from left to right.
std::vector<TextBox> segment_lines(std::vector<TextBox> box_group);

}  // namespace orvex::ocr
