// Prints how long a reader takes to load and to read, and what it read.
//   ocr_bench small|medium IMAGE [DETECTIONS]    the median of five readings of one image
//   ocr_bench lines IMAGE...                     the large reader of accuracy "medium", reading each image once: the
//   mean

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

void read_lines(const std::vector<std::string>& images) {
    using namespace orvex;
    std::optional<ocr::Large> reader;
    const double load = seconds_of([&] { reader.emplace("printed", "medium"); });
    Json texts = Json::array();
    double reading = 0;
    for (const auto& image : images) {
        const auto line = cv::imread(image);
        reading += seconds_of([&] { texts.push_back(reader->read(line)); });
    }
    console::print_line(json::dump({{"load", load}, {"read", reading / images.size()}, {"result", texts}}));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orvex;
    const std::string size = argv[1];
    if (size == "lines") {
        read_lines({argv + 2, argv + argc});
        return 0;
    }
    const auto image = cv::imread(argv[2]);
    Json result = argc > 3 ? json::parse(files::read(argv[3])) : Json();

    std::optional<ocr::Reader> reader;
    const double load = seconds_of([&] { reader = ocr::load(size); });

    const auto read = [&](const auto& any) { result = argc > 3 ? any.read(image, result) : Json(any.read(image)); };
    std::array<double, 5> reads{};
    std::ranges::generate(reads, [&] { return seconds_of([&] { std::visit(read, *reader); }); });
    std::ranges::sort(reads);
    console::print_line(json::dump({{"load", load}, {"read", reads[reads.size() / 2]}, {"result", result}}));
}
