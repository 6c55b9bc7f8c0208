/*
 * Runs small Python algorithms through the client, to check what crosses between C++ and Python
 * and how a training ends. Most tests write a Python class into the code folder, let the client
 * load it and call it through RawCodeAlgorithm. The Python side leaves traces in a notes file,
 * whose order shows which of its methods ran and when. Trainings run on a second thread or on the
 * main one, and are stopped by unload or by an interrupt. The last test drives an OCRLogger alone.
 */
#include <future>

#include <opencv2/core/mat.hpp>

#include "orvex/base/settings.hpp"
#include "orvex/client/client.hpp"
#include "orvex/client/loggers.hpp"
#include "orvex/client/python_algorithm.hpp"
#include "orvex/data/algorithms.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/runtime/python.hpp"

#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using test::throws;

const ExperimentIdentity IDENTITY{.token = "secret", .project_id = 12, .key = "k", .experiment_id = 7};

/// Each test adds the methods that it is about. `note` appends to a file beside the code.
constexpr auto COMMON_CODE = R"(
import os, time
NOTES = os.path.join(os.path.dirname(__file__), "notes")
def note(text):
    with open(NOTES, "a") as file:
        file.write(text + ";")
class Algorithm:
    def __init__(self, api): self.api = api
    def set_logger(self, logger): self.logger = logger
    def set_version(self, version): self.version = version
    def to_cpu(self): pass
    def unload(self): note("unload")
)";

fs::path code_path(const std::string& name) {
    return ComputerVisionAPI(name, "object-detection").get_code_path();
}

std::string notes(const std::string& name = "probe") {
    return files::read(code_path(name) / "notes");
}

// Polls, since the note is written by Python code running on a different thread from the caller's.
[[nodiscard]] bool noted(const std::string& text, const std::string& name = "probe") {
    return test::eventually([&] { return notes(name).find(text) != std::string::npos; });
}

void install(const std::string& methods, const std::string& name = "probe") {
    // COMMON_CODE ends inside the class, so methods must be indented by four spaces to join it; a
    // line without indent ends the class and runs when the module is loaded.
    test::write_file(code_path(name) / "algorithm.py", COMMON_CODE + methods);
    test::write_file(code_path(name) / "notes", "");
    // get asks for version v2, which has to exist as a folder: v3, for which none is made, is
    // refused below.
    fs::create_directories(ComputerVisionAPI(name, "object-detection", "v2").version_path());
    algorithms::save(name, "computer-vision", "object-detection", "yolo_darknet");
}

class Algorithms : public Test {
protected:
    std::shared_ptr<RawCodeAlgorithm> get(const std::string& name = "probe") {
        return std::dynamic_pointer_cast<RawCodeAlgorithm>(client.get(name, "v2"));
    }

    std::shared_ptr<RawCodeAlgorithm> load(const std::string& methods, const std::string& name = "probe") {
        install(methods, name);
        auto algorithm = get(name);
        algorithm->set_logger(logger);
        return algorithm;
    }

    static std::future<void> train_on_thread(const std::shared_ptr<RawCodeAlgorithm>& algorithm) {
        return std::async(std::launch::async, [algorithm] { algorithm->train({}); });
    }

    Client client{{.remote = true}};
    std::shared_ptr<TrainingLogger> logger = std::make_shared<ObjectDetectionLogger>(IDENTITY, true);
    cv::Mat image = cv::Mat::zeros(4, 6, CV_8UC3);
};

TEST_F(Algorithms, ValuesCrossInBothDirections) {
    const auto algorithm = load(R"(
    def train(self, dataset, experiment, hyperparameters, weights, kwargs):
        logger = self.logger
        logger.log_metrics({"given": [dataset, experiment, hyperparameters, weights, kwargs, self.version],
                            "logger": [logger.token, logger.project_id, logger.experiment_id, logger.upload_tfjs],
                            "paths": [self.api.get_training_path(dataset), self.api.get_code_path()]})
    def detect(self, image):
        image[1, 2] = (1, 2, 3)
        return [{"shape": image.shape, "sum": image.sum(), "pixel": image[1, 2], "mean": image[1, 2].mean()}]
)");
    algorithm->train({.dataset = "día", .experiment = nullptr, .hyperparameters = {{"rate", 0.5}}});
    const auto record = logger->take_buffer().at(0);
    EXPECT_EQ(record["given"], json::parse(R"(["día", null, {"rate": 0.5}, "", {}, "v2"])"));
    EXPECT_EQ(record["logger"], json::parse(R"(["secret", 12, 7, true])"));
    EXPECT_EQ(record["paths"][0], (code_path("probe").parent_path() / "versions/v2/training/día").string());
    EXPECT_EQ(record["paths"][1], code_path("probe").string());

    // The view starts at row 1, column 1, so the Python pixel [1, 2] is row 2, column 3 of the
    // whole image. Its rows are not adjacent in memory, so the row stride must cross over too for
    // the write to land there. The other pixels are zero, hence the sum 1 + 2 + 3 = 6 and the mean
    // 6 / 3 = 2.0.
    EXPECT_EQ(algorithm->detect(image(cv::Rect(1, 1, 4, 3))),
              json::parse(R"([{"shape": [3, 4, 3], "sum": 6, "pixel": [1, 2, 3], "mean": 2.0}])"));
    EXPECT_EQ(image.at<cv::Vec3b>(2, 3), cv::Vec3b(1, 2, 3)) << "the pixels are shared";
    EXPECT_THAT([&] { algorithm->detect(cv::Mat::zeros(4, 6, CV_8UC1)); }, throws<BadAlgorithmInput>());
}

