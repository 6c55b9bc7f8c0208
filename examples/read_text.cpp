// Reads the text of an image, or of the regions that a detector found in it.

#include <string>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "orvex/base/log.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/ocr/ocr.hpp"

namespace {

using namespace orvex;

struct Arguments {
    std::string size = "small";
    ocr::LoadOptions model;
    std::optional<std::string> language;
    std::optional<std::string> detections;
    std::optional<std::string> output;
    std::string image;
};

/// Either form of `read`: `detections` is one list or nothing.
template <typename... Detections>
auto read(const Arguments& arguments, const cv::Mat& image, Detections&... detections) {
    const auto reader = ocr::load(arguments.size, arguments.model);
    if (arguments.language) {
        return std::get<ocr::Small>(reader).read(image, *arguments.language, detections...);
    }
    return std::visit([&](const auto& any) { return any.read(image, detections...); }, reader);
}

/// OpenCV either keeps an image's transparency or turns it upright.
cv::Mat load(const std::string& file) {
    const auto stored = cv::imread(file, cv::IMREAD_UNCHANGED);
    return stored.type() == CV_8UC4 ? stored : cv::imread(file, cv::IMREAD_ANYCOLOR);
}

void run(const Arguments& arguments) {
    const auto image = load(arguments.image);
    if (image.empty()) {
        throw Error("cannot read the image " + arguments.image);
    }
    std::string result;
    if (arguments.detections) {
        auto detections = json::parse(files::read(*arguments.detections));
        result = json::dump(read(arguments, image, detections));
    } else {
        result = read(arguments, image);
    }
    if (!result.ends_with('\n')) {
        result += '\n';
    }

    if (arguments.output) {
        files::write(*arguments.output, result);
    } else if (std::fwrite(result.data(), 1, result.size(), stdout) != result.size() || std::fflush(stdout) != 0) {
        throw_errno("standard output");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments arguments;
    CLI::App parser("Prints the text of an image, or its detections with the text of each.", "read-text");
    parser.add_option("--size", arguments.size, "The reader: small (default), medium or large");
    parser.add_option("--model-type", arguments.model.model_type,
                      "Large reader: printed (default), handwritten or str");
    parser.add_option("--accuracy", arguments.model.accuracy, "Large reader: base (default), medium or best");
    parser.add_option("--language", arguments.language, "Small reader: a Tesseract language code (default: eng)");
    parser.add_option("--detections", arguments.detections, "A JSON list of boxes with x, y, width and height");
    parser.add_option("--output", arguments.output, "Write to this file instead");
    parser.add_option("image", arguments.image, "An image file")->required();
    try {
        parser.parse(argc, argv);
        if (arguments.language && arguments.size != "small") {
            throw CLI::ValidationError("--language", "only the small reader takes a language");
        }
        const interrupt::Scope interrupts;
        run(arguments);
        return 0;
    } catch (const CLI::ParseError& outcome) {
        return parser.exit(outcome) == 0 ? 0 : 2;
    } catch (...) {
        log::error(describe(std::current_exception()));
        return 1;
    }
}
