/*
 * Reads a picture as one run of text with a TrOCR model. The constructor turns type and accuracy
 * into the name of a model, gets its files, and builds from them both the processor and the
 * network. A read goes through the processor twice: first to make pixel values from the BGR image,
 * then to decode the tokens that `generate` draws from the network.
 */
#include <fmt/format.h>

#include "orvex/base/log.hpp"
#include "orvex/ocr/detail/reading.hpp"
#include "orvex/ocr/detail/trocr.hpp"
#include "orvex/ocr/ocr.hpp"

namespace orvex::ocr {
namespace {

// The accuracies are shifted against the sizes in the models' names: "medium" is the "base" model
// and "best" the "large" one. So "printed" with "medium" ends up as microsoft/trocr-base-printed.
// The type is checked first, so a wrong type is reported even when the accuracy is wrong too.
std::string_view model_size(const std::string& model_type, const std::string& accuracy) {
    if (model_type != "str" && model_type != "printed" && model_type != "handwritten") {
        throw OCRNotFound("the only available large OCR types are: str, printed and handwritten");
    }
    if (accuracy == "base") {
        if (model_type == "str") {
            throw OCRNotFound("the only available large OCR accuracies for the str model type are: medium and best");
        }
        return "small";
    }
    if (accuracy == "medium") {
        return "base";
    }
    if (accuracy == "best") {
        return "large";
    }
    throw OCRNotFound("the only available large OCR accuracies are: base, medium and best");
}

}  // namespace

Large::Large(const std::string& model_type, const std::string& accuracy) {
    detail::runtime().log_only_critical();
    log::info("loading the large OCR model...");
    // A wrong type or accuracy throws here, before any model file is asked for.
    const auto identifier = fmt::format("microsoft/trocr-{}-{}", model_size(model_type, accuracy), model_type);
    detail::ModelFiles model(identifier, identifier);
    processor_ = std::make_unique<detail::TrOCRProcessor>(model);
    model_ = detail::load_trocr(model);
    log::info("large OCR model loaded successfully");
}

Large::Large(Large&&) noexcept = default;
Large& Large::operator=(Large&&) noexcept = default;
Large::~Large() = default;

std::string Large::read(const cv::Mat& image) const {
    return processor_->decode(detail::generate(*model_, processor_->pixel_values(detail::to_bgr(image))));
}

Json& Large::read(const cv::Mat& image, Json& detections, const Classes& classes) const {
    return detail::read_detections(image, detections, classes, [this](const cv::Mat& region) { return read(region); });
}

void Large::to_gpu() {
    if (!detail::runtime().has_cuda()) {
        throw GPUNotFound("no cuda device found on this machine.");
    }
    move_to("cuda");
}

void Large::to_mps() {
    if (!detail::runtime().has_mps()) {
        throw MPSNotFound("no mps device found on this machine.");
    }
    move_to("mps");
}

void Large::move_to(const std::string& device) {
    device_ = device;
    model_->move_to(device_);
}

}  // namespace orvex::ocr
