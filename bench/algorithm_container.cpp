// The client's side of algorithm_container_bench.py: URL MEASURE MEDIA. Prints its figures on one line.

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/core.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/detection/algorithm.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/vision/media.hpp"

namespace {

using namespace orvex;

double median_seconds(int runs, const std::function<void()>& action) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = loop::now();
        action();
        times.push_back((loop::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

void time_stream(ObjectDetectionAlgorithm& algorithm, const std::string& video) {
    const double ours = median_seconds(5, [&] {
        for (const auto next = algorithm.detect(Video(video)); next();) {
        }
    });
    const double bare = median_seconds(5, [&] {
        cv::VideoCapture capture(media_file(video));
        for (cv::Mat frame; capture.read(frame);) {
        }
    });
    const int frames = Video(video).frames_count();
    console::print_line(fmt::format("{} {}", frames / ours, frames / bare));
}

void time_image(ObjectDetectionAlgorithm& algorithm, const std::string& image) {
    const double ours = median_seconds(200, [&] { algorithm.detect(Image(image)); });
    const double bare = median_seconds(200, [&] { cv::imread(media_file(image)); });
    console::print_line(fmt::format("{} {}", ours, bare));
}

/// Slows the algorithm down so that the pause comes before the video's end, and takes no frame until killed.
void hold_paused(ObjectDetectionAlgorithm& algorithm, const std::string& video) {
    algorithm.set({{"delay", 0.01}});
    const auto stream = algorithm.detect(Video(video), {.max_buffer_size = 0});
    loop::pause(Seconds(2));
    console::print_line("paused");
    loop::pause(Seconds(600));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    log::set_sink([](const log::Line&) {});
    ObjectDetectionAlgorithm algorithm("computer-vision", "object-detection", "nothing", arguments.at(1), false, "");
    algorithm.load_weights("");
    algorithm.to_cpu();
    const auto measure = arguments.at(2) == "stream" ? time_stream : arguments[2] == "image" ? time_image : hold_paused;
    measure(algorithm, arguments.at(3));
    algorithm.unload();
}
