/*
 * Runs the command-line programs as child processes and judges them by exit status, output and the
 * files they leave. The fixture starts a Redis and a server that hosts a small Python algorithm,
 * and the server's first line of output gives the URL that the detect commands connect to. Weights
 * loaded in that server outlive a single command, so a run that failed to unload its own would
 * make the next one in the same test fail. The last test bypasses the shared server and starts
 * both programs under tight descriptor limits.
 */
#include <csignal>

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/detection/algorithm.hpp"
#include "orvex/io/files.hpp"

#include "support/algorithm_container.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The weights' name picks the behaviour: "slow" spends 50 ms on each frame, "failing" raises, and
// any other name comes back as the class of the one box. The box's width is the image's, which
// shows that the picture itself arrived. Training never ends of its own accord.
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
        if self.weights == "slow":
            time.sleep(0.05)
        if self.weights == "failing":
            raise RuntimeError("the network has failed")
        return [{"class": self.weights, "confidence": 1, "x": 0, "y": 0, "width": image.shape[1], "height": 9}]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        for epoch in itertools.count():
            self.logger.log_metrics({"epoch": epoch})
            time.sleep(0.01)
)";

/// `detect` and the server of ALGORITHM, as a user runs them.
class Programs : public testing::Test {
protected:
    // The variables have to be set before the server is started, since a child gets its
    // environment at its start.
    Programs() {
        test::set_variable("ORVEX_REDIS_URL", redis.url());
        test::set_variable("ORVEX_INPUTS_FOLDER", test::SAMPLES);
        test::set_variable("ORVEX_MEDIA_FOLDER", test::SAMPLES);
        const auto code = test::write_file("code/algorithm.py", ALGORITHM).parent_path();
        server.emplace(std::vector<std::string>{test::program("orvex-algorithm-server"), "--name", "wide", "--code",
                                                code, "--port", "0"});
        // Port 0 leaves the choice of a port to the system, so the address is known only once the
        // server has printed it.
        url = server->first_line();
    }

    // The arguments come last, so a caller can put further options such as --output in front of
    // the file.
    std::vector<std::string> detect_command(std::string_view weights, const std::vector<std::string>& arguments) {
        std::vector<std::string> command{test::program("detect"), "--url", url, "--weights", std::string(weights)};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return command;
    }

    test::Finished detect(const std::vector<std::string>& arguments) {
        return test::run(detect_command("cat", arguments));
    }

    // Declared before the server so that it is destroyed after it: the server has its Redis for as
    // long as it runs.
    const test::RedisServer redis;
    std::optional<test::Child> server;
    std::string url;
};

