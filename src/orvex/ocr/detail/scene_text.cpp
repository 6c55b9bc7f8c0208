/*
 * Finds the text in an image and reads it, with one network for each task. The detector runs on a
 * shrunken copy and gives a map of text probabilities. Each connected patch of that map becomes a
 * tilted rectangle, which is filtered, grown and scaled back to the image as a TextBox. The
 * recogniser cuts such a box out as an upright strip and turns the class scores of its frames into
 * a string. The two classes share no state, only the corner order that corners_of sets and
 * cut_line relies on.
 */
#include "orvex/ocr/detail/scene_text.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "orvex/base/text.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/detail/pixels.hpp"
#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {
namespace {

constexpr double MAX_DETECTOR_SIDE = 960;
// Both sides of the detector's input are multiples of this.
constexpr int DETECTOR_STRIDE = 32;
constexpr double TEXT_PROBABILITY = 0.3;
constexpr double MIN_BOX_PROBABILITY = 0.6;
// In pixels of the detector's map, not of the image.
constexpr float MIN_BOX_SIDE = 3;
/// The detector marks only the core of a text, shrunk by its area times this over its perimeter.
constexpr float GROWTH_RATIO = 1.5;

constexpr int LINE_HEIGHT = 48;
constexpr double MIN_LINE_WIDTH = 16;
/// The recogniser's attention grows with the square of the width.
constexpr double MAX_LINE_WIDTH = 100 * LINE_HEIGHT;
constexpr double VERTICAL_TEXT_RATIO = 1.5;
constexpr double MIN_CONFIDENCE = 0.5;
/// The recogniser was trained mostly on Chinese, and seldom lets a space win a frame.
constexpr float SPACE_PROBABILITY = 0.1F;

// Larger images are shrunk, smaller ones are never enlarged. Each side is rounded by itself: 1920
// x 1080 is halved to 960 x 540, and 540 / 32 = 16.9 rounds to 17 strides, so the result is 960 x
// 544. A very thin side still gets one stride.
cv::Size detector_size(cv::Size image) {
    const double scale = std::min(1.0, MAX_DETECTOR_SIDE / std::max(image.width, image.height));
    const auto fit = [&](int side) { return std::max(cvRound(side * scale / DETECTOR_STRIDE), 1) * DETECTOR_STRIDE; };
    return {fit(image.width), fit(image.height)};
}

// Clockwise from the top left, whatever corner OpenCV starts with: the two leftmost points form
// the left edge, and y tells top from bottom.
TextBox corners_of(const cv::RotatedRect& rectangle) {
    std::array<cv::Point2f, 4> points;
    rectangle.points(points.data());
    std::ranges::sort(points, {}, &cv::Point2f::x);
    const auto [top_left, bottom_left] = std::ranges::minmax(points[0], points[1], {}, &cv::Point2f::y);
    const auto [top_right, bottom_right] = std::ranges::minmax(points[2], points[3], {}, &cv::Point2f::y);
    return {top_left, top_right, bottom_right, bottom_left};
}

// The rectangle may stick out of the map, so only the part within it is averaged, and the outline
// is shifted to that part's origin.
double mean_inside(const cv::Mat& map, const cv::RotatedRect& rectangle) {
    const auto bounds = rectangle.boundingRect() & cv::Rect({}, map.size());
    std::vector<cv::Point> outline;
    for (const auto& corner : corners_of(rectangle)) {
        outline.push_back(cv::Point(corner) - bounds.tl());
    }
    cv::Mat mask = cv::Mat::zeros(bounds.size(), CV_8U);
    cv::fillConvexPoly(mask, outline, 1);
    return cv::mean(map(bounds), mask)[0];
}

// A core of 100 x 10 gets a margin of 1000 * 1.5 / 220 = 6.8 on every side. Corners are clamped as
// fractions of the map, then scaled for each axis separately, because detector_size may have
// changed the proportions.
TextBox grow_into_image(cv::RotatedRect core, cv::Size map, cv::Size image) {
    const float margin = core.size.area() * GROWTH_RATIO / (2 * (core.size.width + core.size.height));
    core.size += cv::Size2f(2 * margin, 2 * margin);
    auto box = corners_of(core);
    for (auto& corner : box) {
        corner.x = std::clamp(corner.x / map.width, 0.0, 1.0) * image.width;
        corner.y = std::clamp(corner.y / map.height, 0.0, 1.0) * image.height;
    }
    return box;
}

/// The contents of `box`, straightened and at the recogniser's height; empty when the box holds no pixel.
cv::Mat cut_line(const cv::Mat& image, const TextBox& box) {
    const auto width = static_cast<float>(cvRound(std::max(cv::norm(box[1] - box[0]), cv::norm(box[2] - box[3]))));
    const auto height = static_cast<float>(cvRound(std::max(cv::norm(box[3] - box[0]), cv::norm(box[2] - box[1]))));
    if (width < 1 || height < 1) {
        return {};
    }
    const cv::Point2f from[] = {box[0], box[1], box[2], box[3]};
    const cv::Point2f to[] = {{0, 0}, {width, 0}, {width, height}, {0, height}};
    cv::Mat line;
    cv::warpPerspective(image, line, cv::getPerspectiveTransform(from, to), cv::Size2f(width, height), cv::INTER_CUBIC,
                        cv::BORDER_REPLICATE);
    // A tall box is taken for a line that runs sideways; its top becomes the left end.
    if (height >= VERTICAL_TEXT_RATIO * width) {
        cv::rotate(line, line, cv::ROTATE_90_COUNTERCLOCKWISE);
    }
    // A strip of 200 x 40 becomes 48 * 5 = 240 wide. Beyond the limits the text is stretched or
    // squeezed.
    const int line_width = cvCeil(std::clamp(LINE_HEIGHT * line.size().aspectRatio(), MIN_LINE_WIDTH, MAX_LINE_WIDTH));
    cv::resize(line, line, {line_width, LINE_HEIGHT});
    return line;
}

}  // namespace

