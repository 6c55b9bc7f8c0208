#pragma once

#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

#include "orvex/vision/computer_vision_api.hpp"

namespace orvex::ocr {

/// The base of the OCR algorithms that are installed in the system folder.
class OCRAPI : public ComputerVisionAPI {
public:
    explicit OCRAPI(std::string_view algorithm_name, const std::string& version = "default")
        : ComputerVisionAPI(algorithm_name, "ocr", version) {}

    virtual std::string read(const cv::Mat& image) = 0;
};

}  // namespace orvex::ocr
