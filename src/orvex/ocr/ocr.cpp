/*
 * Chooses a reader by its size name and returns it in a variant, so that callers hold one type
 * whichever engine is behind it.
 */
#include "orvex/ocr/ocr.hpp"

#include <leptonica/allheaders.h>
#include <opencv2/core/utils/logger.hpp>

namespace orvex::ocr {
namespace {

[[gnu::constructor]] void silence_warnings() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    ::setMsgSeverity(L_SEVERITY_NONE);  // Leptonica calls it an error when Tesseract hands it a speck of noise.
}

}  // namespace

Reader load(const std::string& size, const LoadOptions& options) {
    // Tested before a size is built, so that an option the small and medium readers can't use is
    // refused, not dropped. An unknown size passes here and meets the last throw.
    if ((options.model_type || options.accuracy) && (size == "small" || size == "medium")) {
        throw OCRNotFound("model_type and accuracy parameters are only available in the large OCR size");
    }
    if (size == "small") {
        return Small();
    }
    if (size == "medium") {
        return Medium();
    }
    if (size == "large") {
        return Large(options.model_type.value_or("printed"), options.accuracy.value_or("base"));
    }
    throw OCRNotFound("the only available OCR sizes are: small, medium and large");
}

}  // namespace orvex::ocr
