/*
 * Checks video detection from the client's side, both as a stream of frames and as a job that
 * writes a file, along with the drawing and the video classes beneath. The scripted algorithm
 * reports a fingerprint of each frame it sees, so a detection can be matched with the frame it
 * came with. Tests steer the worker through the fixture: `hold` stops it at a chosen call, `held`
 * tells that it has got there, and `gate` lets it go on. The fixture's destructor closes the gate,
 * so a test may end with the worker still held.
 */
#include <csignal>
#include <future>

#include <opencv2/core.hpp>
#include <sys/resource.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/io/codecs.hpp"
#include "orvex/io/files.hpp"

#include "fixture.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;
using test::SAMPLES;
using test::scratch;
using test::throws;
using test::TREE_FRAMES;
using testing::HasSubstr;
using testing::StartsWith;

using FrameStreams = test::ContainerTest;
using FileJobs = test::ContainerTest;

const std::string LOST = "the connection to the algorithm container was lost.";

/// Takes the rest of the stream, and checks that each frame came with its own detections.
std::vector<double> drain(const FrameStream& next) {
    // Fingerprints are returned in order of arrival, so comparing them with the source's shows a
    // frame that was lost, repeated or out of place.
    std::vector<double> frames;
    while (const auto item = next()) {
        frames.push_back(test::fingerprint(item->frame));
        EXPECT_EQ(item->detections.at(0).at("fingerprint"), frames.back()) << "frame " << frames.size();
    }
    return frames;
}

/// The mean difference of two images, inside the scripted algorithm's box or far from it.
double difference(const cv::Mat& a, const cv::Mat& b, bool inside) {
    // Both areas are 60 by 60 pixels and begin at row 60, one at column 60 and the other at column
    // 200. Dividing by the area and by 3 gives the mean for one channel of one pixel.
    const cv::Rect area(inside ? 60 : 200, 60, 60, 60);
    return cv::norm(a(area), b(area), cv::NORM_L1) / area.area() / 3;
}

std::size_t count_frames(const std::filesystem::path& video) {
    return test::fingerprints(video).size();
}

/// Copies the frames of `source`, and then its last one `more` times.
void write_longer_copy(const std::filesystem::path& source, const std::filesystem::path& copy, int more) {
    VideoReader reader(source);
    const auto output = codecs::get().create_video(copy, reader.frames_per_second(), reader.frame_size());
    // Declared outside the loop because the last frame is needed after it. With 12 more, the 68
    // frames of tree.avi become 80.
    cv::Mat frame;
    while (reader.has_frame()) {
        frame = reader.read();
        output->write(frame);
    }
    for (int count = 0; count < more; ++count) {
        output->write(frame);
    }
}

TEST(Drawing, PassesOverWhatIsNoBoxAndClipsTheRest) {
    const cv::Mat blank = cv::Mat::zeros(100, 100, CV_8UC3);
    auto image = blank.clone();
    // In turn: no object, no fields, a coordinate that is text, one that is NaN, a negative width,
    // and a box wholly to the right of the image, which is 100 pixels wide.
    draw_detections(image, json::parse(R"([7, {}, {"x": "1", "y": 1, "width": 9, "height": 9},
        {"x": NaN, "y": 1, "width": 9, "height": 9}, {"x": 20, "y": 20, "width": -9, "height": 9},
        {"x": 500, "y": 1, "width": 9, "height": 9}])"));
    // A box that isn't inside an array draws nothing either.
    draw_detections(image, {{"x", 1}, {"y", 1}, {"width", 9}, {"height", 9}});
    EXPECT_EQ(cv::norm(image, blank), 0);

    // Clipped to the image, this box covers every column and the rows down to -5 + 55 = 50. So the
    // pixel in row 40 is painted and the one in row 60 is not.
    draw_detections(image, json::parse(R"([{"class": 3, "x": -1e30, "y": -5, "width": Infinity, "height": 55}])"), 1);
    EXPECT_NE(image.at<cv::Vec3b>(40, 90), cv::Vec3b());
    EXPECT_EQ(image.at<cv::Vec3b>(60, 90), cv::Vec3b());
}

