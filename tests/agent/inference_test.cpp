/*
 * Checks inference sessions from the platform's side: a test sends commands, and compares the
 * answers, the posted statuses and the calls of the `probe` algorithm with what it expects. Inside
 * `serve` the machine runs while the test talks to it; the two tests at the end start the real
 * program instead. `heard` waits for a line and gives back what came up to it since the last look,
 * so the order of these calls matters. Faults injected into the platform, and held or failing
 * algorithm calls, stop a session at a chosen point.
 */
#include <csignal>

#include "orvex/agent/machine_client.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/transport/farewell.hpp"

#include "session_fixture.hpp"
#include "support/child.hpp"

namespace orvex::machines {
namespace {

using namespace testing;
using namespace std::string_literals;

const std::string STATUS_POSTS = "/inference/sessions/k/status/set/";
const std::string NOT_STARTED =
    "ERROR no session is running currently. Please start one before sending other commands.";

class Inference : public SessionTest {
protected:
    // Both pictures are as wide as their names say, and the detections give the width: {"width":
    // 10} proves that 10.png was looked at, not 20.png.
    Inference() : SessionTest("INFERENCE_SESSION") {
        write_image("images/10.png", 10);
        write_image("images/20.png", 20);
    }

    static Json on(const std::string& device) {
        return {{"algorithm", {{"path_name", "probe"}, {"version_path_name", "default"}}},
                {"weights", ""},
                {"device", device}};
    }

    void become_ready() {
        start(on("cpu"));
        heard("I_READY");
    }

    // The channel stands for the requester; a picture downloaded on one isn't used for a
    // DETECT_IMAGE from another.
    void download(const std::string& name, const std::string& channel = "web") {
        send("DOWNLOAD_IMAGE", {{"image_url", platform.file_url("images/" + name)}}, channel);
    }

    void expect_stop() {
        send("STOP");
        EXPECT_THAT(heard("I_ENDED"), ElementsAre("POST STOPPING", "POST OFF", "I_ENDED"));
        EXPECT_THAT(aftermath(), IsEmpty());
    }

