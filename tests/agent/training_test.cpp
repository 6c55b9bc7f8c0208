/*
 * Plays whole training sessions through the machine client, or through the installed program as a
 * child process, and checks what the platform hears, what is logged and which steps the probe
 * took. Most tests hold or fail a probe step, start a session, wait for a line, a call or a
 * request that proves how far it has come, and only then stop, interrupt or disturb it. Lines are
 * consumed as they are heard, so each expectation covers just what came since the last one.
 * Metrics are checked apart from the other lines, by putting the batches together again and
 * comparing them with the probe's own count.
 */
#include <csignal>
#include <span>

#include <fmt/core.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"
#include "orvex/io/files.hpp"
#include "orvex/transport/farewell.hpp"

#include "session_fixture.hpp"
#include "support/child.hpp"

namespace orvex::machines {
namespace {

using namespace testing;
using namespace std::string_literals;

// The short form that only the session key "k" gets; metrics posts of a session with another key
// would stay in the list.
const std::string METRICS = "POST metrics/update/";

/// How many batches there are depends on timing.
Lines without_metrics(Lines lines) {
    std::erase(lines, METRICS);
    return lines;
}

// `subfield` is the folder's spelling, such as "object-detection", not the "OBJECT_DETECTION" that
// commands carry.
std::filesystem::path layout_folder(const std::string& subfield, const std::string& format) {
    return config::get_system_folder_path() / "computer-vision" / subfield / "datasets/shapes/formats" / format;
}

std::string waiting_for_the_training(const std::filesystem::path& layout) {
    return "waiting for the training that reads " + layout.string() + " to end...";
}

class Training : public SessionTest {
protected:
    Training() : SessionTest("TRAINING_SESSION") {}

    // Has to run before a session starts: `send` puts the subfield into each command, and the
    // platform's description of the probe has to agree with it.
    void use_ocr() {
        subfield = "OCR";
        test::write_file("platform/algorithms/probe/platform.json",
                         R"({"subfield_name": "ocr", "label_format": "paddleocr"})");
    }

    // With these variables set, the tests expect a gcloud call that deletes the machine once a
    // training is over.
    static void become_cloud_machine() {
        test::set_variable("GCLOUD_VM_NAME", "trainer");
        test::set_variable("GCLOUD_VM_ZONE", "zone");
    }

    std::ptrdiff_t deletions() const {
        // Counts calls that have "delete" as a whole argument; the storage copies that fetch the
        // dataset don't count.
        return std::ranges::count_if(gcloud.calls(), [](const auto& call) { return Value(call, Contains("delete")); });
    }

    // Compares all the lines since the last `heard`, so anything left over from an earlier session
    // fails here. On return the dataset is translated, but the probe may not have begun to train.
    void begin_training() {
        start(args);
        EXPECT_THAT(heard("T_DATASET_TRANSLATED"), ElementsAre("POST started/", "T_PULLING_DATASET", "T_DATASET_PULLED",
                                                               "T_TRANSLATING_DATASET", "T_DATASET_TRANSLATED"));
    }

    void expect_stop() {
        // Works for a session that has failed but still waits for its STOP, as well as for a
        // running one. The aftermath then shows that the session is really gone.
        send("STOP");
        EXPECT_THAT(without_metrics(heard("POST stopped/")), ElementsAre("POST stopped/"));
        EXPECT_THAT(aftermath(), IsEmpty());
    }

    void await_log(const std::string& part) const {
        EXPECT_TRUE(test::eventually([&] { return Value(log.lines(), Contains(HasSubstr(part))); })) << part;
    }

    /// The platform has got each of the probe's records, once and in order, from the posts that it didn't turn away.
    void expect_every_record(std::size_t turned_away = 0) const {
        auto received = Json::array();
        const auto notices = platform.requests("/metrics/update/");
        // A subspan that starts past the end is undefined, so too few posts have to end the check
        // here.
        ASSERT_GE(notices.size(), turned_away);
        // The posts that were turned away carried records that come again later, and counting both
        // would give duplicates.
        for (const auto& notice : std::span(notices).subspan(turned_away)) {
            const auto& batch = notice.data["content"]["data"]["content"];
            EXPECT_EQ(notice.data["content"]["subfield"], subfield);
            received.insert(received.end(), batch.begin(), batch.end());
        }
        // The probe's own count is compared as text. Batches of two records and one record give
        // "3", and the loop then wants the counts 0, 1 and 2, so a lost, repeated or swapped
        // record shows up.
        ASSERT_EQ(std::to_string(received.size()), files::read(test::scratch() / "probe/count"));
        for (std::size_t count = 0; count < received.size(); ++count) {
            ASSERT_EQ(received[count], Json({{"count", count}}));
        }
    }