TEST(Video, CountsTheFramesThatDecodeAndReportsAFullDisk) {
    test::set_variable("ORVEX_MEDIA_FOLDER", SAMPLES);
    Video video("tree.avi");
    EXPECT_EQ(video.frames_count(), TREE_FRAMES);

    rlimit usual{};
    ::getrlimit(RLIMIT_FSIZE, &usual);
    // Only the soft limit is lowered: an unprivileged process couldn't raise the hard one again.
    const rlimit small{.rlim_cur = 100'000, .rlim_max = usual.rlim_max};
    // By default SIGXFSZ would kill the process. Ignored, it leaves the write to fail with an
    // error, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    const ScopeExit restore([&] { ::setrlimit(RLIMIT_FSIZE, &usual); });
    video.start(scratch() / "out.avi");
    for (int frame = 0; frame < TREE_FRAMES; ++frame) {
        video.draw(Json::array());
    }
    // The failed writes must come to light here at the latest, or a truncated video would pass for
    // a whole one.
    EXPECT_THROW(video.close(), VideoError);
}

TEST_F(FrameStreams, LoseAndRepeatNoFrameAcrossPauses) {
    place();
    loop::set_clock_speed(20);
    // The delay keeps the worker from getting through the video before it can be paused.
    deployed.set_hook([](const std::string&) { std::this_thread::sleep_for(75ms); });
    const auto next = algorithm.detect(Video("tree.avi"), {.max_buffer_size = 3});
    const auto expected = test::fingerprints(SAMPLES / "tree.avi");

    // Twice the consumer waits until the worker stands still, and then takes more than there is.
    std::vector<double> frames;
    for (int round = 0; round < 2; ++round) {
        int made = 0;
        // The worker counts as paused when it has gone beyond the buffer of 3 and makes nothing
        // for 300 ms, in which it could otherwise manage about four detections of 75 ms.
        ASSERT_TRUE(test::eventually([&] {
            made = deployed.detections();
            std::this_thread::sleep_for(300ms);
            return std::cmp_greater(made, frames.size() + 3) && deployed.detections() == made;
        }));
        ASSERT_LT(made, expected.size()) << "the worker was never paused";
        // This takes one frame more than were made. If the worker stopped after 10, the eleventh
        // can come only once it has resumed.
        while (std::cmp_less_equal(frames.size(), made)) {
            frames.push_back(next().value().detections.at(0).at("fingerprint"));
        }
    }
    deployed.set_hook({});
    std::ranges::copy(drain(next), std::back_inserter(frames));
    EXPECT_EQ(frames, expected);
    EXPECT_FALSE(next());
    EXPECT_THAT(log.lines(), testing::ElementsAre(testing::_, testing::_, testing::_, testing::_,
                                                  "info: boxes started detecting tree.avi",
                                                  "info: boxes finished detecting tree.avi"));
}

TEST_F(FrameStreams, OneThatIsDroppedLeavesNothingInTheNext) {
    place();
    // The first frame goes through and the second is held, so the stream is dropped while a
    // detection is still under way.
    hold("detect", 1);
    {
        // The stream is a temporary and ends with this statement, after its first frame.
        const auto drawn = algorithm.detect(Video("vtest.avi"), {.draw_detections = true, .alpha = 0.5})().value();
        const auto plain = VideoReader(SAMPLES / "vtest.avi").read();
        EXPECT_GT(difference(drawn.frame, plain, true), 10);
        EXPECT_EQ(difference(drawn.frame, plain, false), 0);
    }
    // The earlier video's second frame is reported while the next job waits for its own.
    const auto release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        gate.close();
    });
    EXPECT_EQ(drain(algorithm.detect(Video(".\\tree.avi"))), test::fingerprints(SAMPLES / "tree.avi"));
}

TEST_F(FrameStreams, EndWithTheWorkersErrorOrTheLossOfTheConnection) {
    EXPECT_THAT([&] { algorithm.detect(Video("tree.avi")); }, throws<DetectionError>(StartsWith("you have to send")));
    place();
    // Two detections succeed before the failure, and both must reach the consumer before the error
    // does.
    deployed.fail("detect", "blind", 2);
    auto next = algorithm.detect(Video("tree.avi"));
    EXPECT_TRUE(next() && next());
    EXPECT_THAT(next, throws<DetectionError>("blind"));
    EXPECT_EQ(last_line(), "error: blind");

    // With the very first detection held, only the loss of the connection can end the stream.
    hold("detect");
    next = algorithm.detect(Video("tree.avi"));
    container.server.reset();
    EXPECT_THAT(next, throws<DetectionError>(LOST));
}

TEST_F(FrameStreams, FailOnceTheContainersCopyOfTheVideoHasRunOut) {
    place();
    test::set_variable("ORVEX_MEDIA_FOLDER", scratch());
    // The client now reads 80 frames, while the container's copy still has 68.
    write_longer_copy(SAMPLES / "tree.avi", scratch() / "tree.avi", 12);
    const auto next = algorithm.detect(Video("tree.avi"));
    for (int frame = 0; frame < TREE_FRAMES; ++frame) {
        ASSERT_TRUE(next()) << "frame " << frame;
    }
    const std::string shortfall = "detections came for 68 frames, but tree.avi has 80.";
    EXPECT_THAT(next, throws<DetectionError>(shortfall));
    // Asking again repeats the error instead of reporting a normal end, but it is logged just
    // once.
    EXPECT_THAT(next, throws<DetectionError>(shortfall));
    EXPECT_EQ(std::ranges::count(log.lines(), "error: " + shortfall), 1);
}

