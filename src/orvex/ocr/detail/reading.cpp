/*
 * Brings images to three 8-bit channels and writes the text of detected regions into their
 * detections. `read_detections` crops each selected region and passes it to the caller's function.
 */
#include "orvex/ocr/detail/reading.hpp"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "orvex/base/text.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/vision/crop.hpp"

namespace orvex::ocr::detail {
namespace {

bool is_selected(const Json& detection, const Classes& classes) {
    // No list selects everything, while an empty one selects nothing. A class that is not a string
    // matches no list.
    if (!classes) {
        return true;
    }
    const auto& name = json::at(detection, "class");
    return name.is_string() && std::ranges::find(*classes, name.get_ref<const std::string&>()) != classes->end();
}

}  // namespace

cv::Mat to_bgr(const cv::Mat& image) {
    if (image.empty()) {
        throw ReadError("the image is empty");
    }
    if (image.dims != 2 || image.depth() != CV_8U || image.channels() == 2 || image.channels() > 4) {
        throw ReadError("the image is not 8-bit grey, BGR or BGRA");
    }
    if (image.channels() == 3) {
        return image;
    }
    cv::Mat bgr;
    cv::cvtColor(image, bgr, image.channels() == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    if (image.channels() == 4) {
        // What is transparent is usually stored as black, and would swallow black text. It is laid over white.
        cv::Mat opacity;
        cv::extractChannel(image, opacity, 3);
        cv::cvtColor(opacity, opacity, cv::COLOR_GRAY2BGR);
        // Each channel becomes value * opacity / 255 + (255 - opacity). Black turns to 255 where
        // fully transparent, to 127 at opacity 128, and stays 0 where opaque.
        bgr = bgr.mul(opacity, 1 / 255.0) + ~opacity;
    }
    return bgr;
}

Json& read_detections(const cv::Mat& image, Json& detections, const Classes& classes,
                      const std::function<std::string(const cv::Mat&)>& read_region) {
    if (!detections.is_array()) {
        throw JsonError("the detections are not a list");
    }
    for (auto& detection : detections) {
        interrupt::check();
        if (is_selected(detection, classes)) {
            // The text is complete before the detection is touched, so a region that fails gains
            // no text, while those before it keep theirs.
            auto region_text = text::to_valid_utf8(read_region(crop(image, detection)));
            detection["text"] = std::move(region_text);
        }
    }
    return detections;
}

}  // namespace orvex::ocr::detail
