// Prints how long a reader takes to load and, at the median, to read, and what it read.
//   ocr_bench SIZE IMAGE [DETECTIONS]

#include "orvex/ocr/ocr.hpp"

#include <algorithm>
#include <chrono>

#include <opencv2/imgcodecs.hpp>

#include "orvex/base/console.hpp"
#include "orvex/io/files.hpp"

namespace {

double seconds_of(const auto& action) {
    const auto start = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvex;
    const std::string size = argv[1];
    const auto image = cv::imread(argv[2]);
    Json result = argc > 3 ? json::parse(files::read(argv[3])) : Json();

    std::optional<ocr::Reader> reader;
    const auto options = size == "large" ? ocr::LoadOptions{.accuracy = "medium"} : ocr::LoadOptions();
    const double load = seconds_of([&] { reader = ocr::load(size, options); });

    const auto read = [&](const auto& any) { result = argc > 3 ? any.read(image, result) : Json(any.read(image)); };
    std::array<double, 5> reads{};
    std::ranges::generate(reads, [&] { return seconds_of([&] { std::visit(read, *reader); }); });
    std::ranges::sort(reads);
    console::print_line(json::dump({{"load", load}, {"read", reads[reads.size() / 2]}, {"result", result}}));
}