TEST_F(Programs, DetectRunsAPythonAlgorithmThroughTheServer) {
    const auto missing = detect({"missing.jpg"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("file missing.jpg not found."));
    // The whole of stdout is compared, so a log line that strayed into it would fail this. The
    // width of 512 is that of home.jpg.
    EXPECT_EQ(detect({"home.jpg"}).out,
              R"([{"class": "cat", "confidence": 1, "x": 0, "y": 0, "width": 512, "height": 9}])"
              "\n");
    // A video gives one line of output for each frame.
    EXPECT_EQ(std::ranges::count(detect({"tree.avi"}).out, '\n'), test::TREE_FRAMES);
    const auto output = test::scratch() / "out.avi";
    EXPECT_EQ(detect({"--output", output, "tree.avi"}).status, 0);
    EXPECT_EQ(test::fingerprints(output).size(), test::TREE_FRAMES);

    // A reader that has had enough ends the stream as an interrupt would, and the server can go on.
    const auto cut_short = test::run({"bash", "-c", "set -o pipefail; \"$@\" | head -c 100 >/dev/null", "detect",
                                      test::program("detect"), "--url", url, "--weights", "cat", "tree.avi"});
    // With pipefail the pipeline takes the status of detect instead of head's 0. For SIGPIPE,
    // which is 13, that is 128 + 13 = 141.
    EXPECT_EQ(cut_short.status, 128 + SIGPIPE) << cut_short.err;
    // This succeeds only if the run that was cut short unloaded its weights; otherwise it would be
    // refused like the one below.
    EXPECT_EQ(detect({"home.jpg"}).status, 0);

    // Weights that a run which died left behind are named, with what unloads them.
    ObjectDetectionAlgorithm("", "", "wide", url, false, "").load_weights("dog");
    const auto refused = detect({"home.jpg"});
    EXPECT_EQ(refused.status, 1);
    const auto advice = fmt::format("unload them with: curl -X POST {0}/to_cpu; curl -X POST {0}/unload", url);
    ASSERT_THAT(refused.err, HasSubstr(advice));
    // The advice is run word for word from its first "curl" on, so the test fails if the printed
    // commands don't do what they promise.
    test::run({"bash", "-c", advice.substr(advice.find("curl"))});
    EXPECT_EQ(detect({"home.jpg"}).status, 0);

    // Neither the video that was streamed nor an endless training holds the server up.
    const auto next = ObjectDetectionAlgorithm("", "", "wide", url, false, "").train({});
    // Waiting for the first metrics makes sure that the training is under way when the signal
    // arrives. `next` stays alive until the end of the test, so the stream is still open too.
    EXPECT_EQ(next().value(), (Json{{"epoch", 0}}));
    server->signal(SIGTERM);
    const auto stopped = server->wait();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// A file that is already at the output path must survive an interrupt and a failure, and be
// replaced only by a complete video. The cases share one output file, so each also relies on the
// one before having left it alone.
TEST_F(Programs, DetectLeavesTheOutputAsItWasUnlessTheVideoIsWhole) {
    const auto folder = test::scratch() / "videos";
    const auto output = test::write_file(folder / "out.avi", "mine");
    struct Case {
        std::string weights;
        std::optional<int> signal;
        int status;
        std::string said;
    };
    for (const auto& [weights, signal, status, said] :
         {Case{"slow", SIGINT, 128 + SIGINT, "the detection was interrupted: nothing was written"},
          Case{"slow", SIGTERM, 128 + SIGTERM, "the detection was interrupted: nothing was written"},
          Case{"failing", std::nullopt, 1, "the network has failed"}}) {
        // Within the loop this child hides the fixture's `detect`, which is used again after it.
        test::Child detect(detect_command(weights, {"--output", output, "tree.avi"}));
        if (signal) {
            // The signal has to hit a job that has begun. At 50 ms a frame, the 68 frames of
            // tree.avi take at least 3.4 seconds, which leaves time for it.
            ASSERT_TRUE(test::eventually([&] { return detect.err().find("started detecting") != std::string::npos; }));
            detect.signal(*signal);
        }
        const auto ended = detect.wait();
        EXPECT_EQ(ended.status, status) << ended.err;
        EXPECT_THAT(ended.err, HasSubstr(said));
        EXPECT_THAT(ended.err, testing::Not(HasSubstr("finished detecting")));
        EXPECT_EQ(files::read(output).substr(0, 16), "mine");  // A video's header says enough.
        // Nothing but the old file may remain: an unfinished draft beside it would show up here.
        EXPECT_THAT(test::list_files(folder), testing::ElementsAre("out.avi"));
    }
    // The same path accepts a whole video afterwards, so the failed runs have left nothing that
    // stands in its way.
    EXPECT_EQ(detect({"--output", output, "tree.avi"}).status, 0);
    EXPECT_EQ(test::fingerprints(output).size(), test::TREE_FRAMES);
    EXPECT_THAT(test::list_files(folder), testing::ElementsAre("out.avi"));
}

TEST_F(Programs, DetectNamesTheOutputAsItWasGiven) {
    const auto folder = test::scratch() / "videos";
    fs::create_directories(folder);
    const auto output = (folder / "out.avi").string();
    const auto drawn = detect({"--output", output, "tree.avi"});
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_THAT(drawn.err, HasSubstr("started detecting tree.avi and saving it to " + output + "\n"));

    // Files of the folder can't be made, the draft among them.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    const auto refused = test::run(test::bound_by_modes(detect_command("cat", {"--output", output, "tree.avi"})));
    // Write permission is given back at once, since without it the folder's files couldn't be
    // removed.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, testing::EndsWith("[!] " + output + ": Permission denied\n"));
    // Neither the log of a success nor the error may show the draft's name, which the user never
    // gave.
    for (const auto& said : {drawn.err, refused.err}) {
        EXPECT_THAT(said, testing::Not(HasSubstr(".orvex-")));
    }
    // The video of the first run is still there, and the refused run has added nothing.
    EXPECT_THAT(test::list_files(folder), testing::ElementsAre("out.avi"));
}

TEST_F(Programs, TooFewOpenFilesEndThemAtOnceNamingTheLimit) {
    if (!std::string_view(ORVEX_SANITIZERS).empty()) {
        GTEST_SKIP() << "the sanitizers' runtimes take descriptors of their own, the undefined-behaviour one to check "
                        "types, so these limits would no longer be the program's";
    }
    const auto code = test::write_file("code/algorithm.py", ALGORITHM).parent_path();
    struct Case {
        std::vector<std::string> command;
        std::vector<int> limits;
    };
    // Where the loops of their threads, the interrupt, Redis and the sockets want their descriptors.
    for (const auto& [command, limits] : std::vector<Case>{
             {detect_command("cat", {"home.jpg"}), {4, 5, 6}},
             {{test::program("orvex-algorithm-server"), "--name", "x", "--code", code, "--port", "0"}, {6, 8, 12, 16}},
         }) {
        // The limits are spread out so that descriptors run out at different points of the start.
        // A limit of 4, for example, leaves a single one beyond stdin, stdout and stderr.
        for (const int limit : limits) {
            SCOPED_TRACE(fmt::format("{} at {} open files", command.at(0), limit));
            auto limited = command;
            // prlimit sets the limit and then becomes the program, so the test process keeps its
            // own limit.
            limited.insert(limited.begin(), {"prlimit", fmt::format("--nofile={}", limit)});
            test::Child child(limited);
            // The bound on the wait turns a program that hangs for want of a descriptor into a
            // failure.
            const auto ended = child.wait(Seconds{20});
            EXPECT_EQ(ended.status, 1) << ended.err;
            // Only the last line is checked, as other messages may come before it.
            EXPECT_THAT(text::split(text::trim(ended.err), '\n').back(),
                        HasSubstr(fmt::format("may have {} open files at once: raise the limit with ulimit -n", limit)))
                << ended.err;
        }
    }
}

}  // namespace
}  // namespace orvex
