#pragma once

#include <opencv2/core/mat.hpp>

#include "orvex/ocr/detail/runtime.hpp"
#include "orvex/ocr/lines.hpp"

/// What goes before and after the two PP-OCR networks. Images are 8-bit BGR. On the main thread an interrupt ends a
/// network's run between two of its steps, with KeyboardInterrupt.
namespace orvex::ocr::detail {

class TextDetector {
public:
    explicit TextDetector(std::unique_ptr<Network> network) : network_(std::move(network)) {}

    /// In no particular order. Words that stand close together share a box.
    std::vector<TextBox> detect(const cv::Mat& image) const;

private:
    std::unique_ptr<Network> network_;
};

class TextRecognizer {
public:
    /// `dictionary` has one character a line.
    TextRecognizer(std::unique_ptr<Network> network, std::string_view dictionary);

    /// The text in `box`, with single blanks and none at the ends; empty when it reads as noise.
    std::string recognize(const cv::Mat& image, const TextBox& box) const;

private:
    std::string decode(const cv::Mat& frames) const;

    std::unique_ptr<Network> network_;
    /// The text of each of the network's classes: nothing first, and the space last.
    std::vector<std::string> classes_;
};

}  // namespace orvex::ocr::detail
