/*
 * Drives a Worker directly, without Redis or HTTP, around a scripted algorithm that records its
 * calls and can be told to fail or run a hook. Plain operations return their result or an error
 * object, while the video tasks and training report through events, which the fixture turns into
 * strings. Paced videos run on threads of their own, so the event list is guarded by a mutex.
 * Placement follows a fixed order of loading weights and then moving to the cpu or gpu, and tests
 * that detect successfully go through it first.
 */
#include "orvex/worker/tasks.hpp"

#include <future>

#include "support/algorithm_container.hpp"

namespace orvex::tasks {
namespace {

using namespace std::chrono_literals;
using test::SAMPLES;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

const Json OK = {{"status", "ok"}};
const std::string NOT_PLACED = "you have to send the algorithm to the cpu or gpu before calling detect().";

Json error(const std::string& message) {
    return {{"error", message}};
}

class WorkerTest : public testing::Test {
protected:
    WorkerTest() { worker.deploy(algorithm); }
    // Runs before the members are destroyed. A future from std::async blocks in its destructor
    // until its thread ends, and a paced video stays open after its last frame, so without stop()
    // the teardown would hang.
    ~WorkerTest() override { worker.stop(); }

    // Brings the worker to the state detection needs. The ASSERT macros return from this helper
    // alone, not from the test that called it.
    void place() {
        ASSERT_EQ(worker.load_weights("", "cpu"), OK);
        ASSERT_EQ(worker.to_cpu(), OK);
    }

    void start_paced(const std::string& path) {
        // The async policy is needed to get a real thread: a deferred one would not run until
        // waited for, and wait_for would never report ready. The path is copied because the thread
        // outlives this call.
        paced_.push_back(std::async(std::launch::async, [this, path] { worker.start_video_detection_task(path); }));
    }

    // A wait of zero only polls, so this never blocks on a video that is still open.
    bool paced_has_ended(std::size_t index) { return paced_.at(index).wait_for(0s) == std::future_status::ready; }

    /// Each as its name and its text, or as the fingerprint of its frame.
    std::vector<std::string> events() {
        const std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::string> take_events() {
        const std::lock_guard lock(mutex_);
        // Empties the list in the same locked step, so no event is lost or seen twice between
        // reading and clearing.
        return std::exchange(events_, {});
    }

    // Builds the strings that keep() records for the first frames of the sample, dumping the
    // fingerprints the same way. If the file gave fewer frames than the count, resize would pad
    // with empty strings and the comparison would fail.
    static std::vector<std::string> tree_frames(std::size_t count = test::TREE_FRAMES) {
        std::vector<std::string> frames;
        for (const double fingerprint : test::fingerprints(SAMPLES / "tree.avi")) {
            frames.push_back(json::dump(fingerprint));
        }
        frames.resize(count);
        return frames;
    }

    static std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }

    std::shared_ptr<test::ScriptedAlgorithm> algorithm = std::make_shared<test::ScriptedAlgorithm>();
    Worker worker{[this](const messages::SocketEvent& event) { keep(event); }, SAMPLES};

private:
    // Called on whichever thread the worker emits from. A detection is recorded as the fingerprint
    // of its first entry; others become, for example, "error_ocurred: blind", or the bare name
    // such as "video_ended" when there is no payload.
    void keep(const messages::SocketEvent& event) {
        const std::lock_guard lock(mutex_);
        if (event.name == "detected") {
            events_.push_back(json::dump(event.payload->at(0).at("fingerprint")));
        } else {
            events_.push_back(event.payload ? event.name + ": " + json::to_text(*event.payload) : event.name);
        }
    }

