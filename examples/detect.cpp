// Detects objects in an image or a video with the algorithm of a running container.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/core.h>
#include <opencv2/imgcodecs.hpp>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/detection/algorithm.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/vision/media.hpp"

namespace {

using namespace orvex;

struct Arguments {
    std::string url;
    std::string weights;
    std::string output;
    std::string media;
};

/// The reader of the output has gone, as `head` does once it has read enough. Like an interrupt, it is no failure of
/// ours, and ends the program as the signal would have.
struct BrokenPipe {};

/// The worker refuses the weights of a run while those of an earlier one are loaded.
constexpr std::string_view STILL_LOADED = "you have to unload the algorithm before loading weights to it again.";

void print(const std::string& line) {
    const auto text = line + '\n';
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        if (errno == EPIPE) {
            throw BrokenPipe{};
        }
        throw_errno("standard output");
    }
}

bool is_video(const std::string& media) {
    const auto file = media_file(media);
    return io_info::file_exists(file) && !cv::haveImageReader(file);
}

/// Drawn beside the file and renamed into place once whole: what came before a failure or an interrupt would pass for
/// the video, in place of the file that was there.
void draw(ObjectDetectionAlgorithm& algorithm, const Arguments& arguments) {
    Video video(arguments.media);
    video.check_output(arguments.output);
    files::replace_by_name(arguments.output, [&](files::File& draft) {
        algorithm.detect(std::move(video), draft.path(), {.show_progress = true, .output_name = arguments.output});
        // One that came after the job's last wait must still keep a part from passing for the whole.
        interrupt::check();
    });
}

void detect(ObjectDetectionAlgorithm& algorithm, const Arguments& arguments) {
    if (!arguments.output.empty()) {
        draw(algorithm, arguments);
    } else if (is_video(arguments.media)) {
        const auto next_frame = algorithm.detect(Video(arguments.media));
        while (const auto frame = next_frame()) {
            print(json::dump(frame->detections));
        }
    } else {
        print(json::dump(algorithm.detect(Image(arguments.media))));
    }
}

void run(const Arguments& arguments) {
    ObjectDetectionAlgorithm algorithm("computer-vision", "object-detection", "the algorithm", arguments.url, false,
                                       "");
    if (arguments.weights.empty()) {
        log::info("no --weights: the algorithm is loaded without trained weights");
    }
    try {
        algorithm.load_weights(arguments.weights);
    } catch (const AlgorithmWeightsLoadError& refusal) {
        if (refusal.what() != STILL_LOADED) {
            throw;
        }
        // A run that died before it could unload, which only placing and then unloading undoes.
        throw Error(
            fmt::format("{0} The algorithm at {1} still holds the weights of an earlier run; unload them "
                        "with: curl -X POST {1}/to_cpu; curl -X POST {1}/unload",
                        refusal.what(), arguments.url));
    }
    algorithm.to_cpu();

    // A container that stays loaded would refuse the next run's weights.
    ScopeExit unload_after_failure([&] {
        try {
            algorithm.unload();
        } catch (...) {
            log::error(describe(std::current_exception()));
        }
    });
    detect(algorithm, arguments);
    unload_after_failure.release();
    algorithm.unload();
}

}  // namespace

int main(int argc, char** argv) {
    // OpenCV's parallel loops may fail to start a thread on one of their own, where nothing could catch it.
    log::end_uncaught_failures_with_a_line();
    std::signal(SIGPIPE, SIG_IGN);
    Arguments arguments;
    CLI::App parser("Prints the detections of an image, or of each frame of a video, as one line of JSON.", "detect");
    parser.add_option("--url", arguments.url, "The address of the container's server")->required();
    parser.add_option("--weights", arguments.weights, "The tag of the weights to load");
    parser.add_option("--output", arguments.output, "Draw a video's detections into this .avi file instead");
    parser.add_option("media", arguments.media, "An image or a video in the media folder")->required();
    try {
        parser.parse(argc, argv);
        const interrupt::Scope interrupts;
        run(arguments);
        return 0;
    } catch (const CLI::ParseError& outcome) {
        return parser.exit(outcome) == 0 ? 0 : 2;
    } catch (const BrokenPipe&) {
        return 128 + SIGPIPE;
    } catch (...) {
        if (is_interrupt(std::current_exception())) {
            log::error(arguments.output.empty() ? "the detection was interrupted"
                                                : "the detection was interrupted: nothing was written");
            return interrupt::exit_status();
        }
        log::error(explain(std::current_exception()));
        return 1;
    }
}