    /// Trains while the platform, being busy, turns the first two metrics posts away with `status`.
    void train_while_busy(int status) {
        platform.inject({.path = "/metrics/update/", .times = 2, .status = status});
        serve([&] {
            begin_training();
            heard("POST finished/");
            EXPECT_THAT(aftermath(), IsEmpty());
        });
        const auto retry =
            fmt::format("the platform answered metrics/update with status {}. Retrying in 5 seconds...", status);
        // One log line for each of the two injected answers; a third would mean that a try failed
        // for another reason.
        EXPECT_THAT(log.lines(), Contains("error: " + retry).Times(2));
        // The two rejected posts are left out, so their records have to be found in the posts that
        // followed.
        expect_every_record(2);
    }

    /// While the training is held at its start, translations of another dataset into the layout that it reads, from
    /// the command line, wait for it and leave the layout as it was; an interrupt ends such a wait. Once the training
    /// has ended, the one that waited writes the layout whole.
    void expect_the_layout_kept_while_training(const std::string& subfield_path, const std::string& format) {
        const auto layout = layout_folder(subfield_path, format);
        const auto other = test::scratch() / "other";
        const auto translation = [&](const std::filesystem::path& output) -> std::vector<std::string> {
            return {test::program("orvex"),
                    "dataset",
                    "translate",
                    "--input",
                    other,
                    "--output",
                    output,
                    "--format",
                    format};
        };
        const auto waits = [&](const test::Child& child) {
            return test::eventually([&] { return Value(child.err(), HasSubstr(waiting_for_the_training(layout))); });
        };
        // Set before the session starts, so that the training can't get past its first step and
        // free the layout.
        hold("train");
        serve([&] {
            // A failed ASSERT returns from the script early, and the held training still has to be
            // let go then.
            const ScopeExit go_on([] { release("train"); });
            begin_training();
            await_call("train");
            const auto trained_on = test::read_files(layout);
            // The source is a copy of the dataset with one label changed, so its translation
            // differs from the layout in use.
            std::filesystem::copy(layout.parent_path() / "orvex", other, std::filesystem::copy_options::recursive);
            test::write_file(other / "train/labels/a.json",
                             R"([{"class_id": 1, "x": 0, "y": 0, "width": 6, "height": 6, "text": "other"}])");
            // The same translation into a free folder gives the result to compare with later, and
            // shows that only the layout in use makes a translation wait.
            const auto reference = test::scratch() / "reference";
            ASSERT_EQ(test::run(translation(reference)).status, 0);

            test::Child waiting(translation(layout));
            ASSERT_TRUE(waits(waiting)) << waiting.err();
            // The exit statuses follow the shell's rule of 128 plus the signal's number: SIGINT is
            // 2 and gives 130, SIGTERM is 15 and gives 143.
            for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
                test::Child interrupted(translation(layout));
                ASSERT_TRUE(waits(interrupted)) << interrupted.err();
                interrupted.signal(signal);
                const auto end = interrupted.wait();
                EXPECT_EQ(end.status, status);
                EXPECT_THAT(end.err, EndsWith("the translation was interrupted while it waited for its turn, and "
                                              "changed nothing\n"));
            }
            EXPECT_EQ(test::read_files(layout), trained_on);
            // Without this the comparison above would prove little, since a training that had
            // ended would no longer protect its layout.
            EXPECT_EQ(calls(), Lines{"train"}) << "the training ended early";

            release("train");
            heard("POST finished/");
            const auto end = waiting.wait();
            EXPECT_EQ(end.status, 0) << end.err;
            // The wait is announced once, however long it lasts.
            EXPECT_THAT(text::split(end.err, '\n'), Contains(HasSubstr(waiting_for_the_training(layout))).Times(1));
            EXPECT_EQ(test::read_files(layout), test::read_files(reference));
            // Guards the test itself: if both datasets translated alike, the comparisons above
            // would hold even with no waiting at all.
            EXPECT_NE(test::read_files(layout), trained_on);
        });
    }