    // This and the members below are destroyed before the worker, in reverse order: first the
    // futures, which wait for their threads, then the list and the mutex those threads use.
    std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::future<void>> paced_;
};

TEST_F(WorkerTest, WeightsAndPlacementGoInOrder) {
    const auto not_loaded = error("you have to load the algorithm before unloading it.");
    EXPECT_EQ(worker.to_cpu(), error("you have to load weights before sending the algorithm to the cpu."));
    EXPECT_EQ(worker.to_gpu(), error("you have to load weights before sending the algorithm to the gpu."));
    EXPECT_EQ(worker.unload(), not_loaded);

    EXPECT_EQ(worker.load_weights("coco", "cuda"), OK);
    EXPECT_EQ(worker.load_weights("coco", "cuda"),
              error("you have to unload the algorithm before loading weights to it again."));
    // Weights alone aren't enough: unload is refused with the same message as before loading until
    // the algorithm has been placed.
    EXPECT_EQ(worker.unload(), not_loaded);
    EXPECT_EQ(worker.detect("home.jpg"), error(NOT_PLACED));

    EXPECT_EQ(worker.to_gpu(), OK);
    EXPECT_EQ(worker.to_cpu(), error("you have to unload the algorithm before sending it to cpu."));
    EXPECT_EQ(worker.to_gpu(), error("you have to unload the algorithm before sending it to gpu."));
    EXPECT_EQ(worker.unload(), OK);
    EXPECT_EQ(worker.load_weights("", "cpu"), OK);
    // Only the accepted steps show up here, so each refusal was decided by the worker without
    // calling the algorithm.
    EXPECT_EQ(algorithm->calls(), json::parse(R"([["load_weights", "coco", "cuda"], ["to_gpu"], ["unload"],
                                                  ["load_weights", "", "cpu"]])"));
}

TEST_F(WorkerTest, AFailureOfTheAlgorithmLeavesTheStateAsItWas) {
    algorithm->fail("load_weights", "");
    EXPECT_EQ(worker.load_weights("", "cpu"), error(""));
    algorithm->fail("to_cpu", "no room \xff");
    // Succeeds because the failed load left the worker unloaded and a scripted failure is used up
    // by one call. The failure set just above waits for to_cpu.
    EXPECT_EQ(worker.load_weights("", "cpu"), OK);
    EXPECT_EQ(worker.to_cpu(), error("no room \uFFFD"));
    // The failed move kept the weights loaded and the algorithm unplaced, so the other device can
    // still be chosen. A half-done move would be refused here.
    EXPECT_EQ(worker.to_gpu(), OK);

    // The hook throws for any operation it sees. unload turns that into its own error, whereas set
    // lets the interrupt through.
    algorithm->set_hook([](const std::string&) { throw KeyboardInterrupt{}; });
    EXPECT_EQ(worker.unload(), error("couldn't unload algorithm."));
    EXPECT_THROW(worker.set(Json::object()), KeyboardInterrupt);
    algorithm->fail("detect", "blind");
    // Getting "blind" and not the placement error shows that the failed unload left the algorithm
    // placed.
    EXPECT_EQ(worker.detect("home.jpg"), error("blind"));

    worker.deploy(std::make_shared<test::ScriptedAlgorithm>());
    // The new algorithm never loaded weights or moved, so placement belongs to the worker and
    // survives a deploy.
    EXPECT_TRUE(worker.detect("home.jpg").is_array());
    EXPECT_EQ(Worker({}, SAMPLES).set_version_task("1"), error("no algorithm has been deployed."));
}

TEST_F(WorkerTest, OnlyFilesInsideTheInputsFolderAreRead) {
    worker.detect_video_task("tree.avi");
    worker.start_video_detection_task("tree.avi");
    EXPECT_THAT(take_events(), ElementsAre("error_ocurred: " + NOT_PLACED, "error_ocurred: " + NOT_PLACED));

    place();
    // A leading slash is taken as relative to the inputs folder, and ".." is accepted as long as
    // the path stays inside.
    for (const std::string path : {"home.jpg", "/home.jpg", "dnn/../home.jpg"}) {
        EXPECT_TRUE(worker.detect(path).is_array()) << path;
    }
    // Images get one answer for every cause, so an existing file that isn't an image reads as not
    // found, just like a path that leaves the folder. The video tasks below do tell the two apart.
    for (const std::string path : {"", "missing.jpg", "H1to3p.xml", "../data/home.jpg", "//../data/home.jpg"}) {
        EXPECT_EQ(worker.detect(path), error("file " + path + " not found. It was looked for in " + SAMPLES.string() +
                                             "/ (ORVEX_INPUTS_FOLDER)"));
    }
    for (const auto& [path, verdict] : {std::pair{"missing.avi", "not found."},
                                        {"../data/tree.avi", "not found."},
                                        {"H1to3p.xml", "is not a video."}}) {
        const auto refusal = "error_ocurred: file " + (SAMPLES / path).string() + " " + verdict;
        worker.detect_video_task(path);
        worker.start_video_detection_task(path);
        // The paced start reports nothing but the refusal, so "video_loaded" isn't sent before the
        // file has been opened.
        EXPECT_THAT(take_events(), ElementsAre(refusal, refusal));
    }
}

TEST_F(WorkerTest, OnlyATrainingThatReturnsIsFinished) {
    EXPECT_EQ(worker.train_task({.kwargs = {{"epochs", 1}}}), OK);
    EXPECT_THAT(take_events(), ElementsAre(R"(new_metrics: {"epoch": 0})", "finished_training"));
    algorithm->fail("train", "diverged");
    // Unlike the operations that return an error object, training lets the failure escape to its
    // caller, and "finished_training" isn't sent.
    EXPECT_THAT([&] { worker.train_task({}); }, test::throws<Error>("diverged"));
    EXPECT_THAT(events(), IsEmpty());
}

TEST_F(WorkerTest, AWholeVideoEndsWithItsLastFrameAFailureOrAnUnload) {
    place();
    worker.detect_video_task("tree.avi");
    EXPECT_THAT(take_events(), ElementsAreArray(joined(tree_frames(), {"video_ended"})));

    // The 2 lets two detections pass before the failure, hence two frames and then the error, with
    // no "video_ended" after it.
    algorithm->fail("detect", "blind", 2);
    worker.detect_video_task("tree.avi");
    EXPECT_THAT(take_events(), ElementsAreArray(joined(tree_frames(2), {"error_ocurred: blind"})));
    algorithm->fail("detect", "blind", 2);
    // Called on the test's own thread, which works only because the failure ends the paced task.
    worker.start_video_detection_task("tree.avi");
    EXPECT_THAT(take_events(),
                ElementsAreArray(joined(joined({"video_loaded"}, tree_frames(2)), {"error_ocurred: blind"})));

    algorithm->set_hook([&](const std::string& operation) {
        if (operation == "detect") {
            // Unloads from inside a detection, on the same thread, so the worker must not hold a
            // plain lock across the algorithm's call. The frame under way is still reported, then
            // the video ends normally without an error.
            worker.unload();
        }
    });
    worker.detect_video_task("tree.avi");
    EXPECT_THAT(take_events(), ElementsAreArray(joined(tree_frames(1), {"video_ended"})));
}

TEST_F(WorkerTest, APacedVideoPausesResumesAndGivesWayToALaterStart) {
    place();
    algorithm->set_hook([&](const std::string&) {
        // The count is 9 while the tenth detection is running. That frame is still delivered, so
        // the pause leaves "video_loaded" and ten frames, 11 events in all.
        if (algorithm->detections() == 9) {
            worker.pause_video_detection_task();
        }
    });
    // A pause before any video is running must not carry over to the next start, or the 11 events
    // would never come.
    worker.pause_video_detection_task();
    start_paced("tree.avi");
    ASSERT_TRUE(test::eventually([&] { return events().size() == 11; }));
    // Gives a video that ignored the pause time to detect more frames before the count is checked.
    loop::pause(50ms);
    EXPECT_EQ(algorithm->detections(), 10);

    const auto whole = joined(joined({"video_loaded"}, tree_frames()), {"video_exhausted"});
    worker.resume_video_detection_task();
    ASSERT_TRUE(test::eventually([&] { return events().size() == whole.size(); }));
    // After its last frame a paced video is exhausted but not over; its task keeps running until a
    // later start replaces it.
    EXPECT_FALSE(paced_has_ended(0));

    start_paced("tree.avi");
    ASSERT_TRUE(test::eventually([&] { return events().size() == 2 * whole.size() && paced_has_ended(0); }));
    // The replaced video adds no event of its own as it ends, and the new one plays from the first
    // frame, so the record is exactly two full runs.
    EXPECT_THAT(events(), ElementsAreArray(joined(whole, whole)));
}

}  // namespace
}  // namespace orvex::tasks
