#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "orvex/base/json.hpp"
#include "orvex/ocr/errors.hpp"
#include "orvex/vision/errors.hpp"

/// Three readers that turn images into text. Images are 8-bit grey, BGR or BGRA. Everything blocks; on the main thread
/// an interrupt ends a read at its engine's next step, a word of Tesseract's or a layer of a network, with
/// KeyboardInterrupt.
///
/// Each `read` has a second form that takes a list of detections, stores the text of each one's region under its
/// "text" and returns the same list. It stops at the first failure; detections read by then keep their text.
///
/// Loading this library silences the warnings of OpenCV and Leptonica for the whole process.
namespace orvex::ocr {
namespace detail {

class EncoderDecoder;
class TextDetector;
class TextRecognizer;
class TrOCRProcessor;

}  // namespace detail

/// Read only the detections whose "class" is one of these; with nothing, read them all.
using Classes = std::optional<std::vector<std::string>>;

inline constexpr const char* DEFAULT_LANGUAGE = "eng";

/// Tesseract, for clean print: it takes the image for one block of text, and its text comes back unchanged.
class Small {
public:
    Small();

    /// `language` is a Tesseract language code, whose data must be installed. Throws ReadError.
    std::string read(const cv::Mat& image, const std::string& language = DEFAULT_LANGUAGE) const;
    Json& read(const cv::Mat& image, const std::string& language, Json& detections, const Classes& classes = {}) const;
    Json& read(const cv::Mat& image, Json& detections, const Classes& classes = {}) const;

    /// The display name of each language code. For callers: `read` does not consult it.
    std::map<std::string, std::string> languages;
};

/// PP-OCRv4, for text in photographs: it finds the words and gives them in reading order, one blank between each two.
class Medium {
public:
    /// Fetches the models unless they are at hand. Throws ModelError.
    Medium();

    std::string read(const cv::Mat& image) const;
    Json& read(const cv::Mat& image, Json& detections, const Classes& classes = {}) const;

private:
    std::shared_ptr<const detail::TextDetector> detector_;
    std::shared_ptr<const detail::TextRecognizer> recognizer_;
};

/// TrOCR, which takes the whole image for one line of text.
class Large {
public:
    /// `model_type` is "printed", "handwritten" or "str" (scene text), and `accuracy` "base", "medium" or "best"; there
    /// is no "base" for "str". Fetches the model unless it is at hand; on the main thread an interrupt ends that, and
    /// the loading between two tensors. Throws OCRNotFound and ModelError.
    explicit Large(const std::string& model_type = "printed", const std::string& accuracy = "base");
    Large(Large&&) noexcept;
    Large& operator=(Large&&) noexcept;
    ~Large();

    std::string read(const cv::Mat& image) const;
    Json& read(const cv::Mat& image, Json& detections, const Classes& classes = {}) const;

    /// Move the model. Without such a device they throw GPUNotFound or MPSNotFound and change nothing.
    void to_gpu();
    void to_mps();

    /// "cpu", "cuda" or "mps".
    const std::string& device() const { return device_; }

private:
    void move_to(const std::string& device);

    std::string device_ = "cpu";
    std::unique_ptr<const detail::TrOCRProcessor> processor_;
    std::unique_ptr<detail::EncoderDecoder> model_;
};

using Reader = std::variant<Small, Medium, Large>;

/// For the large reader alone; its own defaults apply.
struct LoadOptions {
    std::optional<std::string> model_type;
    std::optional<std::string> accuracy;
};

/// Builds a new reader of the size "small", "medium" or "large". Throws OCRNotFound.
Reader load(const std::string& size = "small", const LoadOptions& options = {});

}  // namespace orvex::ocr
