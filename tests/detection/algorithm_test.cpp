/*
 * Runs an object detection algorithm against a test container and checks three things: the calls
 * that reach the deployed side, the log lines, and the type and text of errors. Plain operations
 * throw from the call itself. Training instead returns a callable that yields one record per call,
 * then an empty value at the end or a TrainingError on failure. The fixture's algorithm has
 * already sent set_version when a test body starts, so that call comes first in the recorded list.
 */
#include "orvex/net/http_client.hpp"

#include "fixture.hpp"

namespace orvex {
namespace {

using test::throws;
using testing::ElementsAre;
using testing::StartsWith;

using Calls = test::ContainerTest;
using Training = test::ContainerTest;

TEST_F(Calls, ReachTheAlgorithmAndAreLogged) {
    // Keys are given out of alphabetical order because the log must show them as passed: b=1, then
    // a=x.
    algorithm.set({{"b", 1}, {"a", "x"}});
    algorithm.load_weights("coco", "gpu");
    algorithm.to_gpu();
    EXPECT_EQ(algorithm.detect(Image(".\\home.jpg")).at(0).at("class"), "box");
    algorithm.unload();
    algorithm.load_weights("coco", "best", "cuda");
    algorithm.to_cpu();
    algorithm.unload();

    // Device names are translated on the way: "gpu" arrives as "cuda", and the "best" load arrives
    // as "cpu". The detect call leaves no entry here, only a log line.
    EXPECT_EQ(deployed.calls(), json::parse(R"([["set_version", "default"], ["set", {"b": 1, "a": "x"}],
        ["load_weights", "coco", "cuda"], ["to_gpu"], ["unload"],
        ["load_weights", "coco", "cpu"], ["to_cpu"], ["unload"]])"));
    EXPECT_THAT(
        log.lines(),
        ElementsAre("info: configuring default version of boxes...",
                    "info: configuring boxes with the following parameters: b=1, a=x",
                    "info: loading coco weights to boxes...", "info: sending boxes to gpu...", "info: boxes ready",
                    "info: .\\home.jpg detected by boxes", "info: unloading boxes from gpu memory...",
                    "info: boxes unloaded", "info: loading coco weights to boxes...", "info: sending boxes to cpu...",
                    "info: boxes ready", "info: unloading boxes from ram...", "info: boxes unloaded"));
}

TEST_F(Calls, EachRefusalHasItsOwnError) {
    ObjectDetectionAlgorithm without_gpu("", "", "boxes", container.url, false, "");
    EXPECT_THAT([&] { without_gpu.to_gpu(); }, throws<AlgorithmToGPUError>("cuda is not available in your system."));
    EXPECT_EQ(last_line(), "error: cuda is not available in your system.");
    EXPECT_EQ(without_gpu.device(), "cpu");

    // The hook puts the operation's name in its message, so "no set" proves both which call was
    // refused and that its text reached the caller.
    deployed.set_hook([](const std::string& operation) { throw Error("no " + operation); });
    EXPECT_THAT([&] { ObjectDetectionAlgorithm("", "", "boxes", container.url, true, "", "2"); },
                throws<AlgorithmVersionNotFound>("no set_version"));
    EXPECT_THAT([&] { algorithm.set(Json::object()); }, throws<AlgorithmConfigError>("no set"));
    EXPECT_THAT([&] { algorithm.load_weights(""); }, throws<AlgorithmWeightsLoadError>("no load_weights"));
    EXPECT_THROW(algorithm.to_cpu(), AlgorithmToCPUError);
    EXPECT_THROW(algorithm.unload(), AlgorithmUnloadError);
    EXPECT_THROW(algorithm.detect(Image("home.jpg")), DetectionError);
    EXPECT_THROW(algorithm.to_gpu(), AlgorithmToGPUError);
    // A refusal from the deployed side adds no error line, unlike the local cuda check above.
    EXPECT_EQ(last_line(), "info: sending boxes to gpu...");
    EXPECT_EQ(algorithm.device(), "gpu");

    // This has to come last, since nothing can reach the container afterwards. A lost transport
    // surfaces as TransferError, not as the operation's own error type.
    container.server.reset();
    EXPECT_THROW(algorithm.to_cpu(), net::TransferError);
    EXPECT_THROW(algorithm.train({}), net::TransferError);
    EXPECT_THROW(algorithm.detect(Video("tree.avi")), net::TransferError);
}

TEST_F(Training, DeliversEveryRecordEvenToAConsumerThatComesLate) {
    constexpr int EPOCHS = 2000;
    const auto next = algorithm.train(
        {.dataset = "cats", .experiment = 3, .hyperparameters = {{"rate", 0.1}}, .kwargs = {{"epochs", EPOCHS}}});
    // The two calls are set_version and train, so reading starts only once train has been
    // recorded.
    ASSERT_TRUE(test::eventually([&] { return deployed.calls().size() == 2; }));
    for (int epoch = 0; epoch < EPOCHS; ++epoch) {
        // A missing record becomes JSON null, which fails the comparison instead of throwing.
        ASSERT_EQ(next().value_or(nullptr), (Json{{"epoch", epoch}}));
    }
    EXPECT_FALSE(next());
    // The end is lasting: asking again still gives an empty value.
    EXPECT_FALSE(next());

    EXPECT_EQ(deployed.calls()[1], json::parse(R"(["train", "cats", 3, {"rate": 0.1}, "", {"epochs": 2000}])"));
    EXPECT_THAT(log.lines(), ElementsAre(testing::_, "info: new training session:", "info: - dataset = cats",
                                         "info: - weights = ", "info: - epochs = 2000", "info: started training boxes",
                                         "info: waiting for training metrics...", "info: \nboxes finished training"));
}

TEST_F(Training, AFailureFollowsTheRecordsBeforeIt) {
    // An empty failure message is replaced by a default naming the algorithm.
    for (const auto& [message, expected] : {std::pair{"diverged", "diverged"}, {"", "boxes failed to train."}}) {
        deployed.fail("train", message);
        const auto next = algorithm.train({.kwargs = {{"epochs", 2}}});
        // Two epochs give two records, so the failure must appear on the third call, made by the
        // matcher below.
        EXPECT_TRUE(next() && next());
        EXPECT_THAT(next, throws<TrainingError>(expected));
        EXPECT_EQ(last_line(), std::string("error: ") + expected);
    }
}

TEST_F(Training, FailsWhenTheServerGoes) {
    // Set before train starts, so the hold is in place when the operation arrives.
    hold("train");
    const auto next = algorithm.train({.kwargs = {{"epochs", 1}}});
    EXPECT_TRUE(next());
    container.server.reset();
    EXPECT_THAT(next, throws<TrainingError>("the connection to the algorithm container was lost."));
}

TEST_F(Training, FailsWhenRedisGoes) {
    hold("train");
    const auto next = algorithm.train({});
    held.take();
    container.redis.kill();
    // Only the start of the message is matched; it tells a lost redis from a lost container
    // connection.
    EXPECT_THAT(next, throws<TrainingError>(StartsWith("redis at")));
}

}  // namespace
}  // namespace orvex
