#include <csignal>

#include <fmt/core.h>

#include "orvex/detection/algorithm.hpp"

#include "support/algorithm_container.hpp"

namespace orvex {
namespace {

using testing::HasSubstr;

constexpr auto ALGORITHM = R"(
import itertools, time

class Algorithm:
    def __init__(self, api): pass
    def set_logger(self, logger): self.logger = logger
    def set_version(self, version): pass
    def load_weights(self, weights, device): self.weights = weights
    def to_cpu(self): pass
    def unload(self): pass

    def detect(self, image):
        return [{"class": self.weights, "confidence": 1, "x": 0, "y": 0, "width": image.shape[1], "height": 9}]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        for epoch in itertools.count():
            self.logger.log_metrics({"epoch": epoch})
            time.sleep(0.01)
)";

TEST(Programs, DetectRunsAPythonAlgorithmThroughTheServer) {
    const test::RedisServer redis;
    test::set_variable("ORVEX_REDIS_URL", redis.url());
    test::set_variable("ORVEX_INPUTS_FOLDER", test::SAMPLES);
    test::set_variable("ORVEX_MEDIA_FOLDER", test::SAMPLES);
    const auto code = test::write_file("code/algorithm.py", ALGORITHM).parent_path();
    test::Child server({test::program("orvex-algorithm-server"), "--name", "wide", "--code", code, "--port", "0"});
    const auto url = server.first_line();
    const auto detect = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {test::program("detect"), "--url", url, "--weights", "cat"});
        return test::run(arguments);
    };

    const auto missing = detect({"missing.jpg"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("file missing.jpg not found."));
    EXPECT_EQ(detect({"home.jpg"}).out,
              R"([{"class": "cat", "confidence": 1, "x": 0, "y": 0, "width": 512, "height": 9}])"
              "\n");
    EXPECT_EQ(std::ranges::count(detect({"tree.avi"}).out, '\n'), test::TREE_FRAMES);
    const auto output = test::scratch() / "out.avi";
    EXPECT_EQ(detect({"--output", output, "tree.avi"}).status, 0);
    EXPECT_EQ(test::fingerprints(output).size(), test::TREE_FRAMES);

    // A reader that has had enough ends the stream as an interrupt would, and the server can go on.
    const auto cut_short = test::run({"bash", "-c", "set -o pipefail; \"$@\" | head -c 100 >/dev/null", "detect",
                                      test::program("detect"), "--url", url, "--weights", "cat", "tree.avi"});
    EXPECT_EQ(cut_short.status, 128 + SIGPIPE) << cut_short.err;
    EXPECT_EQ(detect({"home.jpg"}).status, 0);

    // Weights that a run which died left behind are named, with what unloads them.
    ObjectDetectionAlgorithm("", "", "wide", url, false, "").load_weights("dog");
    const auto refused = detect({"home.jpg"});
    EXPECT_EQ(refused.status, 1);
    const auto advice = fmt::format("unload them with: curl -X POST {0}/to_cpu; curl -X POST {0}/unload", url);
    ASSERT_THAT(refused.err, HasSubstr(advice));
    test::run({"bash", "-c", advice.substr(advice.find("curl"))});
    EXPECT_EQ(detect({"home.jpg"}).status, 0);

    // Neither the video that was streamed nor an endless training holds the server up.
    const auto next = ObjectDetectionAlgorithm("", "", "wide", url, false, "").train({});
    EXPECT_EQ(next().value(), (Json{{"epoch", 0}}));
    server.signal(SIGTERM);
    const auto stopped = server.wait();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace orvex
