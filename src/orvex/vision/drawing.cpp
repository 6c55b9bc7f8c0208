/*
 * Paints detections straight into the caller's image, in the order of the array, so later ones
 * cover earlier ones. For each, the box is clipped to the image, a colour is derived from the
 * class name, and then the fill, the outline and the caption are drawn on top of each other.
 */
#include "orvex/vision/drawing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include <fmt/core.h>
#include <opencv2/imgproc.hpp>

namespace orvex {
namespace {

constexpr int FONT = cv::FONT_HERSHEY_SIMPLEX;

/// Light enough for black captions.
constexpr std::array<std::array<double, 3>, 8> BGR_COLOURS{{
    {80, 220, 100},
    {60, 160, 255},
    {250, 180, 80},
    {200, 130, 255},
    {60, 230, 240},
    {220, 220, 70},
    {120, 120, 255},
    {255, 150, 180},
}};

/// NaN when there is none.
double number_under(const Json& detection, std::string_view key) {
    // A value of another type counts as missing, so a malformed detection is skipped or loses its
    // confidence instead of throwing.
    const auto* value = json::find(detection, key);
    return value != nullptr && value->is_number() ? value->get<double>() : std::nan("");
}

/// The part of the detection's box that lies in the image, which may be empty.
cv::Rect visible_box(const Json& detection, cv::Size image) {
    const double left = number_under(detection, "x");
    const double top = number_under(detection, "y");
    const double right = left + number_under(detection, "width");
    const double bottom = top + number_under(detection, "height");
    const bool is_box = left < right && top < bottom;  // False with any NaN.
    if (!is_box) {
        return {};
    }
    // Clamping comes before rounding, so huge values fit an int. In an image 640 wide, -10 to 50.6
    // becomes 0 to 51; a very thin box may round to an empty one.
    const auto clip = [](double value, double limit) { return cvRound(std::clamp(value, 0.0, limit)); };
    return {cv::Point(clip(left, image.width), clip(top, image.height)),
            cv::Point(clip(right, image.width), clip(bottom, image.height))};
}

// The sum depends on nothing but the bytes of the name, so a class keeps its colour from run to
// run. Unsigned overflow just wraps. "cat" gives 98262, which leaves 6 modulo 8 and picks the
// seventh colour.
cv::Scalar colour_of(std::string_view name) {
    const auto sum = std::accumulate(name.begin(), name.end(), 0U,
                                     [](unsigned total, unsigned char letter) { return total * 31 + letter; });
    const auto& [blue, green, red] = BGR_COLOURS[sum % BGR_COLOURS.size()];
    return {blue, green, red};
}

/// Above the box where there is room, else inside it.
void draw_caption(cv::Mat& image, const std::string& caption, cv::Point corner, const cv::Scalar& colour, int stroke) {
    const double scale = 0.4 * stroke;
    int descent = 0;
    const auto size = cv::getTextSize(caption, FONT, scale, stroke, &descent);
    const int height = size.height + descent + 2 * stroke;
    // With a height of 14, a corner at y = 40 puts the plate at 26, while one at y = 10 leaves it
    // at 10, inside the box.
    const cv::Rect plate(corner.x, corner.y >= height ? corner.y - height : corner.y, size.width + 2 * stroke, height);
    cv::rectangle(image, plate, colour, cv::FILLED);
    // putText takes the left end of the baseline, not the top corner, so the text height is added.
    cv::putText(image, caption, plate.tl() + cv::Point(stroke, stroke + size.height), FONT, scale, {0, 0, 0}, stroke,
                cv::LINE_AA);
}

void draw_detection(cv::Mat& image, const Json& detection, double alpha) {
    const auto box = visible_box(detection, image.size());
    if (box.empty()) {
        return;
    }
    const auto* given_class = json::find(detection, "class");
    const auto name = given_class != nullptr ? json::to_text(*given_class) : "";
    const auto colour = colour_of(name);
    // Lines grow with the shorter side: 480 pixels give 1, 1080 give 2 and 2160 give 4.
    const int stroke = 1 + std::min(image.rows, image.cols) / 700;

    // This is a view, so the blend lands in the image itself. It must precede the outline and the
    // caption, which would otherwise be tinted.
    auto inside = image(box);
    cv::addWeighted(inside, 1 - alpha, cv::Mat(box.size(), image.type(), colour), alpha, 0, inside);
    cv::rectangle(image, box, colour, stroke + 1);

    const double confidence = number_under(detection, "confidence");
    const auto caption = std::isnan(confidence) ? name : fmt::format("{} {:.2f}", name, confidence);
    if (!caption.empty()) {
        draw_caption(image, caption, box.tl(), colour, stroke);
    }
}

}  // namespace

void draw_detections(cv::Mat& image, const Json& detections, double alpha) {
    if (detections.is_array()) {
        for (const auto& detection : detections) {
            draw_detection(image, detection, std::clamp(alpha, 0.0, 1.0));
        }
    }
}

}  // namespace orvex