TEST_F(Algorithms, FailuresArriveWithTheirOwnText) {
    const auto algorithm = load(R"(
    def set(self, config): exec(config["do"])
)");
    // The snippets run inside set, so the failures come from a plain raise, from an exit, from the
    // API and from the logger; all must reach C++ as a PythonError with that text.
    for (const auto& [code, text] : std::vector<std::pair<std::string, std::string>>{
             {"raise RuntimeError('CUDA out of memory')", "CUDA out of memory"},
             {"raise SystemExit('giving up')", "giving up"},
             {"self.api.get_weights_path('a:b')", "no weights with tag a:b found for probe"},
             {"self.logger.log_metrics({'a': {1}})", "a value of type set has no JSON form"},
         }) {
        const Json config{{"do", code}};
        EXPECT_THAT([&] { algorithm->set(config); }, throws<python::PythonError>(text));
    }
    // Raised off the main thread, a KeyboardInterrupt arrives as a PythonError; an interrupt
    // requested during a training on the main thread surfaces as the C++ KeyboardInterrupt, as a
    // later test shows.
    auto elsewhere = std::async(std::launch::async, [&] { algorithm->set({{"do", "raise KeyboardInterrupt"}}); });
    EXPECT_THAT([&] { elsewhere.get(); }, throws<python::PythonError>());

    EXPECT_THAT([&] { client.get("absent"); }, throws<AlgorithmDoesNotExist>());
    EXPECT_THAT([&] { client.get("probe", "v3"); }, throws<AlgorithmVersionNotFound>());
    install("raise ImportError('no torch')", "broken");
    EXPECT_THAT([&] { get("broken"); }, throws<python::PythonError>("no torch"));
}

TEST_F(Algorithms, ReleasingTwiceIsHarmlessAndLeavesNothingBehind) {
    const auto path = settings::variable("PATH");
    const auto algorithm = load(R"(
    def __del__(self): note("freed")
)");
    algorithm->unload();
    algorithm->unload();
    algorithm->to_cpu();
    algorithm->unload();
    client.close();
    client.close();
    algorithm->unload();

    // Four calls of unload and two of close leave only two unload notes. The freed note comes
    // last: the Python object is gone, not just unloaded.
    EXPECT_EQ(notes(), "unload;unload;freed;");
    EXPECT_EQ(settings::variable("PATH"), path);
    EXPECT_THAT([&] { algorithm->to_cpu(); }, throws<Error>("the algorithm has been closed"));
    EXPECT_THAT([&] { algorithm->train({}); }, throws<TrainingStopped>());
}

TEST_F(Algorithms, EachHasItsOwnModulesWhileAStoppedTrainingStillRuns) {
    // The modules are imported inside the methods, at call time, so the right folder must be found
    // long after loading. Both algorithms have a helper and a parts.late, and each must see its
    // own.
    constexpr auto METHODS = R"(
    def detect(self, image):
        import helper, parts.late
        return [helper.NAME, parts.late.NAME]
    def train(self, *_):
        import helper
        note("training")
        while not os.path.exists(NOTES + ".go"):
            time.sleep(0.001)
        note(helper.NAME)
)";
    for (const std::string name : {"first", "second"}) {
        test::write_file(code_path(name) / "helper.py", "NAME = '" + name + "'");
        test::write_file(code_path(name) / "parts/late.py", "NAME = '" + name + "'");
    }
    loop::set_clock_speed(0.01);  // The grace never runs out.
    const auto first = load(METHODS, "first");
    EXPECT_EQ(first->detect(image), Json::array({"first", "first"}));
    auto training = train_on_thread(first);
    EXPECT_TRUE(noted("training", "first"));
    // Both calls return although the training still waits for notes.go. Python's unload is put off
    // until the training has ended, as the order of the notes shows.
    first->unload();
    client.close();

    const auto second = load(METHODS, "second");
    EXPECT_EQ(second->detect(image), Json::array({"second", "second"}));
    test::write_file(code_path("first") / "notes.go", "");
    training.get();

    EXPECT_EQ(notes("first"), "training;first;unload;");
    // Asked again once the first is finished, because its late unload must not take away modules
    // that the second uses.
    EXPECT_EQ(second->detect(image), Json::array({"second", "second"}));
}