    // Stands in for the command-line tool. A storage call copies the dataset's split folders to
    // its last argument, which the empty loop leaves in `destination`; any other call, such as a
    // deletion, succeeds and does nothing.
    const test::StandIn gcloud{"gcloud", R"(
        [ "$2" = storage ] || exit 0
        for destination; do :; done
        cp -r "$ORVEX_HOME"/../platform/datasets/shapes/*/ "$destination")"};
    // "epochs" is given twice on purpose: the later value, 2, is the one that has to reach the
    // probe.
    Json args = json::parse(R"({
        "update_interval": 1, "download_parallel_files_count": 4,
        "algorithm": {"path_name": "probe", "version_path_name": "default"},
        "dataset": "shapes", "dataset_id": 3, "classes": [{"id": 1, "name": "box", "color": "#ff0000", "is_superclass": false}],
        "experiment": "first", "experiment_id": 7, "weights": "",
        "setup": [{"key": "epochs", "value": 1}, {"key": "epochs", "value": 2}],
        "hyperparameters": [{"key": "rate", "value": 0.5}]})");
};

// Holding the reporting step keeps the training alive while two further commands arrive. They have
// to bring one error and one T_READY, and the training then finishes as if nothing had happened.
TEST_F(Training, RunsToItsEndWhileTheMachineKeepsAnswering) {
    hold("reporting");
    serve([&] {
        begin_training();
        heard(METRICS);
        send("DETECT_IMAGE");
        start(args);
        EXPECT_THAT(without_metrics(heard("T_READY")), ElementsAre(StartsWith("ERROR a training session"), "T_READY"));
        release("reporting");
        EXPECT_THAT(without_metrics(heard("POST finished/")), SizeIs(1));
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    expect_every_record();
    // The three messages after it are the error, T_READY and the reply to the STOP in `aftermath`,
    // which makes the last status of the preparation the fourth from the end.
    EXPECT_EQ(platform.messages().end()[-4]["data"]["experiment_id"], 7) << "the last status of the preparation";
    EXPECT_EQ(deletions(), 0);

    const auto folder = config::get_system_folder_path() / "computer-vision/object-detection";
    EXPECT_EQ(files::read(test::scratch() / "probe/request"),
              R"(["shapes", "first", {"rate": 0.5}, "", {"convert_to_tfjs": false, "epochs": 2, "code_path": ")" +
                  (folder / "algorithms/probe/code").string() + R"("}])");
    EXPECT_THAT(test::list_files(folder / "datasets/shapes/formats/yolo_darknet"), Contains(EndsWith("a.txt")));
}

// The probe is held until the platform is away, so its first records meet a dead connection. Later
// the links alone are dropped, and both times the machine has to connect again by itself. The hold
// on the reporting step keeps the training from ending before both breaks are over.
TEST_F(Training, LosesNothingWhileThePlatformIsGone) {
    hold("reporting");
    hold("train");
    serve([&] {
        begin_training();
        await_call("train");
        platform.set_away(true);
        release("train");
        await_log("connection error. Retrying in 5 seconds...");
        platform.set_away(false);
        heard("connected");
        platform.drop_links();
        heard("connected");
        release("reporting");
        heard("POST finished/");
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    expect_every_record();
}

TEST_F(Training, AFailureIsReportedAndEndsTheSession) {
    serve([&] {
        // The capital matters: this text isn't taken for a memory failure, so no memory/out post
        // may follow.
        fail("trained", "Out of memory, with a capital");
        begin_training();
        await_log("with a capital");
        EXPECT_THAT(without_metrics(aftermath()), ElementsAre("ERROR Out of memory, with a capital"));
        EXPECT_THAT(platform.requests("/memory/out/"), IsEmpty());
        EXPECT_THAT(calls(), ElementsAre("train", "trained"));
        expect_every_record();

        // From here on the clean-up step fails too, and the session has to end all the same.
        fail("unload", "stuck");
        for (const auto* cause :
             {"CUDA out of memory.", "CUDNN_STATUS_NOT_SUPPORTED", "error: CUDNN_STATUS_NOT_INITIALIZED"}) {
            fail("train", cause);
            begin_training();
            EXPECT_THAT(heard("ERROR"), ElementsAre("POST memory/out/", "ERROR "s + cause));
            const auto told = platform.requests("/memory/out/").back().data["content"]["data"];
            EXPECT_EQ(told["type"], "TRAINING_SESSION_EXPERIMENT_API_OUT_OF_MEMORY");
            EXPECT_EQ(told["content"], cause);
            // The clean-up comes after the error is heard, so it has to be awaited. This run's
            // "train" is already on record by then, so an "unload" at the end can't be an earlier
            // run's.
            ASSERT_TRUE(test::eventually([] { return calls().back() == "unload"; }));
            EXPECT_THAT(aftermath(), IsEmpty());
        }
    });
}

TEST_F(Training, RecordsThatABusyPlatformTurnsAwayGoAgain) {
    train_while_busy(503);
}

TEST_F(Training, OcrRecordsThatABusyPlatformTurnsAwayGoAgain) {
    use_ocr();
    train_while_busy(429);
}

// A status of 400 or 404 is final, while 502 is tried again. So memory/out is posted twice, once
// for the 502 and once for the 404, and then given up.
TEST_F(Training, APostThatThePlatformRefusesIsLoggedAndNotRepeated) {
    platform.inject({.path = "/metrics/update/", .status = 400});
    platform.inject({.path = "/memory/out/", .status = 502});
    platform.inject({.path = "/memory/out/", .status = 404});
    serve([&] {
        begin_training();
        heard("POST finished/");
        // Nothing is subtracted here: the refused post still counts as received, and sending its
        // records again would give duplicates.
        expect_every_record();

        fail("train", "CUDA out of memory.");
        begin_training();
        EXPECT_THAT(heard("ERROR"), ElementsAre("POST memory/out/", "POST memory/out/", "ERROR CUDA out of memory."));
        ASSERT_TRUE(test::eventually([] { return calls().back() == "unload"; }));
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    EXPECT_THAT(log.lines(), Contains(HasSubstr("refused metrics/update with status 400: {\"detail\": \"injected")));
    EXPECT_THAT(log.lines(), Contains(HasSubstr("refused memory/out with status 404")));
}

TEST_F(Training, AFailureBeforeTheTrainingIsReportedAndCanBeStopped) {
    // Looks at the last two lines only: the stage that was reached and the error. The failed
    // session stays until it is stopped, which `expect_stop` relies on.
    const auto expect_failure = [&](const Json& session_args, const std::string& before, const std::string& cause) {
        start(session_args);
        const auto seen = heard("ERROR");
        EXPECT_THAT(Lines(seen.end() - 2, seen.end()), ElementsAre(before, HasSubstr(cause)));
        expect_stop();
    };
    serve([&] {
        auto incomplete = args;
        incomplete.erase("update_interval");
        expect_failure(incomplete, "POST started/", "update_interval");

        platform.inject({.path = "/algorithms/", .status = 403});
        expect_failure(args, "POST started/", "injected fault");

        // The fault has to last, as a single 404 would be overcome by another try. It is cleared
        // afterwards so that the next case gets past the download.
        platform.inject({.path = "/files/datasets/", .times = local_platform::Fault::ALWAYS, .status = 404});
        expect_failure(args, "T_PULLING_DATASET", "the server keeps answering with status 404");
        platform.clear_faults();

        fail("set_logger", "no logger wanted");
        expect_failure(args, "T_DATASET_TRANSLATED", "no logger wanted");

        // The logger's failure is still in place, but this session fails earlier, in the
        // translation.
        test::write_file("platform/datasets/shapes/train/labels/a.json", "not JSON");
        expect_failure(args, "T_TRANSLATING_DATASET", "");
    });
}

TEST_F(Training, AStopCancelsThePreparation) {
    serve([&] {
        // Each path holds the preparation at another request, so the STOP arrives while an answer
        // is outstanding.
        for (const auto* path : {"/built/", "/files/datasets/"}) {
            platform.inject({.path = path, .hold = true});
            start(args);
            heard("POST started/");
            await_request(path);
            send("STOP");
            EXPECT_THAT(heard("POST stopped/"), Not(Contains("T_DATASET_PULLED")));
            EXPECT_THAT(aftermath(), IsEmpty());
            // This lets the held request go; the second aftermath shows that a late answer doesn't
            // bring the stopped session back to life.
            platform.clear_faults();
            EXPECT_THAT(aftermath(), IsEmpty());
        }
    });
    EXPECT_THAT(calls(), IsEmpty());
}

// The clock is slowed once the download is held, which stretches the start's wait between two
// looks. The STOP then falls into the gap after the translation has ended and before the start
// notices it.
TEST_F(Training, AStopBetweenTheTranslationAndTheStartsNextLookKeepsTheTrainingFromBeginning) {
    platform.inject({.path = "/files/datasets/", .hold = true});
    serve([&] {
        start(args);
        await_request("/files/datasets/");
        loop::set_clock_speed(0.5);
        platform.clear_faults();
        heard("T_DATASET_TRANSLATED");
        send("STOP");
        heard("POST stopped/");
        // At half speed this is two real seconds, time for the start to look again. The usual
        // speed returns before `aftermath`, whose pause would otherwise take six.
        loop::pause(Seconds(1));
        loop::set_clock_speed(CLOCK_SPEED);
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    EXPECT_THAT(calls(), IsEmpty());
}

TEST_F(Training, AStopDuringTheTranslationIsAnsweredAtOnceAndEndsIt) {
    // Makes the copying long enough for the STOP to arrive in the middle of it.
    for (int i = 0; i < 4000; ++i) {
        test::write_file(fmt::format("platform/datasets/shapes/train/images/{}.png", i), "x");
    }
    serve([&] {
        start(args);
        heard("T_TRANSLATING_DATASET");
        await_log("copying shapes dataset train images");
        send("STOP");
        EXPECT_THAT(without_metrics(heard("POST stopped/")), ElementsAre("POST stopped/"));
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    EXPECT_THAT(calls(), IsEmpty());
    EXPECT_THAT(log.lines(), Contains(HasSubstr("the translation was interrupted, and left no part of a layout in")));
    EXPECT_FALSE(std::filesystem::exists(config::get_system_folder_path() /
                                         "computer-vision/object-detection/datasets/shapes/formats/yolo_darknet"));
}

TEST_F(Training, TheInstallersProgressReachesTheRequester) {
    // The progress messages don't disturb `begin_training`, because they give no lines.
    loop::set_clock_speed(1e8);  // Every piece of a download is then due a report.
    serve([&] {
        begin_training();
        heard("POST finished/");
    });
    // The very first message has to be a progress report that carries the experiment and channel
    // of the START command.
    EXPECT_THAT(json::dump(platform.messages().at(0)),
                ContainsRegex(R"(_DOWNLOAD_PROGRESS", "content": \{"total_size": [0-9]+, .*\}, )"
                              R"("experiment_id": 7\}, "channel_name": "web"\}$)"));
}

TEST_F(Training, TheEndOfAStoppedTrainingLeavesTheNextSessionAlone) {
    args["update_interval"] = 100;  // The next session is up long before the first one's metrics task wakes.
    hold("reporting");
    serve([&] {
        begin_training();
        await_call("train");
        send("STOP");
        heard("POST stopped/");
        await_call("unload");

        start(args, "next");
        // The short form belongs to the first session, "k", whose closing post comes only when its
        // metrics task wakes: 100 seconds at a clock speed of 50 are two real ones. The STOP that
        // follows has to be answered for "next", which shows that the late ending didn't take the
        // new session down.
        heard("POST finished/");
        send("STOP");
        heard("POST /projects/12/training/sessions/next/experiments/7/stopped/");
    });
}

TEST_F(Training, KeepsTheLayoutThatItReadsUntilItHasEnded) {
    expect_the_layout_kept_while_training("object-detection", "yolo_darknet");
}

TEST_F(Training, OcrKeepsTheLayoutThatItReadsUntilItHasEnded) {
    use_ocr();
    expect_the_layout_kept_while_training("ocr", "paddleocr");
}

TEST_F(Training, TheNextSessionWaitsForAStoppedTrainingThatReadsItsLayoutAndAStopEndsThatWait) {
    const auto layout = layout_folder("object-detection", "yolo_darknet");
    hold("train");
    hold("unload");  // The last thing that runs on the training's thread, which so outlives the stop.
    serve([&] {
        // Both holds have to go even if the script breaks off, or the training's thread would
        // never end.
        const ScopeExit go_on([] {
            release("train");
            release("unload");
        });
        begin_training();
        await_call("train");
        send("STOP");
        heard("POST stopped/");
        await_call("unload");
        const auto trained_on = test::read_files(layout);

        start(args, "next");
        heard("T_TRANSLATING_DATASET");
        // Makes sure that the second session is really waiting for the layout, so that the STOP
        // tests the end of a wait and not of a translation.
        await_log(waiting_for_the_training(layout));
        send("STOP");
        EXPECT_THAT(heard("POST /projects/12/training/sessions/next/experiments/7/stopped/"),
                    Not(Contains("T_DATASET_TRANSLATED")));
        await_log("the translation was interrupted while it waited for its turn, and changed nothing");
        EXPECT_EQ(test::read_files(layout), trained_on);

        // With the first training let go, the layout becomes free and a third session can run to
        // its end.
        release("train");
        release("unload");
        start(args, "last");
        heard("POST /projects/12/training/sessions/last/experiments/7/finished/");
    });
    // Only "next" had to wait; "last" finds the layout free.
    EXPECT_THAT(log.lines(), Contains(HasSubstr(waiting_for_the_training(layout))).Times(1));
}

TEST_F(Training, ACloudMachineDeletesItselfHoweverTheTrainingEnds) {
    become_cloud_machine();
    serve([&] {
        begin_training();
        heard("POST finished/");
        ASSERT_TRUE(test::eventually([&] { return deletions() == 1; }));

        fail("train", "diverged");
        begin_training();
        ASSERT_TRUE(test::eventually([&] { return deletions() == 2; }));
        // The failure alone is reported: no stopped or finished post goes with it, though the
        // machine is deleted.
        EXPECT_THAT(aftermath(), ElementsAre("ERROR diverged"));

        // Lifts the failure set above, since `release` removes that file too.
        release("train");
        hold("reporting");
        begin_training();
        heard(METRICS);
        send("STOP");
        ASSERT_TRUE(test::eventually([&] { return deletions() == 3; }));
    });
    // Of the three endings, the completed and the stopped training send the finished notice; the
    // failed one doesn't.
    EXPECT_THAT(log.lines(), Contains("dated: notified that experiment finished successfully").Times(2));
}

TEST_F(Training, TheProgramSendsTheLastRecordsAndWaitsForTheTrainingWhenInterrupted) {
    // An interval this long keeps the metrics from being sent before the interrupt, so the records
    // can only arrive through the program's farewell.
    args["update_interval"] = 3600;
    hold("trained");
    hold("unload");  // The last thing that runs on the training's thread.
    test::Child program({test::program("orvex"), "machine", "connect", machine});
    heard("connected");
    begin_training();
    await_call("trained");

    program.signal(SIGINT);
    ASSERT_TRUE(test::eventually([&] { return Value(program.err(), HasSubstr("waiting for the training")); }));
    // Uses `lines`, which takes nothing, so the same check after the program's end covers the
    // whole time since the preparation and would show an added finished post.
    EXPECT_THAT(without_metrics(lines()), ElementsAre("POST stopped/"));
    // The training's thread is still held here, so the records have to be sent before the program
    // waits for it.
    expect_every_record();
    release("unload");
    EXPECT_EQ(program.wait().status, 0);
    EXPECT_THAT(without_metrics(lines()), ElementsAre("POST stopped/"))
        << "a training that an interrupt ends isn't finished";
}

TEST_F(Training, AnInterruptEndsTheProgramInTimeWhenThePlatformIsGone) {
    args["update_interval"] = 3600;
    hold("trained");
    test::Child program({test::program("orvex"), "machine", "connect", machine});
    heard("connected");
    begin_training();
    await_call("trained");
    // The platform goes away before the signal, so neither the stopped notice nor the records can
    // be delivered.
    platform.set_away(true);
    program.signal(SIGINT);
    const auto signalled = std::chrono::steady_clock::now();
    release("trained");
    const auto finished = program.wait();
    // Measured in real time: the farewell gives up at its limit, with two seconds' allowance for
    // the process to end.
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, farewell::LIMIT + Seconds(2));
    EXPECT_EQ(finished.status, 0);
    for (const auto* undelivered : {"post the stopped notice", "post the training's metrics"}) {
        EXPECT_THAT(finished.err, HasSubstr("couldn't "s + undelivered + ": the platform could not be reached"));
    }
}

// The first metrics post is dropped, and the slowed clock turns its 5 second retry into 5000 real
// seconds. The interrupt therefore arrives while the records are between two tries, and the final
// send has to include them.
TEST_F(Training, AnInterruptDuringAPostLosesNoRecord) {
    args["update_interval"] = 0;
    hold("train");
    platform.inject({.path = "/metrics/update/", .drop = true});
    serve([&] {
        begin_training();
        await_call("train");
        loop::set_clock_speed(0.001);  // The post's second try stays far away.
        release("train");
        await_log("connection error");
        await_call("trained");
        // The dropped post would otherwise count as received, and its records would appear twice.
        platform.forget_received();
    });
    expect_every_record();
}

TEST_F(Training, OcrRunsToItsEndAndDeletesItsCloudMachine) {
    use_ocr();
    // Gives the session start weights to fetch; the file is looked for below the system folder at
    // the end.
    test::write_file("platform/weights/probe/start/model.bin", "");
    args["weights"] = "start";
    become_cloud_machine();
    serve([&] {
        begin_training();
        EXPECT_THAT(without_metrics(heard("POST finished/")), SizeIs(1));
        EXPECT_THAT(aftermath(), IsEmpty());
    });
    expect_every_record();
    EXPECT_EQ(deletions(), 1);
    EXPECT_THAT(files::read(test::scratch() / "probe/request"), HasSubstr("/ocr/algorithms/probe/code"));
    EXPECT_THAT(test::list_files(config::get_system_folder_path()), Contains(EndsWith("/model.bin"))) << "unpacked";
}

// An OCR session that fails keeps the machine occupied and runs its clean-up only once it is
// stopped, so "unload" is missing before the STOP and present after it.
TEST_F(Training, OcrStaysAfterAFailureUntilItIsStopped) {
    use_ocr();
    serve([&] {
        fail("train", "diverged");
        begin_training();
        EXPECT_THAT(heard("ERROR"), ElementsAre("ERROR diverged"));
        EXPECT_THAT(log.lines(), Contains("error: diverged"));
        EXPECT_THAT(calls(), ElementsAre("train"));
        expect_stop();

        // In lower case the text is recognised as a memory failure, which adds the memory/out
        // post.
        fail("train", "out of memory");
        begin_training();
        EXPECT_THAT(heard("ERROR"), ElementsAre("POST memory/out/", "ERROR out of memory"));
        expect_stop();
    });
    EXPECT_THAT(calls(), ElementsAre("train", "unload", "train", "unload"));
    EXPECT_THAT(test::list_files(config::get_system_folder_path() / "computer-vision/ocr/datasets/shapes"),
                Contains("formats/paddleocr/train/labels.txt"));
}

TEST_F(Training, OcrHearsAStopWhileItPostsMetrics) {
    use_ocr();
    become_cloud_machine();
    // The training can't end by itself while its reporting is held, so what ends it is the STOP.
    hold("reporting");
    serve([&] {
        begin_training();
        heard(METRICS);
        send("STOP");
        heard("POST stopped/");
        await_call("unload");
        // The finished post still follows the stopped one here, and the cloud machine is deleted
        // once.
        EXPECT_THAT(without_metrics(aftermath()), ElementsAre("POST finished/"));
    });
    EXPECT_THAT(calls(), ElementsAre("train", "unload"));
    EXPECT_EQ(deletions(), 1);
}

TEST_F(Training, AnInterruptEndsAnOcrTraining) {
    use_ocr();
    args["update_interval"] = 3600;
    hold("trained");
    serve([&] {
        begin_training();
        await_call("trained");
    });
    // The interrupt at the end of `serve` reports a stop and no finish, and the records that the
    // long interval kept back are sent all the same.
    EXPECT_THAT(without_metrics(lines()), ElementsAre("POST stopped/"));
    EXPECT_EQ(calls().back(), "unload");
    expect_every_record();
}

}  // namespace
}  // namespace orvex::machines
