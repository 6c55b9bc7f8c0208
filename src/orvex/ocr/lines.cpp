#include "orvex/ocr/lines.hpp"

#include <algorithm>

namespace orvex::ocr {

bool on_same_line(const TextBox& box_one, const TextBox& box_two) {
    const double start = box_one[0].y;
    const double end = box_one[2].y;
    const auto within = [&](double y) { return start <= y && y <= end; };
    return within(box_two[0].y) || within(box_two[2].y) || (box_two[0].y <= start && end <= box_two[2].y);
}

std::vector<TextBox> segment_lines(std::vector<TextBox> box_group) {
    std::ranges::stable_sort(box_group, {}, [](const TextBox& box) { return box[0].y; });
    for (auto line = box_group.begin(); line != box_group.end();) {
        // With a box that is upside down, the members of a line need not be neighbours in the sorted order.
        const auto next_line = std::stable_partition(line + 1, box_group.end(),
                                                     [&](const TextBox& box) { return on_same_line(*line, box); });
        std::ranges::stable_sort(line, next_line, {}, [](const TextBox& box) { return box[0].x; });
        line = next_line;
    }
    return box_group;
}

}  // namespace orvex::ocr
