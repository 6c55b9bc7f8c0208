/*
 * Reads text with Tesseract through an engine that is set up for one language and lives no longer
 * than one public read. The single-image form builds an engine, uses it and drops it, while the
 * list form hands read_detections a callback that shares one engine among the regions. The reader
 * itself keeps just the table of language names, so separate reads have no engine in common.
 */
#include <algorithm>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/detail/languages.hpp"
#include "orvex/ocr/detail/reading.hpp"
#include "orvex/ocr/detail/single_threaded.hpp"
#include "orvex/ocr/ocr.hpp"

namespace orvex::ocr {
namespace {

/// "+" joins languages, and "~" rules one out. Each names a file, and Tesseract crashes when it is left with none.
bool names_language_data(const std::string& language) {
    const auto codes = text::split(language, '+');
    // The second test wants at least one code that loads something: "eng+~fra" has "eng", while
    // "~eng" has none and is refused.
    return std::ranges::all_of(codes, paths::stays_inside) &&
           std::ranges::any_of(codes, [](std::string_view code) { return !code.empty() && !code.starts_with('~'); });
}

class Engine {
public:
    explicit Engine(const std::string& language) {
        api_.SetVariable("debug_file", "/dev/null");
        // The name is tested first, and the short circuit keeps Init from seeing one that fails.
        if (!names_language_data(language) || api_.Init(nullptr, language.c_str()) != 0) {
            throw ReadError(fmt::format("Tesseract has no data for the language \"{}\"", language));
        }
        api_.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    }

    std::string read(const cv::Mat& image) {
        cv::Mat pixels;
        // Tesseract takes three-channel pixels in RGB order, where OpenCV keeps BGR. A grey image
        // goes back to one channel.
        cv::cvtColor(detail::to_bgr(image), pixels, image.channels() == 1 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2RGB);

        const detail::SingleThreaded single_threaded;
        api_.ClearAdaptiveClassifier();  // What it learnt from one region must not colour the next.
        // The step is the length of a row in bytes, which may exceed columns times channels when
        // rows are padded.
        api_.SetImage(pixels.data, pixels.cols, pixels.rows, pixels.channels(), static_cast<int>(pixels.step));
        // A page can take Tesseract many seconds. It asks before each word whether to stop.
        tesseract::ETEXT_DESC monitor;
        // The hook only reports the interrupt, and the throw waits until Recognize has returned.
        monitor.cancel = [](void*, int) { return interrupt::pending(); };
        const bool recognized_all = api_.Recognize(&monitor) == 0;
        // Comes before the result is judged, or a cancelled page would be reported as a ReadError.
        interrupt::check();
        // GetUTF8Text hands over an array that the caller must free with delete[], hence the array
        // form of unique_ptr.
        const std::unique_ptr<char[]> recognized(recognized_all ? api_.GetUTF8Text() : nullptr);
        if (!recognized) {
            throw ReadError(
                fmt::format("Tesseract could not read the image of {} by {} pixels", image.cols, image.rows));
        }
        return recognized.get();
    }

private:
    tesseract::TessBaseAPI api_;
};

}  // namespace

Small::Small() {
    log::info("loading the small OCR model...");
    languages.insert(std::begin(detail::LANGUAGES), std::end(detail::LANGUAGES));
    log::info("small OCR model loaded successfully");
}

std::string Small::read(const cv::Mat& image, const std::string& language) const {
    return Engine(language).read(image);
}

Json& Small::read(const cv::Mat& image, const std::string& language, Json& detections, const Classes& classes) const {
    std::optional<Engine> engine;
    return detail::read_detections(image, detections, classes, [&](const cv::Mat& region) {
        // The engine is built at the first region and reused after it, so the language data loads
        // once. When no region is chosen nothing is loaded, and an unknown language goes
        // unnoticed.
        return (engine ? *engine : engine.emplace(language)).read(region);
    });
}

Json& Small::read(const cv::Mat& image, Json& detections, const Classes& classes) const {
    return read(image, DEFAULT_LANGUAGE, detections, classes);
}

}  // namespace orvex::ocr
