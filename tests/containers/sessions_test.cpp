/*
 * Plays whole sessions between a platform that runs inside the test, the agent as a child process,
 * and containers in a real engine. Commands go from the platform to the agent, which starts a
 * container for the session, and what comes back is collected by the platform, where the tests
 * wait for it. The environment, the saved token and the dataset must be in place before the agent
 * starts. Sessions end in three ways here: by a STOP command, by the container's own failure, and
 * by a signal to the agent. After each, no container may be left.
 */
#include <algorithm>
#include <csignal>

#include <fmt/core.h>

#include "orvex/base/installation.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/io/files.hpp"

#include "local_platform/local_platform.hpp"
#include "support/docker.hpp"

namespace orvex {
namespace {

using testing::HasSubstr;

// An algorithm without a model, whose results show where it ran. Detection answers with a variable
// that only the image sets and with the picture's width. Training writes down the first picture's
// name, logs one metric per epoch and then idles in steps of a tenth of a second, if told to.
constexpr auto ALGORITHM = R"(
import os, time
from pathlib import Path

class Algorithm:
    def __init__(self, api): self.api = api
    def set_logger(self, logger): self.logger = logger
    def set_version(self, version): pass
    def load_weights(self, weights, device): pass
    def to_cpu(self): pass
    def unload(self): pass

    def detect(self, image):
        return [{"class": os.environ["ORVEX_ALGORITHM_CONTAINER"], "width": image.shape[1]}]

    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        images = sorted(path.name for path in Path(self.api.get_dataset_path(dataset)).rglob("*.png"))
        results = Path(self.api.get_training_path(dataset), experiment)
        results.mkdir(parents=True)
        (results / "images").write_text(images[0])
        for epoch in range(kwargs["epochs"]):
            self.logger.log_metrics({"epoch": epoch})
        for _ in range(hyperparameters.get("idle", 0)):
            time.sleep(0.1)
)";

constexpr auto MAKE_PICTURE = "import sys, PIL.Image; PIL.Image.new('RGB', (24, 8)).save(sys.argv[1])";

/// `orvex machine connect --containers`, between a local platform and a real engine.
class ContainerMode : public test::DockerTest {
protected:
    // The agent goes before the platform that it is connected to, and both go before the base
    // class cleans up.
    void TearDown() override {
        agent.reset();
        platform.reset();
        DockerTest::TearDown();
    }

    // Prepares the platform's files, starts the platform and then the agent, and returns once they
    // are connected. A failed ASSERT only leaves this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void connect() {
        test::write_file("platform/algorithms/boxes/algorithm.py", ALGORITHM);
        test::write_file("platform/datasets/shapes/classes.json",
                         R"([{"id": 1, "name": "box", "color": "#ff0000", "is_superclass": false}])");
        for (const std::string split : {"train", "valid", "test"}) {
            const auto folder = "platform/datasets/shapes/" + split;
            test::write_file(folder + "/labels/a.json",
                             R"([{"class_id": 1, "x": 1, "y": 1, "width": 4, "height": 4}])");
            // write_file() makes the folder and an empty file, and Python then overwrites that
            // file with a real picture.
            test::run_python(MAKE_PICTURE, {test::write_file(folder + "/images/a.png", "")});
        }

        platform.emplace(local_platform::Options{.folder = test::scratch() / "platform"});
        machine = platform->add_machine();
        // The agent inherits the environment as it is when it starts, so these have to be set
        // first.
        test::set_variable("ORVEX_API_BASE_URL", platform->url());
        test::set_variable("ORVEX_WS_API_BASE_URL", platform->ws_url());
        user_auth::save_authorization_token(platform->username(), platform->token());
        config::create_system_folder();

        agent.emplace(std::vector<std::string>{test::program("orvex"), "machine", "connect", machine, "--containers"});
        ASSERT_TRUE(test::eventually([&] { return platform->is_connected(machine); })) << agent->err();
    }