TEST_F(FileJobs, DrawEveryFrame) {
    place();
    const std::string output = scratch() / "out.avi";
    algorithm.detect(Video("tree.avi"), output, {.show_progress = true, .alpha = 0.5});
    EXPECT_THAT(log.lines(), testing::Contains("info: boxes started detecting tree.avi and saving it to " + output));
    EXPECT_EQ(last_line(), "info: boxes finished detecting tree.avi");

    ASSERT_EQ(count_frames(output), TREE_FRAMES);
    VideoReader written(output);
    for (VideoReader source(SAMPLES / "tree.avi"); source.has_frame();) {
        const auto drawn = written.read();
        const auto plain = source.read();
        // Encoding may change pixels anywhere, so the box is recognised by its area differing more
        // than twice as much as one far from it.
        EXPECT_GT(difference(drawn, plain, true), 2 * difference(drawn, plain, false));
    }
}

TEST_F(FileJobs, RefuseAnOutputThatCannotBeWritten) {
    place();
    // The extension is matched with its case, and only the last one counts.
    for (const auto* name : {"clip.AVI", "clip.avi.mp4"}) {
        EXPECT_THAT([&] { algorithm.detect(Video("tree.avi"), name); },
                    throws<BadVideoFilename>("the video output file name must have a .avi extension."));
    }
    EXPECT_THROW(algorithm.detect(Video("tree.avi"), scratch() / "missing/out.avi"), VideoError);

    test::set_variable("ORVEX_MEDIA_FOLDER", scratch());
    files::copy(SAMPLES / "tree.avi", scratch() / "tree.avi");
    EXPECT_THAT([&] { algorithm.detect(Video("tree.avi"), scratch() / "tree.avi"); },
                throws<VideoError>(HasSubstr("overwrite")));
    // Each refusal came before the worker was asked for a single frame.
    EXPECT_EQ(deployed.detections(), 0);
}

TEST_F(FileJobs, FailAfterKeepingWhatWasWritten) {
    place();
    const auto output = scratch() / "out.avi";
    deployed.fail("detect", "blind", 5);
    EXPECT_THAT([&] { algorithm.detect(Video("tree.avi"), output); }, throws<DetectionError>("blind"));
    EXPECT_EQ(last_line(), "error: blind");
    // Unlike the detect program, which leaves the output as it was, the library keeps the frames
    // finished before the error.
    EXPECT_EQ(count_frames(output), 5);

    hold("detect", 5);
    // The future needs a name: a temporary one would wait for its task right here, before the job
    // that the task waits for had started.
    const auto cut = std::async(std::launch::async, [&] {
        held.take();
        container.server.reset();
    });
    EXPECT_THAT([&] { algorithm.detect(Video("tree.avi"), output); }, throws<DetectionError>(LOST));
}

TEST_F(FileJobs, AVideoThatEndsEarlyIsNoSuccess) {
    place();
    // Five detections pass and the sixth is held. Unloading happens meanwhile, then the sixth is
    // let go, which makes 6 frames out of 68.
    hold("detect", 5);
    const auto unloading = std::async(std::launch::async, [&] {
        held.take();
        algorithm.unload();
        gate.push(true);
    });
    EXPECT_THAT([&] { algorithm.detect(Video("tree.avi"), scratch() / "out.avi"); },
                throws<DetectionError>("detections came for 6 frames, but tree.avi has 68."));
}

TEST_F(FileJobs, AnInterruptEndsTheJobAndNothingElse) {
    place();
    hold("detect", 5);
    // Ignoring SIGINT gives the job a recognisable handler to put back, and keeps a signal outside
    // the job from killing the tests.
    const auto previous = std::signal(SIGINT, SIG_IGN);
    const auto user = std::async(std::launch::async, [&] {
        held.take();
        ::kill(::getpid(), SIGINT);
    });
    // The gate is still shut here, so the job returns without waiting for the sixth detection. An
    // interrupt counts as an ordinary end: nothing is thrown.
    algorithm.detect(Video("tree.avi"), scratch() / "out.avi");
    EXPECT_EQ(last_line(), "info: boxes finished detecting tree.avi");
    // std::signal returns the handler it replaces, which shows that the job restored the earlier
    // one.
    EXPECT_EQ(std::signal(SIGINT, previous), SIG_IGN);
    // The job has used up the interrupt, so no later job is ended by it.
    EXPECT_FALSE(interrupt::take());
}

}  // namespace
}  // namespace orvex