std::vector<TextBox> TextDetector::detect(const cv::Mat& image) const {
    cv::Mat resized;
    cv::resize(image, resized, detector_size(image.size()));
    auto output = network_->run(to_planes(resized, {.mean = {0.485, 0.456, 0.406}, .deviation = {0.229, 0.224, 0.225}}),
                                interrupt::check);
    // The map below wraps the output's values without copying them, so their number must be right
    // and `output` must outlive it.
    if (output.shape != Shape{1, 1, resized.rows, resized.cols}) {
        throw ModelError("the detector's output is not a map of its input");
    }
    const cv::Mat map(resized.size(), CV_32F, output.values.data());

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(map > TEXT_PROBABILITY, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
    std::vector<TextBox> boxes;
    for (const auto& contour : contours) {
        const auto core = cv::minAreaRect(contour);
        // The side test comes first: it is cheap, and it keeps the perimeter that grow_into_image
        // divides by above zero.
        if (std::min(core.size.width, core.size.height) >= MIN_BOX_SIDE &&
            mean_inside(map, core) >= MIN_BOX_PROBABILITY) {
            boxes.push_back(grow_into_image(core, map.size(), image.size()));
        }
    }
    return boxes;
}

// A class's index is its place in the network's output, so the order matters: "a\nb\n" gives
// nothing, "a", "b" and the space. Empty lines add no class.
TextRecognizer::TextRecognizer(std::unique_ptr<Network> network, std::string_view dictionary)
    : network_(std::move(network)), classes_{""} {
    // Lines are not trimmed: one of the characters is a kind of space.
    const auto lines = text::replace_all(text::to_valid_utf8(dictionary), "\r\n", "\n");
    for (const auto character : text::split(lines, '\n')) {
        if (!character.empty()) {
            classes_.emplace_back(character);
        }
    }
    classes_.emplace_back(" ");
}

std::string TextRecognizer::recognize(const cv::Mat& image, const TextBox& box) const {
    const auto line = cut_line(image, box);
    if (line.empty()) {
        return {};
    }
    auto output = network_->run(to_planes(line), interrupt::check);
    if (output.shape.size() != 3 || output.shape[0] != 1 || output.shape[2] != std::ssize(classes_)) {
        throw ModelError(
            fmt::format("the recogniser does not fit its dictionary of {} characters", classes_.size() - 2));
    }
    return decode(
        cv::Mat(static_cast<int>(output.shape[1]), static_cast<int>(output.shape[2]), CV_32F, output.values.data()));
}

// Takes the best class of each frame. A repeated class counts once unless another class comes
// between: a, a, nothing, a reads "aa".
std::string TextRecognizer::decode(const cv::Mat& frames) const {
    const auto space = classes_.size() - 1;
    std::string reading;
    double confidence = 0;
    int characters = 0;
    std::size_t previous = 0;
    for (int i = 0; i < frames.rows; ++i) {
        const auto* const frame = frames.ptr<float>(i);
        const auto best = static_cast<std::size_t>(std::max_element(frame, frame + frames.cols) - frame);
        // The space also wins where class 0 leads but the space has more than a small share. Runs
        // of spaces collapse into one.
        if (best == space || (best == 0 && frame[space] > SPACE_PROBABILITY)) {
            reading += reading.ends_with(' ') ? "" : " ";
        } else if (best != 0 && best != previous) {
            reading += classes_[best];
            confidence += frame[best];
            ++characters;
        }
        previous = best;
    }
    // The mean score of the counted characters must reach the limit: 0.9 and 0.3 sum to 1.2,
    // enough for two. Multiplying avoids a division by zero when there are none.
    return confidence >= MIN_CONFIDENCE * characters ? std::string(text::trim(reading)) : "";
}

}  // namespace orvex::ocr::detail
