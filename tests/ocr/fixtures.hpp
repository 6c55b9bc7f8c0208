#pragma once

#include <opencv2/imgcodecs.hpp>

#include "orvex/base/error.hpp"
#include "orvex/base/json.hpp"
#include "orvex/ocr/ocr.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::ocr {

/// Runs one of the scripts beside the tests and returns the JSON that it prints.
inline Json run_script(const std::string& name, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {test::python(), "-B", test::source_file("tests/ocr/" + name)});
    const auto finished = test::run(arguments);
    if (finished.status != 0) {
        throw Error(finished.err);
    }
    return json::parse(finished.out);
}

/// Clean print, with a detection for each line.
struct Page {
    explicit Page(std::vector<std::string> lines) {
        lines.insert(lines.begin(), {"page", file});
        detections = run_script("scenes.py", lines);
        image = cv::imread(file);
    }

    std::string file = test::scratch() / "page.png";
    Json detections;
    cv::Mat image;
};

/// Points the readers at `folder`. Tests run side by side, where threads that spin for each other take ages.
inline void use_models(const std::filesystem::path& folder) {
    test::set_variable("ORVEX_OCR_MODELS_FOLDER", folder);
    test::set_variable("OMP_NUM_THREADS", "1");
}

/// The message of the ModelError that `action` throws, with its causes.
inline std::string model_error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ModelError& failure) {
        return describe(failure);
    }
    return "no failure";
}

/// Runs `read-text`, which must succeed, and returns its output.
inline std::string read_text(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), test::program("read-text"));
    const auto finished = test::run(arguments);
    EXPECT_EQ(finished.status, 0) << finished.err;
    return finished.out;
}

}  // namespace orvex::ocr