TEST_F(Algorithms, UnloadEndsATrainingAtItsNextRecordOrAfterAGrace) {
    // A step that logs gives unload a place to break in, and the slow clock keeps the grace from
    // ending first. A step that never logs can be ended only by the grace, which the fast clock
    // makes short.
    for (const auto& [step, clock_speed] : {std::pair{"self.logger.log_metrics({})", 0.01}, std::pair{"pass", 100.0}}) {
        loop::set_clock_speed(clock_speed);
        // The Python loop swallows Exception, so what ends it must lie outside that class; the
        // finally block still runs before unload.
        const auto algorithm = load(std::string(R"(
    def train(self, *_):
        try:
            note("training")
            while True:
                try: time.sleep(0.001); )") +
                                    step + R"(
                except Exception: pass
        finally:
            note("cleaned up")
)");
        auto training = train_on_thread(algorithm);
        EXPECT_TRUE(noted("training"));
        algorithm->unload();

        EXPECT_THAT([&] { training.get(); }, throws<TrainingStopped>());
        EXPECT_EQ(notes(), "training;cleaned up;unload;");
        EXPECT_NO_THROW(algorithm->to_cpu());
    }
}

TEST_F(Algorithms, AnInterruptEndsCodeOnTheMainThread) {
    logger = std::make_shared<OCRLogger>([](Json) -> Task<> { co_return; }, IDENTITY, Seconds(0));
    for (const std::string wait : {"pass", "time.sleep(1000)", "self.logger.log_metrics({})"}) {
        const auto algorithm = load(R"(
    def train(self, *_):
        try:
            note("training")
            while True: )" + wait + R"(
        except KeyboardInterrupt:
            pass
)");
        // Waits for the note, so that the request comes while the training is running and not
        // before it. The Python code swallows the exception, yet train must still throw.
        const std::jthread user([] {
            EXPECT_TRUE(noted("training"));
            interrupt::request();
        });
        EXPECT_THROW(algorithm->train({}), KeyboardInterrupt) << wait;
        EXPECT_FALSE(interrupt::take()) << "one interrupt was delivered twice";
        EXPECT_NO_THROW(algorithm->unload());
    }
}

TEST_F(Algorithms, AnOCRTrainingCanBeStoppedFromTheLoopThatItBlocks) {
    logger = std::make_shared<OCRLogger>([](Json) -> Task<> { co_return; }, IDENTITY, Seconds(1000));
    const auto algorithm = load(R"(
    def train(self, *_):
        while True: self.logger.log_metrics({})
)");
    // train holds the loop's thread, so this task can wake only if log_metrics gives the loop a
    // turn; it then unloads the algorithm while train is still running.
    loop::create_task([&]() -> Task<> {
        co_await loop::sleep(Seconds(0.05));
        algorithm->unload();
        client.close();
    });
    EXPECT_THAT([&] { algorithm->train({}); }, throws<TrainingStopped>());
    EXPECT_EQ(notes(), "unload;");
}

TEST(OCRLogger, PostsInBatchesAndKeepsWhatFailedToGo) {
    const test::LogCapture log;
    auto posted = Json::array();
    bool is_down = true;
    OCRLogger logger(
        [&](Json records) -> Task<> {
            // Only the first post fails: exchange returns true once and leaves false behind.
            if (std::exchange(is_down, false)) {
                throw Error("down");
            }
            posted.push_back(std::move(records));
            co_return;
        },
        IDENTITY, Seconds(1000));

    logger.log_metrics({{"epoch", 1}, {"summary", "for the console"}});
    logger.log_metrics({{"epoch", 2}});
    EXPECT_THAT(posted, IsEmpty());
    logger.close();
    logger.log_metrics({{"epoch", 3}});
    logger.close();

    // What failed to go is kept and arrives in one batch, without the summary; epoch 3, logged
    // after close, is not sent.
    EXPECT_EQ(posted, json::parse(R"([[{"epoch": 1}, {"epoch": 2}]])"));
    EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("down")));
}

}  // namespace
}  // namespace orvex
