/*
 * Reads a picture in two stages: a detector finds the boxes of the words, and a recognizer reads
 * them one by one from the same BGR image. Between the two, `segment_lines` puts the boxes in
 * reading order, so the words can simply be joined as they come.
 */
#include "orvex/base/log.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/detail/model_files.hpp"
#include "orvex/ocr/detail/reading.hpp"
#include "orvex/ocr/detail/scene_text.hpp"
#include "orvex/ocr/ocr.hpp"

namespace orvex::ocr {
namespace {

constexpr const char* REPOSITORY = "webnn/PP-OCRv4-ONNX";
constexpr const char* DETECTOR_FILE = "ch_PP-OCRv4_det.onnx";
constexpr const char* RECOGNIZER_FILE = "ch_PP-OCRv4_rec.onnx";
constexpr const char* DICTIONARY_FILE = "ch_PP-OCR_keys_v1.txt";

std::unique_ptr<detail::Network> load_network(const std::filesystem::path& file) {
    return detail::loading(file, [&] { return detail::runtime().load(detail::parse_onnx(files::read(file))); });
}

}  // namespace

Medium::Medium() {
    // The result is dropped: the call only has the runtime obtained ahead of the model files.
    detail::runtime();
    log::info("loading the medium OCR model...");
    detail::ModelFiles model(REPOSITORY, "");
    detector_ = std::make_shared<detail::TextDetector>(load_network(model.get({DETECTOR_FILE})));
    recognizer_ = std::make_shared<detail::TextRecognizer>(load_network(model.get({RECOGNIZER_FILE})),
                                                           files::read(model.get({DICTIONARY_FILE})));
    log::info("medium OCR model loaded successfully");
}

std::string Medium::read(const cv::Mat& image) const {
    const auto bgr = detail::to_bgr(image);
    std::string words;
    for (const auto& box : segment_lines(detector_->detect(bgr))) {
        // Runs once for each box, so a page with many words can be interrupted between two of
        // them.
        interrupt::check();
        // A box without text adds no space either: "a", "" and "b" give "a b".
        if (const auto word = recognizer_->recognize(bgr, box); !word.empty()) {
            words += words.empty() ? word : " " + word;
        }
    }
    return words;
}

Json& Medium::read(const cv::Mat& image, Json& detections, const Classes& classes) const {
    return detail::read_detections(image, detections, classes, [this](const cv::Mat& region) { return read(region); });
}

}  // namespace orvex::ocr