    /// What docker/Dockerfile makes, from this machine's files.
    static void import_algorithm() {
        const auto code = test::scratch() / "platform/algorithms/boxes";
        const auto entrypoint = test::source_file("docker/entrypoint");
        const std::filesystem::path server = test::program("orvex-algorithm-server");
        const auto codecs = installation::library_folder() / "liborvex_codecs.so";
        // The folders of the standard library and of numpy, asked of the interpreter itself
        // because their places differ between machines.
        const auto python_folders = json::parse(test::run_python(
            "import json, numpy, os; print(json.dumps([os.path.dirname(m.__file__) for m in (os, numpy)]))"));
        // Files keep the paths that they have on this machine, which is why the command and PATH
        // can name them as they are here. The command is a JSON list, so it runs without a shell
        // in between.
        import_image("orvex/boxes",
                     {"/bin/sh", "/bin/sleep", "/usr/bin/redis-server", "/usr/bin/redis-cli", "/usr/lib/locale/C.utf8",
                      test::python(), python_folders[0], python_folders[1], server, codecs, entrypoint, code},
                     {"ENV ORVEX_ALGORITHM_CONTAINER=boxes ORVEX_HOME=/var/lib/orvex",
                      "ENV PATH=/bin:/usr/bin:" + server.parent_path().string(),
                      "CMD " + json::dump({entrypoint, "--name", "boxes", "--code", code})});
    }

    void send(std::string_view session, std::string_view command, const Json& args = Json::object()) {
        platform->send(machine, local_platform::session_command(session, command, args));
    }

    // Sends START for the algorithm boxes with the given arguments. Older messages are forgotten
    // before sending, so that await() can't take one from an earlier session for an answer to this
    // one.
    void start(std::string_view session, std::string_view session_args) {
        auto args = json::parse(session_args);
        args["algorithm"] = {{"path_name", "boxes"}, {"version_path_name", "default"}};
        platform->forget_received();
        send(session, "START", {{"key", "k"}, {"project_id", 12}, {"args", args}});
    }

    void start_inference() { start("INFERENCE_SESSION", R"({"weights": "", "device": "cpu"})"); }

    /// Waits until the platform has received something whose JSON holds `text`, and returns that JSON. Any other
    /// error notification ends the wait.
    std::string await(std::string_view text) {
        std::string all;
        std::string found;
        const auto holds = [&](std::string_view part) { return found.find(part) != std::string::npos; };
        const bool came = test::eventually([&] {
            all.clear();
            return std::ranges::any_of(platform->received(), [&](const auto& received) {
                found = json::dump(to_json(received));
                all += found + "\n";
                return holds(text) || holds(R"("type": "ERROR")");
            });
        });
        // An error notification that holds the text is a success, so errors can be awaited as
        // well. One without it fails here at once, with the messages read so far and the agent's
        // error output, instead of using up the waiting time.
        if (!came || !holds(text)) {
            throw Error(fmt::format("no {} in\n{}{}", text, all, agent->err()));
        }
        return found;
    }

    // Stopped containers count too, so an empty result means that they have been removed and not
    // merely ended.
    static std::string all_containers() { return docker({"ps", "--all", "--format={{.Image}} {{.Ports}}"}); }

    std::optional<local_platform::LocalPlatform> platform;
    std::string machine;
    std::optional<test::Child> agent;
};

// One test for both kinds of session, because the image is what takes the time.
TEST_F(ContainerMode, ServesInferenceAndTrainingAndLeavesNoContainer) {
    if (!std::string_view(ORVEX_SANITIZERS).empty()) {
        GTEST_SKIP() << "the image is slow to put together, so only the release build does it";
    }
    ASSERT_NO_FATAL_FAILURE(connect());
    import_algorithm();

    start_inference();
    await("SESSION_READY");
    // The engine picks the host's port, and it is bound to the local address alone.
    EXPECT_THAT(all_containers(), testing::MatchesRegex("orvex/boxes 127.0.0.1:[0-9]+->5000/tcp"));
    send("INFERENCE_SESSION", "DOWNLOAD_IMAGE",
         {{"image_url", platform->file_url("datasets/shapes/train/images/a.png")}});
    send("INFERENCE_SESSION", "DETECT_IMAGE");
    // "boxes" comes from the image's environment and 24 from the width of the picture, so the
    // detection really ran in the container, on the downloaded file.
    EXPECT_THAT(await("IMAGE_DETECTED"), HasSubstr(R"([{"class": "boxes", "width": 24}])"));
    send("INFERENCE_SESSION", "STOP");
    await("SESSION_ENDED");
    EXPECT_EQ(all_containers(), "");

    start("TRAINING_SESSION", R"({
        "dataset": "shapes", "experiment": "first", "experiment_id": 7, "weights": "", "update_interval": 1,
        "download_parallel_files_count": 2, "hyperparameters": [],
        "setup": [{"key": "epochs", "value": 3}, {"key": "batch_size", "value": 1}, {"key": "device", "value": "cpu"}]})");
    for (const int epoch : {0, 1, 2}) {
        EXPECT_THAT(await(fmt::format(R"({{"epoch": {}}})", epoch)), HasSubstr("METRICS_UPDATE"));
    }
    send("TRAINING_SESSION", "STOP");
    await("/experiments/7/stopped/");
    EXPECT_EQ(all_containers(), "");
    // The container wrote this file and it is read here on the host, so both see the same system
    // folder.
    EXPECT_EQ(
        files::read(config::get_system_folder_path() /
                    "computer-vision/object-detection/algorithms/boxes/versions/default/training/shapes/first/images"),
        "a.png");

