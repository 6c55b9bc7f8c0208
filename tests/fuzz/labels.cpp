/*
 * Turns arbitrary JSON into label lines and image crops, where an Error is an accepted refusal.
 */
#include <algorithm>

#include "orvex/dataset/detail/layouts.hpp"
#include "orvex/vision/crop.hpp"

#include "fuzz.hpp"

void fuzz(std::string_view input) {
    using namespace orvex;
    const auto boxes = json::try_parse(input).value_or(Json());
    for (const bool with_keypoints : {false, true}) {
        try {
            const auto lines = setup::detail::yolo_lines(boxes, 640, 480, {{Json(1), Json("two")}, with_keypoints});
            // Newlines only separate the lines, so three boxes must give two of them.
            if (!boxes.empty() && std::ranges::count(lines, '\n') + 1 != std::ssize(boxes)) {
                throw std::logic_error("not one line for each box: " + lines);
            }
        } catch (const Error&) {
        }
    }
    static const cv::Mat image = cv::Mat::zeros(48, 64, CV_8UC3);
    for (const auto& box : boxes) {
        try {
            // Cloning reads every pixel of the region, so one that reached outside the image would
            // be touched.
            const auto region = crop(image, box).clone();
        } catch (const Error&) {
        }
    }
}