    static Lines stored_images() {
        auto stored = test::list_files(config::get_system_folder_path());
        std::erase_if(stored, [](const auto& path) { return !path.starts_with("inputs/"); });
        return stored;
    }
};

TEST_F(Inference, ASessionFromStartToStop) {
    // The platform may take a post before a message that was sent ahead of it on the channel. So the RUNNING post is
    // held, and with it the machine's loop: what the machine sent before the post comes in meanwhile, and READY after.
    platform.inject({.path = STATUS_POSTS});
    // The fault before this one lets the first post, STARTING, go by, so the hold falls on the
    // second, RUNNING.
    platform.inject({.path = STATUS_POSTS, .hold = true});
    serve([&] {
        start(on("cpu"));
        auto loading = heard_all({"I_ALGORITHM_SENT_TO_CPU", "POST RUNNING"});
        EXPECT_EQ(std::erase(loading, "POST RUNNING"), 1U);
        EXPECT_THAT(loading,
                    ElementsAre("POST STARTING", "I_LOADING_ALGORITHM", "I_ALGORITHM_LOADED", "I_LOADING_WEIGHTS",
                                "I_WEIGHTS_LOADED", "I_SENDING_ALGORITHM_TO_CPU", "I_ALGORITHM_SENT_TO_CPU"));
        platform.clear_faults();
        EXPECT_THAT(heard("I_READY"), ElementsAre("I_READY"));
        download("10.png");
        EXPECT_THAT(heard("I_IMAGE_DOWNLOADED"), ElementsAre("I_QUEUED", "I_IMAGE_DOWNLOADED"));
        send("DETECT_IMAGE");
        EXPECT_THAT(heard("I_IMAGE_DETECTED"), ElementsAre("I_QUEUED", R"(I_IMAGE_DETECTED [{"width": 10}])"));
        expect_stop();
    });
    EXPECT_THAT(calls(), ElementsAre("load_weights cpu", "to_cpu", "detect", "unload"));
    EXPECT_THAT(log.lines(), IsSupersetOf({"info: loading  weights...", "info:  weights loaded successfully",
                                           "info: probe ready", "dated: disconnected"}));
}

TEST_F(Inference, TheDeviceDecidesWhereTheAlgorithmGoes) {
    serve([&] {
        start(on("gpu"));
        EXPECT_THAT(heard("I_READY"), IsSupersetOf({"I_SENDING_ALGORITHM_TO_GPU", "I_ALGORITHM_SENT_TO_GPU"}));
        expect_stop();
        // The device is matched by case: "gpu" loads the weights for cuda and then moves the
        // algorithm, while "GPU" loads them for the cpu and moves nothing.
        start(on("GPU"));
        EXPECT_THAT(heard("I_READY"), Not(Contains(HasSubstr("_TO_"))));
    });
    EXPECT_THAT(calls(), ElementsAre("load_weights cuda", "to_gpu", "unload", "load_weights cpu", "unload"));
    // No requester asked for this stop, so nothing stands after the @.
    EXPECT_THAT(heard("I_ENDED"), ElementsAre("POST STOPPING", "POST OFF", "I_ENDED @")) << "the interrupt's stop";
}

TEST_F(Inference, CommandsRunInOrderEachRequesterHasItsImageAndNoneIsLeftBehind) {
    serve([&] {
        become_ready();
        download("20.png", "a");
        download("10.png", "a");
        download("20.png", "b");
        send("UNKNOWN");
        send("DETECT_IMAGE", Json::object(), "b");
        send("DETECT_IMAGE", Json::object(), "a");
        download("10.png", "left");
        auto answers = heard("I_IMAGE_DOWNLOADED @left");
        // Seven commands were sent: four downloads, two detections and UNKNOWN, which is queued
        // like the rest but gets no further answer.
        EXPECT_EQ(std::erase_if(answers, [](const auto& line) { return line.starts_with("I_QUEUED"); }), 7U);
        // `a` downloaded 20.png and then 10.png, and its detection sees the later one; `b` still
        // has its own 20.png.
        EXPECT_THAT(answers, ElementsAre("I_IMAGE_DOWNLOADED @a", "I_IMAGE_DOWNLOADED @a", "I_IMAGE_DOWNLOADED @b",
                                         R"(I_IMAGE_DETECTED [{"width": 20}] @b)",
                                         R"(I_IMAGE_DETECTED [{"width": 10}] @a)", "I_IMAGE_DOWNLOADED @left"));
        // The one file left is the download for `left`, which was not detected; stopping removes
        // it too.
        EXPECT_THAT(stored_images(), SizeIs(1));
        expect_stop();
        EXPECT_THAT(stored_images(), IsEmpty());
    });
}

TEST_F(Inference, AFailedCommandIsAnsweredAndTheNextOneRuns) {
    serve([&] {
        become_ready();
        send("DETECT_IMAGE");
        EXPECT_THAT(heard("ERROR"), ElementsAre("I_QUEUED", HasSubstr("no image")));
        send("DOWNLOAD_IMAGE");
        EXPECT_THAT(heard("ERROR"), ElementsAre("I_QUEUED", HasSubstr("image_url")));
        download("missing.png");
        // A 404 is an answer from the platform, so the message mustn't blame the internet
        // connection.
        EXPECT_THAT(heard("ERROR").back(), AllOf(HasSubstr(platform.file_url("images/missing.png") + ": "),
                                                 HasSubstr("status 404"), Not(HasSubstr("internet"))));

        download("10.png");
        fail("detect", "dazzled");
        send("DETECT_IMAGE");
        EXPECT_THAT(heard("ERROR").back(), HasSubstr("dazzled"));
        release("detect");
        // No download comes in between: the failed detection has kept its picture for another try.
        send("DETECT_IMAGE");
        EXPECT_EQ(heard("I_IMAGE_DETECTED").back(), R"(I_IMAGE_DETECTED [{"width": 10}])");
    });
}

TEST_F(Inference, OneSessionAtATime) {
    // With this request held, the first start can't get to READY, so the commands below meet a
    // session that is still starting.
    platform.inject({.path = "/built/", .hold = true});
    serve([&] {
        send("DETECT_IMAGE");
        EXPECT_THAT(heard("ERROR"), ElementsAre(NOT_STARTED));

        start(on("cpu"));
        heard("POST STARTING");
        start(on("cpu"));
        start(on("cpu"), "another key");
        send("DETECT_IMAGE");
        // The same start again is answered with null, one under another key is refused, and a
        // detection is told that no session runs until this one is ready.
        EXPECT_THAT(heard("ERROR"), ElementsAre("null", "T_ANOTHER_SESSION_RUNNING", NOT_STARTED));

        platform.clear_faults();
        heard("I_READY");
        // 12.0 counts as the same project number, so this repeats the running session's start and
        // gets T_READY. Another device makes it another session.
        send("START", {{"args", on("cpu")}, {"project_id", 12.0}, {"key", "k"}});
        start(on("gpu"));
        EXPECT_THAT(heard("T_ANOTHER"), ElementsAre("T_READY", "T_ANOTHER_SESSION_RUNNING"));
        expect_stop();
    });
}

TEST_F(Inference, AStartThatMakesNoSessionLeavesTheMachineIdle) {
    serve([&] {
        send("START", {{"args", on("cpu")}, {"project_id", 12}});
        // ERROR as the one line also shows that no status was posted.
        EXPECT_THAT(heard("ERROR"), ElementsAre(HasSubstr("key")));
        subfield = "OCR";
        start(on("cpu"));
        EXPECT_THAT(heard("ERROR"), ElementsAre(AllOf(HasSubstr("OCR"), HasSubstr("INFERENCE_SESSION"))));
        EXPECT_THAT(aftermath(), IsEmpty());
    });
}

TEST_F(Inference, AFailedStartIsReportedAndCanBeStopped) {
    auto without_device = on("cpu");
    without_device.erase("device");
    auto unknown_algorithm = on("cpu");
    unknown_algorithm["algorithm"]["path_name"] = "unknown";
    fail("load_weights", "bad weights");
    // An unload that fails must not keep a session from ending: it is logged, and the stop goes on
    // to OFF.
    fail("unload", "stuck");

    serve([&] {
        start(without_device);
        EXPECT_THAT(heard("ERROR"), ElementsAre("POST STARTING", "POST ERROR", HasSubstr("device")));
        expect_stop();

        start(unknown_algorithm);
        EXPECT_THAT(heard("ERROR"), ElementsAre("POST STARTING", "POST ERROR", _));
        expect_stop();

        start(on("cpu"));
        auto failing = heard("ERROR");
        EXPECT_EQ(std::erase(failing, "POST ERROR"), 1U) << "answered before the notification went out";
        EXPECT_THAT(failing, ElementsAre(_, _, _, "I_LOADING_WEIGHTS", HasSubstr("bad weights")));
        expect_stop();
    });
    EXPECT_THAT(log.lines(), Contains(HasSubstr("stuck")));
}

TEST_F(Inference, AStopEndsTheStartInAnyPhase) {
    serve([&] {
        platform.inject({.path = "/built/", .hold = true});
        start(on("cpu"));
        heard("POST STARTING");
        await_request("/built/");
        expect_stop();
        platform.clear_faults();
        EXPECT_THAT(aftermath(), IsEmpty());
        // Stopped while that request was held, the session made no call to the algorithm, not even
        // unload.
        EXPECT_THAT(calls(), IsEmpty());

        // The loop is blocked while the weights load, so the STOP is heard during one of the sends after that.
        hold("load_weights");
        start(on("cpu"));
        await_call("load_weights cpu");
        send("STOP");
        loop::pause(Seconds(3));
        release("load_weights");
        // Read first, so that the next list covers what came after the stop: a late RUNNING there
        // would show an ended session as alive.
        heard("POST STOPPING");
        EXPECT_THAT(heard("I_ENDED"), Not(Contains("POST RUNNING")));
        EXPECT_THAT(aftermath(), IsEmpty());
        // The weights had been loaded by then, so this stop has to unload them.
        EXPECT_EQ(calls().back(), "unload");
    });
}

TEST_F(Inference, AfterADroppedLinkOnlyALivingSessionRestatesItself) {
    platform.inject({.path = "/built/", .hold = true});
    serve([&] {
        start(on("cpu"));
        heard("POST STARTING");
        await_request("/built/");
        platform.drop_links();
        // The new link and the post travel separately, so either may be noticed first.
        EXPECT_THAT(heard_all({"connected", "POST"}), UnorderedElementsAre("connected", "POST STARTING"));

        platform.clear_faults();
        heard("I_READY");
        // This message has a namespace and nothing else. It costs the machine its link, as the
        // second "connected" shows, but not its session.
        platform.send_text(machine, R"({"namespace": "INFERENCE_SESSION"})");
        EXPECT_THAT(heard_all({"connected", "POST"}), UnorderedElementsAre("connected", "POST RUNNING"));

        send("STOP");
        heard("I_ENDED");
        platform.drop_links();
        heard("connected");
        EXPECT_THAT(aftermath(), IsEmpty());
    });
}

TEST_F(Inference, AnInterruptEndsTheProgramInTimeWhenThePlatformIsGone) {
    test::Child serving({test::program("orvex"), "machine", "connect", machine});
    heard("connected");
    become_ready();
    platform.set_away(true);
    serving.signal(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    const auto finished = serving.wait();
    // farewell::LIMIT bounds the undelivered goodbyes together, not one by one; the two seconds
    // are for the process to end.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, farewell::LIMIT + Seconds(2));
    EXPECT_EQ(finished.status, 0);
    for (const auto* undelivered :
         {"post the session's status STOPPING", "post the session's status OFF", "send ENDED"}) {
        EXPECT_THAT(finished.err, HasSubstr("couldn't "s + undelivered + ": the platform could not be reached"));
    }
}

TEST_F(Inference, TheProgramEndsWellOnEitherSignalAndNeedsALogin) {
    const Lines command{test::program("orvex"), "machine", "connect", machine};
    test::Child serving(command);
    heard("connected");
    become_ready();
    serving.signal(SIGTERM);
    EXPECT_THAT(serving.wait(), FieldsAre(0, _, EndsWith("disconnected\n")));
    EXPECT_THAT(heard("I_ENDED"), ElementsAre("POST STOPPING", "POST OFF", "I_ENDED @"));

    platform.set_away(true);
    test::Child connecting(command);
    // The signal has to find the program still trying to connect; sent earlier, it would test
    // something else.
    ASSERT_TRUE(test::eventually([&] { return Value(connecting.err(), HasSubstr("machine connection error.")); }));
    connecting.signal(SIGINT);
    EXPECT_EQ(connecting.wait().status, 0);

    // Done last, since the commands above need the login.
    user_auth::remove_authorization_token();
    EXPECT_THAT(test::run(command), FieldsAre(1, "", HasSubstr("orvex login")));
    EXPECT_THAT([&] { MachineClient{machine}; }, test::throws<AssertionError>("you are not logged in"));
}

}  // namespace
}  // namespace orvex::machines