    // 6000 steps of a tenth of a second make ten minutes, so the training is still running long
    // after its only epoch is reported.
    start("TRAINING_SESSION", R"({
        "dataset": "shapes", "experiment": "second", "experiment_id": 8, "weights": "", "update_interval": 1,
        "download_parallel_files_count": 2, "hyperparameters": [{"key": "idle", "value": 6000}],
        "setup": [{"key": "epochs", "value": 1}, {"key": "batch_size", "value": 1}, {"key": "device", "value": "cpu"}]})");
    await(R"({"epoch": 0}, "experiment_id": 8)");
    // The layout that the container reads stays as it is until its training has ended, however long that takes.
    const auto formats = config::get_system_folder_path() / "computer-vision/object-detection/datasets/shapes/formats";
    const auto layout = formats / "yolo_darknet";
    const auto trained_on = test::read_files(layout);
    // Writes another format into the very folder that the running training reads, so it has to
    // wait.
    test::Child translation({test::program("orvex"), "dataset", "translate", "--input", formats / "orvex", "--output",
                             layout, "--format", "paddleocr"});
    // Comparing the files means something only once the translation is known to have reached the
    // folder and to be waiting.
    ASSERT_TRUE(test::eventually([&] {
        return translation.err().find("waiting for the training that reads " + layout.string()) != std::string::npos;
    })) << translation.err();
    EXPECT_EQ(test::read_files(layout), trained_on);
    // Ending the agent ends its training and removes the container. That releases the folder, and
    // the translation can then finish.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait().status, 0);
    EXPECT_EQ(all_containers(), "");
    EXPECT_EQ(translation.wait().status, 0) << translation.err();
    EXPECT_TRUE(std::filesystem::exists(layout / "dictionary.txt"));
}

TEST_F(ContainerMode, ReportsAContainerThatEndsAndRemovesOneThatIsStillStarting) {
    ASSERT_NO_FATAL_FAILURE(connect());
    // This container prints a line and fails before it serves anything. Its output has to reach
    // the platform as part of the error.
    import_image("orvex/boxes", {"/bin/sh"}, {"CMD echo no module named torch; exit 1"});
    start_inference();
    EXPECT_THAT(await("ended before its server answered"), HasSubstr("no module named torch"));
    EXPECT_EQ(all_containers(), "");
    // The error is still among the received messages and would end the next wait, so it has to be
    // forgotten first. STOP is answered even though the container is already gone.
    platform->forget_received();
    send("INFERENCE_SESSION", "STOP");
    await("SESSION_ENDED");

    // This one stays up but never answers, which holds the session in its starting phase.
    import_image("orvex/boxes", {"/bin/sh", "/bin/sleep"}, {"CMD trap exit TERM; /bin/sleep 600 & wait"});
    start_inference();
    // The signal must not come before the container exists, or there would be nothing to remove.
    ASSERT_TRUE(test::eventually([] { return !all_containers().empty(); }));
    agent->signal(SIGINT);
    EXPECT_EQ(agent->wait().status, 0);
    EXPECT_EQ(all_containers(), "");
}

}  // namespace
}  // namespace orvex
