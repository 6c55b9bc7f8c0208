/*
 * Pulls the dataset "pets" from a platform on loopback and compares the folder that comes out with
 * the tree last given to `publish`. Pulls run on this process's loop where a test needs the
 * installer or its exception, and in child programs where the process has to be killed, traced,
 * preloaded or limited. A typical test publishes a tree, injects faults, pulls, and then reads the
 * platform's requests, the log and the folder, so the order of publishing, injecting and clearing
 * decides what a pull meets. For the order of writes and syncs, a trace of system calls is turned
 * into events that `judge` checks against the rules for a power cut.
 */
#include <algorithm>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <unistd.h>

#include "orvex/base/installation.hpp"
#include "orvex/base/uuid.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/platform/authentication.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/transport/http.hpp"

#include "fixtures.hpp"
#include "local_platform/local_platform.hpp"
#include "support/child.hpp"

namespace orvex::setup {
namespace {

using namespace std::chrono_literals;
using local_platform::Fault;
using testing::Contains;
using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;

// As the `times` of a fault it keeps the fault on until `clear_faults`, where a fault with a
// number is used up.
constexpr auto ALWAYS = Fault::ALWAYS;

TEST(DisplayTime, ListsEveryUnitThatIsNotZero) {
    // The amounts sit on the borders of the units: 3'600 shows that zero minutes and seconds are
    // left out, 86'399 is one second short of a day, and 15 days have to come out as weeks and a
    // rest of days.
    const std::map<int, std::string> whole{{0, ""},
                                           {61, "1 minute, 1 second"},
                                           {3'600, "1 hour"},
                                           {86'399, "23 hours, 59 minutes, 59 seconds"},
                                           {15 * 86'400, "2 weeks, 1 day"}};
    for (const auto& [seconds, words] : whole) {
        EXPECT_EQ(display_time(seconds, 1), words);
    }
    // Without the second argument the amounts carry a decimal, yet the rest below a second is
    // dropped: 75.3 gives 1.0 minute and 15.0 seconds, and 0.999 gives no words at all.
    EXPECT_EQ(display_time(0.999), "");
    EXPECT_EQ(display_time(75.3), "1.0 minute, 15.0 seconds");
}

/// `count` files, of which each `version` leaves out and changes others.
Tree many_files(int count, int version = 0) {
    Tree tree;
    for (int i = 0; i < count; ++i) {
        // Version 0 has every file. Version 1 leaves out 4, 9, 14 and so on, writes the even ones
        // with 'b' in place of 'a' and keeps the odd ones, so going from version 0 to 1 with 8
        // files removes one file, changes 0, 2 and 6, and leaves 1, 3, 5 and 7 alone.
        if (version == 0 || (i + version) % 5 != 0) {
            const auto letter = static_cast<char>('a' + (i % 2 == 0 ? version : 0));
            // The size depends on `i` alone, so a file that changes between versions keeps its
            // length and only its bytes tell the versions apart. Sizes run from 100 to at most
            // 40'099 bytes, and `i % 3` spreads the files over three folders, which tests use to
            // pick out a third of them by prefix.
            tree[fmt::format("train/{}/{}.jpg", i % 3, i)] = std::string(100 + i * 997 % 40'000, letter);
        }
    }
    return tree;
}

// The fixture of the tests below. `published` is what the folder has to hold in the end, so a test
// that expects a user's own file to survive adds it there before calling `expect_published_bytes`.
class Pull : public ServedDataset {
protected:
    /// Returns what it printed.
    std::string pull(InstallerOptions options = {}, const Json& args = installation_args()) {
        // Makes `fetched` tell of this pull alone. Faults injected before the call stay in force,
        // which the tests rely on.
        platform.forget_received();
        testing::internal::CaptureStdout();
        // `failure_of` hands the error of `wait` back as a value, so that the capture of standard
        // output is ended before the error is thrown on. GoogleTest allows one such capture at a
        // time, and one left open would break the next pull.
        const auto failure = loop::run_until_complete(loop::failure_of(start(std::move(options), args).wait()));
        auto printed = testing::internal::GetCapturedStdout();
        if (failure) {
            std::rethrow_exception(failure);
        }
        return printed;
    }

    // The command line of a pull in a process of its own, with the same arguments as `pull`.
    // Callers put `env`, `strace` or `prlimit` in front of it. `parallel` is the number of
    // downloads at once.
    static std::vector<std::string> quick_pull(int parallel) {
        return {test::program("quick_pull"), json::dump(installation_args()), std::to_string(parallel)};
    }

    // The dataset files asked for since the platform last forgot its requests, relative to the
    // dataset: "/files/datasets/pets/train/0/0.jpg" becomes "train/0/0.jpg". A file that is tried
    // again appears once for each request, so the length counts requests, not files.
    std::vector<std::string> fetched() const {
        const std::string prefix = "/files/datasets/pets/";
        std::vector<std::string> paths;
        for (const auto& request : platform.requests(prefix)) {
            paths.push_back(request.path.substr(prefix.size()));
        }
        return paths;
    }

    void expect_published_bytes() const {
        auto tree = read_tree(folder);
        // Both of the pull's own files have to be there, hence the 2. What remains is compared
        // whole, so a forgotten draft, an old manifest or a record of unsynced files left in the
        // folder fails the test as surely as a missing image.
        EXPECT_EQ(tree.erase("manifest.json") + tree.erase("configuration.yaml"), 2);
        EXPECT_TRUE(tree == published) << testing::PrintToString(test::list_files(folder));
        // Checked apart from the tree, which holds the contents of files and so has no entry for
        // an empty folder.
        EXPECT_FALSE(fs::exists(folder / ".orvex-partial"));
    }

    fs::path folder = format_folder();
};

TEST_F(Pull, FillsTheFolderBetweenItsTwoStatuses) {
    publish({{"train/images/a b.jpg", "cat"}, {"train/labels/a b.json", "[]"}, {"empty", ""}});
    std::vector<std::string> statuses;
    DatasetInstaller installer(installation_args(), {.remote = recording(statuses)});
    EXPECT_FALSE(installer.installing());
    // The checks between `install` and `wait` run on the loop itself. `installing` is already true
    // there while no status has gone out, so the first status is sent later, while `wait` is
    // awaited.
    loop::run_until_complete([&]() -> Task<> {
        co_await installer.install();
        EXPECT_TRUE(installer.installing());
        EXPECT_THAT(statuses, IsEmpty());
        co_await installer.wait();
    }());

    EXPECT_FALSE(installer.installing());
    EXPECT_THAT(statuses, ElementsAre("PULLING_DATASET to desk", "DATASET_PULLED to desk"));
    expect_published_bytes();
    EXPECT_EQ(files::read(folder / "configuration.yaml"), configuration_of("pets"));
    EXPECT_THAT(platform.requests("/projects/12/datasets/image/pets/manifest/"), testing::SizeIs(1));
    EXPECT_THAT(log.lines(), ElementsAre("info: creating pets dataset manifest:",
                                         "info: downloading pets dataset manifest:", "info: pulling pets dataset:",
                                         testing::MatchesRegex("info: pets dataset pulled successfully in .*:")));
}

TEST_F(Pull, FetchesAndCountsOnlyWhatDiffers) {
    publish({{"same", "1"},
             {"changed", "1"},
             {"gone", "1"},
             {"lost", "1"},
             {"lost and changed", "1"},
             {"lost and gone", "1"},
             {"to file/a", "1"},
             {"to folder", "1"}});
    // Standard output, which is no terminal here, gets the results alone.
    const auto landed = folder.parent_path().parent_path().filename().string() + " is in " + folder.string() + "\n";
    EXPECT_EQ(pull(), "8 new\n0 deleted\n0 modified\n" + landed);
    for (const auto* name : {"lost", "lost and changed", "lost and gone"}) {
        fs::remove(folder / name);
    }
    // "new" is on the disk but in no manifest yet: it still counts as new below, and its bytes are
    // replaced. "notes.txt" is in no manifest at all, so it has to stay, and is added to
    // `published` before the last check.
    write_tree(folder, {{"new", "in the way"}, {"notes.txt", "the user's own"}});

    // Three paths are new: "new", "to file" and "to folder/a". Four leave the manifest, but only
    // "gone", "to file/a" and "to folder" count as deleted, since "lost and gone" had no file left
    // to delete. With "changed" as the one modified file and two fetched again, the requests must
    // be 3 + 1 + 2 = 6. The last two names also swap a folder for a file and a file for a folder.
    publish({{"same", "1"},
             {"changed", "2"},
             {"new", "2"},
             {"lost", "1"},
             {"lost and changed", "2"},
             {"to file", "2"},
             {"to folder/a", "2"}});
    // "lost" and "lost and changed" are fetched again, which none of the three counts tells.
    EXPECT_EQ(pull(), "3 new\n3 deleted\n1 modified\n2 fetched again\n" + landed);
    EXPECT_THAT(fetched(),
                UnorderedElementsAre("changed", "new", "lost", "lost and changed", "to file", "to folder/a"));
    published["notes.txt"] = "the user's own";
    expect_published_bytes();
}

TEST_F(Pull, OutlastsErrorRepliesAndCutBodies) {
    publish(many_files(30));
    platform.inject({.path = "/manifest/", .status = 503});
    platform.inject({.path = "/tasks/", .status = 200, .body = R"({"state": "FAILURE", "complete": true})"});
    platform.inject({.path = "/built/", .cut_after = 10});
    platform.inject({.path = "/files/", .times = 20, .status = 503});
    platform.inject({.path = "/files/", .times = 20, .cut_after = 50});
    platform.inject({.path = "/files/", .times = 10, .drop = true});
    pull();
    expect_published_bytes();
    // The two come from the 503 to the request for a manifest and from the build task that reports
    // FAILURE. The body cut after 10 bytes is the single download error below. The 50 faults on
    // files are outlasted within the pull, whose files must all be whole.
    EXPECT_THAT(log.lines(), Contains(StartsWith("error: manifest creation error. Trying again... (")).Times(2));
    EXPECT_THAT(log.lines(),
                Contains(StartsWith("error: dataset manifest download error. Trying again... (")).Times(1));
}

TEST_F(Pull, GivesUpWithItsErrorKeptAndTheFolderUntouched) {
    publish(many_files(3));
    pull();
    const auto before = read_tree(folder);
    platform.inject({.path = "/manifest/", .times = ALWAYS, .status = 404, .body = R"({"detail": "no such dataset"})"});

    std::vector<std::string> statuses;
    const auto installer = start({.remote = recording(statuses), .max_tries = 3});
    ASSERT_TRUE(test::eventually([&] { return installer.error() != nullptr; }));
    EXPECT_EQ(describe(installer.error()), "no such dataset");
    // A failed pull goes on reporting that it is installing, and the second status is never sent,
    // so the other side isn't told of a dataset that didn't arrive.
    EXPECT_TRUE(installer.installing());
    EXPECT_THAT(statuses, ElementsAre("PULLING_DATASET to desk"));
    EXPECT_THAT(log.lines(), Contains("error: manifest creation error. Trying again... (no such dataset)").Times(3));
    // This one line comes from the successful pull at the start of the test. The failing pull
    // spends its 3 tries on creating the manifest and doesn't reach the download.
    EXPECT_THAT(log.lines(), Contains("info: downloading pets dataset manifest:").Times(1));
    EXPECT_THAT(log.lines(), Not(Contains(StartsWith("error: dataset manifest download error."))));
    EXPECT_EQ(read_tree(folder), before);

    // Of a dataset that was never there, not even a folder is left.
    auto unknown = installation_args();
    unknown["dataset"] = "unknown";
    EXPECT_THROW(pull({.max_tries = 1}, unknown), connector::RequestError);
    // `folder` ends in "pets/formats/orvex", so three parents up is the folder of datasets, where
    // "unknown" would stand beside "pets".
    EXPECT_FALSE(fs::exists(folder.parent_path().parent_path().parent_path() / "unknown"));
}

TEST_F(Pull, FailsOnAFileThatIsGoneForGood) {
    publish(many_files(6));
    const std::string gone = "train/1/1.jpg";
    platform.inject({.path = gone, .times = ALWAYS, .status = 410});
    EXPECT_THAT([&] { pull(); },
                testing::Throws<DatasetError>(testing::ResultOf(
                    [](const DatasetError& failure) { return describe(failure); },
                    "couldn't download " + gone + ": gave up on " + platform.file_url("datasets/pets/" + gone) +
                        ": the server keeps answering with status 410")));
    EXPECT_THAT(fetched(), Contains(gone).Times(http::REFUSAL_TRIES));

    platform.clear_faults();
    // The failed pull had already put its manifest in place, so the missing file is no longer new
    // but listed and absent, which counts as fetched again. That it is the only request also shows
    // that the five other files landed and were kept in spite of the failure.
    EXPECT_THAT(pull(), testing::StartsWith("0 new\n0 deleted\n0 modified\n1 fetched again\n"));
    EXPECT_THAT(fetched(), ElementsAre(gone));
    expect_published_bytes();
}

TEST_F(Pull, RefusesAHostileManifestOrNameBeforeTouchingAnything) {
    publish(many_files(3));
    pull();
    const auto before = read_tree(folder);
    const auto url = platform.file_url("datasets/pets/train/0/0.jpg");
    // Serves, for one pull, a manifest with a good entry beside the bad one. The refusal has to
    // cover the manifest as a whole: not even "fine" is fetched, and the folder keeps its bytes.
    const auto expect_refusal = [&](const std::string& path, const std::string& address) {
        SCOPED_TRACE(path + " from " + address);
        const Json listed{{"fine", {{"url", url}, {"etag", "1"}}}, {path, {{"url", address}, {"etag", "1"}}}};
        const auto manifest = json::dump({{"files", listed}, {"classes", Json::array()}});
        platform.inject({.path = "/built/", .status = 200, .body = manifest});
        EXPECT_THAT([&] { pull(); }, test::throws<DatasetError>(StartsWith("the dataset manifest is refused")));
        EXPECT_THAT(fetched(), IsEmpty());
        EXPECT_EQ(read_tree(folder), before);
    };
    // Besides paths that lead out of the folder, these are names that the pull keeps for itself
    // and other spellings of a name: "./fine" is the same file as "fine", and
    // ".//old_manifest.json" is the pull's own record.
    for (const auto* path : {"/tmp/a", "../a", "a/../b", "", "a/", "./fine", "manifest.json", ".//old_manifest.json",
                             "configuration.yaml/a", ".orvex-partial/a"}) {
        expect_refusal(path, url);
    }
    // The length of 3 keeps the zero byte and the "b" after it. Built from the literal alone, the
    // string would end at "a", which is an acceptable path.
    expect_refusal(std::string("a\0b", 3), url);
    // A pull removes files of this form from the top of the folder as drafts of its own, so a
    // dataset can't be allowed to list one.
    expect_refusal(".orvex-" + make_uuid(), url);
    expect_refusal("a", "file:///etc/passwd");

    for (const auto* name : {"..", "a/b", "/tmp", ""}) {
        auto args = installation_args();
        args["dataset"] = name;
        EXPECT_THAT([&] { pull({}, args); }, test::throws<DatasetError>(HasSubstr("dataset name")));
    }
}

TEST_F(Pull, KeepsToItsLimitAndLetsDownloadsEndAfterACancel) {
    loop::set_clock_speed(50);
    publish(many_files(10));
    platform.inject({.path = "/files/", .times = ALWAYS, .hold = true});
    std::vector<std::string> statuses;
    auto installer = start({.remote = recording(statuses), .parallel_files_count = 3});
    ASSERT_TRUE(test::eventually([&] { return fetched().size() >= 3; }));
    loop::run_until_complete(installer.cancel());
    EXPECT_THROW(loop::run_until_complete(installer.wait()), Cancelled);

    // Lets the three held downloads end after the cancel. The last of them clears the partial
    // folder away, and the count of requests still being 3 shows that no further download was
    // started.
    platform.clear_faults();
    ASSERT_TRUE(test::eventually([&] { return !fs::exists(folder / ".orvex-partial"); }));
    EXPECT_EQ(fetched().size(), 3);
    EXPECT_TRUE(installer.installing());
    EXPECT_EQ(installer.error(), nullptr);
    EXPECT_THAT(statuses, ElementsAre("PULLING_DATASET to desk"));

    pull({.parallel_files_count = 1});
    // 10 files less the 3 whose downloads ended after the cancel: what they fetched is kept and
    // not asked for again.
    EXPECT_EQ(fetched().size(), 7);
    expect_published_bytes();
}

TEST_F(Pull, ACancelEndsTheManifestDownloadAndAnInterruptTheBuild) {
    publish(many_files(1));
    platform.inject({.path = "/built/", .hold = true});
    auto installer = start();
    ASSERT_TRUE(test::eventually([&] { return !platform.requests("/built/").empty(); }));
    loop::run_until_complete(installer.cancel());
    EXPECT_THROW(loop::run_until_complete(installer.wait()), Cancelled);

    // The first pull already asked for its build task. Were that request still remembered, the
    // thread below would send the interrupt at once, before the second pull had got to its own
    // task.
    platform.forget_received();
    platform.inject({.path = "/tasks/", .hold = true});
    // The main thread is busy in the loop, so another has to watch for the request and then ask
    // for the interrupt. Being a `jthread`, it is joined at the end of the test.
    const std::jthread user([&] {
        while (platform.requests("/tasks/").empty()) {
            std::this_thread::sleep_for(1ms);
        }
        interrupt::request();
    });
    EXPECT_THROW(loop::run_until_complete(start().wait()), KeyboardInterrupt);
    EXPECT_THAT(log.lines(), testing::Not(Contains(StartsWith("error"))));
}

TEST_F(Pull, WaitsItsTurnAndShutsOutTheDownloadsOfACancelledPull) {
    publish({{"changes", "old"}, {"leaves", "old"}});
    // Two faults for two files: both requests of the first pull are held, and none is left over to
    // hold the second pull's request for "changes".
    platform.inject({.path = "/files/", .times = 2, .hold = true});
    auto first = start();
    ASSERT_TRUE(test::eventually([&] { return fetched().size() == 2; }));

    // The first pull goes on from the manifest that lists both files as old. The second one, once
    // it has its turn, finds "changes" new and "leaves" gone.
    publish({{"changes", "new"}});
    test::Child second(quick_pull(5));
    ASSERT_TRUE(test::eventually([&] { return second.err().find("waiting for another pull") != std::string::npos; }));
    // With the clock all but stopped, the first pull's downloads don't notice the takeover before they end.
    loop::set_clock_speed(0.001);
    loop::run_until_complete(first.cancel());
    EXPECT_EQ(second.wait().status, 0);

    // The old bytes are put back by hand, not with `publish`, which would also change what the
    // folder is checked against. The held downloads of the first pull then end with old bytes, and
    // neither may land: "changes" has to stay new and "leaves" has to stay away.
    write_tree(test::scratch() / "platform/datasets/pets", {{"changes", "old"}, {"leaves", "old"}});
    platform.clear_faults();
    loop::set_clock_speed(1);
    // At speed 1 this is 200 ms of real time, in which the released downloads can end and try to
    // land.
    loop::run_until_complete(loop::sleep(200ms));
    expect_published_bytes();
}

TEST_F(Pull, TakesOverWhileAnEndingPullClearsTheFolderAway) {
    // An earlier pull, when its last download ends, removes the partial folder if it finds it empty. Here one does so
    // all the time.
    const auto partial = folder / ".orvex-partial";
    // `rmdir` removes empty folders only, so the thread can take the folder away between its
    // creation and its first file but never a download in it. Leaving the test asks the thread to
    // stop and joins it.
    const std::jthread ending([&](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            ::rmdir(partial.c_str());
        }
    });
    for (const int version : {0, 1, 2}) {
        publish(many_files(10, version));
        pull();
        expect_published_bytes();
    }
}

TEST_F(Pull, EndsWithThePublishedBytesHoweverOftenItWasKilled) {
    // A fixed seed gives the same allowances on every run, though what the pull has done when the
    // signal arrives still varies.
    std::mt19937 random(1);
    // Neighbouring versions mostly differ, so a pull finds the remains of one with other contents;
    // the repeated 2 has one pull go on with the version that was just cut off.
    for (const int version : {0, 1, 0, 2, 2, 1, 0, 1}) {
        publish(many_files(60, version));
        platform.forget_received();
        // From 2 to 26 requests. Those for the manifest count too, so a small number can end the
        // pull before its files are under way, and a large one while they are landing.
        const auto requests_allowed = 2 + random() % 25;
        test::Child child(quick_pull(4));
        const auto deadline = std::chrono::steady_clock::now() + test::PATIENCE;
        // A pull with little to fetch may never make the requests allowed to it. Its printed
        // counts then end the wait.
        while (platform.received().size() < requests_allowed && child.out().find(" modified") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << child.err();
            std::this_thread::yield();
        }
        child.signal(SIGKILL);
        child.wait();
    }

    const auto survivors = read_tree(folder);
    pull();
    expect_published_bytes();
    // A file that was already there with the right bytes must not be asked for again. One that was
    // there with the bytes of another version may be.
    for (const auto& path : fetched()) {
        EXPECT_FALSE(survivors.contains(path) && survivors.at(path) == published.at(path)) << path << " was there";
    }
}

TEST_F(Pull, RemovesTheDraftsOfItsOwnWritesThatNeverEndedAndNothingElse) {
    publish(many_files(3));
    pull();
    // As a write of the configuration leaves it when the process is killed before the rename.
    const auto draft = ".orvex-" + make_uuid();
    // The same name is tried in two places: at the top of the folder, where the pull writes its
    // drafts, it has to go, and below "train" it has to stay. ".orvex-notes" has the prefix but
    // not the form of a draft, so it stays too.
    write_tree(folder,
               {{draft, "half a configuration"}, {"train/" + draft, "the user's own"}, {".orvex-notes", "too"}});
    pull();
    published["train/" + draft] = "the user's own";
    published[".orvex-notes"] = "too";
    expect_published_bytes();
}

/// Pulls `command` made of, into a folder on a disk that fails every call from the `from`th on, or none.
test::Finished pull_on_failing_disk(const fs::path& folder, std::optional<long> from,
                                    std::vector<std::string> command) {
    // `env` sets the variables for the program that it starts, so the library is loaded into the
    // pull and not into the tests. Where `from` is empty the pull runs undisturbed, and at its end
    // the number of calls it made is in the file "calls".
    const auto disk = installation::library_folder() / "libfailing_disk.so";
    std::vector<std::string> failing{"env", "LD_PRELOAD=" + disk.string(), "ORVEX_FAILING_FOLDER=" + folder.string(),
                                     "ORVEX_FAILING_COUNT=" + (test::scratch() / "calls").string()};
    if (from) {
        failing.push_back("ORVEX_FAILING_FROM=" + std::to_string(*from));
    }
    command.insert(command.begin(), failing.begin(), failing.end());
    return test::run(command);
}

TEST_F(Pull, LeavesExactlyThePublishedFilesAfterADiskThatFailedEveryCallFromSomePointOn) {
    const auto before = many_files(8);
    const auto after = many_files(8, 1);
    publish(before);
    pull();
    publish(after);
    const auto counted = pull_on_failing_disk(folder, std::nullopt, quick_pull(2));
    ASSERT_EQ(counted.status, 0) << counted.err;
    const auto calls = std::stol(files::read(test::scratch() / "calls"));
    ASSERT_GT(calls, 20);

    // Takes each call in turn as the first to fail. Every round starts from a whole older version,
    // so the failing pull has files to remove, change and keep. The loop ends at the first
    // failure, as the later rounds would mostly repeat it.
    for (long from = 0; from < calls && !HasFailure(); ++from) {
        SCOPED_TRACE(fmt::format("failing from call {} of {}", from, calls));
        publish(before);
        pull();
        publish(after);
        const auto failed = pull_on_failing_disk(folder, from, quick_pull(2));
        // 0 is for a pull that gets through in spite of the failing calls, 1 for one that reports
        // its error, and 128 + SIGKILL for one that the library killed at its 50th failed call.
        // What counts is that the next pull, on a disk that works, makes the folder right after
        // each of them.
        EXPECT_THAT(failed.status, testing::AnyOf(0, 1, 128 + SIGKILL)) << failed.err;
        pull();
        expect_published_bytes();
    }
}

TEST_F(Pull, FailsWhenAFileCannotLandOrTheFolderGoes) {
    publish({{"a", "1"}, {"b", "1"}});
    write_tree(folder, {{"a/the user's own", "kept"}});
    EXPECT_THAT([&] { pull({.parallel_files_count = 1}); },
                test::throws<DatasetError>(EndsWith("a folder that the pull didn't make is in its place")));
    EXPECT_EQ(files::read(folder / "a/the user's own"), "kept");

    platform.forget_received();
    // Replies without an end to the refusals keep the pull downloading, so that it is still under
    // way when its folder is removed.
    platform.inject({.path = "/files/", .times = ALWAYS, .status = 503});
    const auto installer = start();
    // The first pull's download of "b" may outlive it, so only a request for "a" tells that this one is downloading.
    ASSERT_TRUE(test::eventually([&] { return std::ranges::count(fetched(), "a") > 0; }));
    fs::remove_all(folder);
    EXPECT_THAT([&] { loop::run_until_complete(installer.wait()); }, test::throws<DatasetError>(HasSubstr("removed")));
}

TEST_F(Pull, NamesThePlaceInTheDatasetOfAFileThatCannotTakeIt) {
    publish({{"served", "1"}});
    // Linux file systems in common use allow 255 bytes in a name, so 300 is too long whether it
    // names a file or a folder.
    const std::string long_name(300, 'x');
    struct Case {
        std::vector<std::string> listed;
        /// The user's, where the pull would put a file.
        Tree users;
        std::string message;
    };
    const Case cases[] = {
        {{"train/" + long_name, "train/b"},
         {},
         "couldn't put train/" + long_name + " in the dataset: its name is too long for the file system"},
        {{long_name + "/a"},
         {},
         "couldn't put " + long_name + "/a in the dataset: a folder's name is too long for the file system"},
        {{"a", "b"},
         {{"a/the user's own", "kept"}},
         "couldn't put a in the dataset: a folder that the pull didn't make is in its place"},
        {{"a/b"}, {{"a", "the user's own"}}, "couldn't put a/b in the dataset: a file is in the place of its folder"},
    };
    for (const auto& [listed, users, message] : cases) {
        SCOPED_TRACE(message);
        fs::remove_all(folder);
        write_tree(folder, users);
        Json files = Json::object();
        for (const auto& path : listed) {
            // All the listed paths have the address of the one file that is served, so the
            // downloads themselves succeed and the error can only come from putting the file in
            // its place.
            files[path] = {{"url", platform.file_url("datasets/pets/served")}, {"etag", "1"}};
        }
        platform.inject({.path = "/built/",
                         .times = ALWAYS,
                         .status = 200,
                         .body = json::dump({{"files", files}, {"classes", Json::array()}})});
        EXPECT_THAT([&] { pull({.parallel_files_count = 1}); }, test::throws<DatasetError>(testing::Eq(message)));
        for (const auto& [path, bytes] : users) {
            EXPECT_EQ(files::read(folder / path), bytes);
        }
        platform.clear_faults();
    }
}

/// The paths of the links at or below `folder`.
std::vector<std::string> links_below(const fs::path& folder) {
    std::vector<std::string> links;
    // The iterator lists a link to a folder without going into it, so a link is reported itself
    // and nothing behind it is.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink()) {
            links.push_back(entry.path().lexically_relative(folder).string());
        }
    }
    return links;
}

TEST_F(Pull, FollowsNoLinkBelowTheDatasetsOwnFolderAndEndsInRealFolders) {
    const Tree served{{"train/images/0.jpg", "zero"},
                      {"train/images/1.jpg", "one"},
                      {"train/labels/0.json", "[]"},
                      {"valid/images/2.jpg", "two"}};
    const auto own_folder = folder.parent_path().parent_path();
    const auto outside = test::scratch() / "outside";
    // "0.jpg" has the name of a served image but other bytes, and "keep.txt" is named by the lying
    // records below. A pull that followed a link would overwrite the one or remove the other, and
    // the comparison with `kept` would show it.
    const Tree kept{{"keep.txt", "mine"}, {"sub/deep.txt", "deeper"}, {"0.jpg", "fives"}};
    struct Case {
        /// Below the dataset's own folder, made a link to the outside folder or to `target` in it.
        std::string link;
        std::string target;
        /// Written into the pulled folder, as records that lie.
        Tree records;
        /// The manifest on disk lists the outside folder's file as if it were in the link.
        bool lists_kept_file = false;
        /// The platform serves another "0.jpg".
        bool changes_served_file = false;
    };
    // It claims that an earlier boot left these two files unsynced, so a pull that believes it
    // takes them for torn and has a reason to touch them, here through the link.
    const std::string unsynced =
        R"({"boot": "another-boot", "files": ["train/images/keep.txt", "train/images/0.jpg"]})";
    // The cases put a link at each level: a folder of images, its parents, a single image, and the
    // pull's own records and drafts. The target of the last one doesn't exist, so a write that
    // followed the link would create "made by the pull" outside, which the comparison shows as
    // well.
    const Case cases[] = {
        {"formats/orvex/.orvex-partial"},
        {"formats/orvex/train/images", "", {{".orvex-unsynced", unsynced}}},
        {"formats/orvex/train/images", "", {}, true},
        {"formats/orvex/train/images", "", {}, false, true},
        {"formats/orvex/train", "", {}, true, true},
        {"formats/orvex/train/labels"},
        {"formats/orvex/train/images/0.jpg", "0.jpg"},
        {"formats/orvex"},
        {"formats"},
        {"formats/orvex/.orvex-unsynced", "keep.txt"},
        {"formats/orvex/.orvex-" + make_uuid(), "keep.txt"},
        {"formats/orvex/configuration.yaml", "made by the pull"},
    };
    const auto old_kernel = installation::library_folder() / "libold_kernel.so";
    // The second round preloads the library that answers openat2 with ENOSYS, so the pull has to
    // walk each path one name at a time. Both ways have to pass the same cases.
    for (const bool walks : {false, true}) {
        for (const auto& [link, target, records, lists_kept_file, changes_served_file] : cases) {
            SCOPED_TRACE(fmt::format("{} to {}, {}", link, target.empty() ? "a folder" : target,
                                     walks ? "a name at a time" : "in one call"));
            fs::remove_all(own_folder);
            // The order matters: the pull needs a folder without links to fill, and only then does
            // the link replace a part of it. The outside folder is written anew for each case, so
            // that damage from one can't show up in the next.
            publish(served);
            pull();
            fs::remove_all(outside);
            write_tree(outside, kept);
            fs::remove_all(own_folder / link);
            fs::create_symlink(outside / target, own_folder / link);
            write_tree(folder, records);
            if (lists_kept_file) {
                // The manifest on the disk lists "keep.txt" and the one served doesn't, so to the
                // pull the file looks like one to delete, and its path leads through the link.
                auto manifest = json::parse(files::read(folder / "manifest.json"));
                manifest["files"]["train/images/keep.txt"] = {{"url", platform.file_url("datasets/pets/a")},
                                                              {"etag", "1"}};
                files::write(folder / "manifest.json", json::dump(manifest));
            }
            if (changes_served_file) {
                auto changed = served;
                changed["train/images/0.jpg"] = "changed";
                publish(changed);
            }

            if (walks) {
                auto command = quick_pull(2);
                command.insert(command.begin(), {"env", "LD_PRELOAD=" + old_kernel.string()});
                const auto pulled = test::run(command);
                EXPECT_EQ(pulled.status, 0) << pulled.err;
            } else {
                EXPECT_NO_THROW(pull());
            }
            // `symlink_status` doesn't follow links, so this also fails if the outside folder was
            // itself replaced by a link.
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(outside)));
            EXPECT_EQ(read_tree(outside), kept);
            EXPECT_THAT(links_below(own_folder), IsEmpty());
            expect_published_bytes();
        }
    }
}

TEST_F(Pull, TakesItsOwnNamesBackAndRefusesWhatStandsWhereItKeepsItsRecords) {
    publish(many_files(4));
    struct Case {
        /// Left in the pulled folder before the pull.
        Tree left;
        /// Of the refusal, or nothing where the pull ends whole.
        std::string message;
    };
    const Case cases[] = {
        {Tree{{".orvex-partial", "a file"}}, ""},
        {Tree{{".orvex-unsynced/a", "a folder"}}, ""},
        {Tree{{"manifest.json/mine", "kept"}},
         (folder / "manifest.json").string() +
             " is a folder, where the pull keeps the dataset's manifest: move it or remove it, then pull again"},
        {Tree{{"old_manifest.json/mine", "kept"}},
         (folder / "old_manifest.json").string() +
             " is a folder, where the pull keeps the manifest of the pull before: move it or remove it, then pull "
             "again"},
        {Tree{{"configuration.yaml/mine", "kept"}},
         (folder / "configuration.yaml").string() +
             " is a folder, where the pull keeps the dataset's configuration: move it or remove it, then pull again"},
    };
    for (const auto& [left, message] : cases) {
        SCOPED_TRACE(left.begin()->first);
        fs::remove_all(folder);
        pull();
        // The first part of the path, such as "manifest.json" of "manifest.json/mine", is what the
        // pull left there. It has to go before a folder of that name can be made. Where nothing
        // has the name, `remove` does nothing.
        fs::remove(folder / fs::path(left.begin()->first).begin()->native());
        write_tree(folder, left);
        if (message.empty()) {
            EXPECT_NO_THROW(pull());
            expect_published_bytes();
            continue;
        }
        const auto refused = read_tree(folder);
        EXPECT_THAT([&] { pull(); }, test::throws<DatasetError>(testing::Eq(message)));
        // A refusal leaves the folder as it was, with the user's file in it. Once that is moved
        // away, the next pull has to end whole, as the message says.
        EXPECT_EQ(read_tree(folder), refused);
        fs::remove_all(folder / fs::path(left.begin()->first).begin()->native());
        pull();
        expect_published_bytes();
    }

    // The file named is the one that was read.
    fs::rename(folder / "manifest.json", folder / "old_manifest.json");
    // With "manifest.json" renamed, the old manifest is the one left to read, and its text breaks
    // off. The error has to name that file, and the pull after it has to succeed.
    files::write(folder / "old_manifest.json", "{\"files\": ");
    EXPECT_THAT([&] { pull(); }, test::throws<JSONFileParseError>("couldn't parse json data from " +
                                                                  (folder / "old_manifest.json").string()));
    pull();
    expect_published_bytes();
}

TEST_F(Pull, EndsAtTheFailureItselfWithoutAPauseAfterIt) {
    publish({{"a", "1"}, {"b", "1"}});
    write_tree(folder, {{"a/the user's own", "kept"}});
    // Holds both downloads, so that "a" can't fail to land before the clock has been slowed down.
    platform.inject({.path = "/files/", .times = ALWAYS, .hold = true});
    const auto installer = start();
    ASSERT_TRUE(test::eventually([&] { return fetched().size() == 2; }));
    // From here on, a pause of a second would outlast the test's patience.
    loop::set_clock_speed(0.001);
    platform.clear_faults();
    ASSERT_TRUE(test::eventually([&] { return installer.error() != nullptr; }));
    EXPECT_EQ(message_of(installer.error()),
              "couldn't put a in the dataset: a folder that the pull didn't make is in its place");
    loop::set_clock_speed(500);
}

struct Call {
    std::string name;
    /// The names of files, of the files behind descriptors, and AT_FDCWD, as the tracer writes them.
    std::vector<std::string> paths;
    /// The files that it names, each by its whole path: a name in a folder that a descriptor holds is joined to it.
    std::vector<std::string> files;
    /// As the tracer quotes them, the bytes written among them.
    std::string arguments;
    /// Places in the order of events.
    std::size_t began = 0;
    std::size_t ended = 0;
};

/// The calls ending in "at" name each file by a folder and a name in it, and the name is empty for the descriptor's
/// own.
std::vector<std::string> named_files(const std::string& call, const std::vector<std::string>& paths) {
    if (!call.ends_with("at") && !call.ends_with("at2")) {
        return paths;
    }
    std::vector<std::string> files;
    // The paths come in pairs of folder and name: "/d", "x", "/e", "" give "/d/x" and "/e".
    for (std::size_t i = 0; i + 1 < paths.size(); i += 2) {
        const auto& name = paths[i + 1];
        files.push_back(name.empty() ? paths[i] : (fs::path(paths[i]) / name).string());
    }
    return files;
}

/// The calls of `command` that succeeded in writing, syncing, closing, removing, renaming or linking files, in the
/// order in which they ended. `meanwhile` runs while the command does.
std::vector<Call> traced_file_calls(std::vector<std::string> command, const std::function<void()>& meanwhile) {
    const auto trace = test::scratch() / "trace";
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");  // Leaks can't be looked for under a tracer.
    // The paths behind descriptors are needed to know which file a write or a sync is about, and
    // strings of up to 2048 bytes so that the record's list isn't cut short. Threads are followed
    // too, and each line then starts with the number of its thread.
    command.insert(
        command.begin(),
        {"env", fmt::format("ASAN_OPTIONS={}:detect_leaks=0", sanitizer_options ? sanitizer_options : ""), "strace",
         "--follow-forks", "--decode-fds=path", "--quiet=all", "-s", "2048", "-e", "signal=none", "-e",
         "trace=write,fsync,fdatasync,syncfs,close,unlink,unlinkat,rename,renameat,renameat2,link,linkat", "-o",
         trace.string()});
    test::Child child(command);
    meanwhile();
    const auto finished = child.wait();
    EXPECT_EQ(finished.status, 0) << finished.err;

    // A call that another thread interrupts is written in two parts.
    constexpr std::string_view UNFINISHED = " <unfinished ...>";
    const std::regex resumed(R"(^\d+ +<\.\.\. \w+ resumed>(.*)$)");
    // The result has to be a number without a sign. A failed call ends in -1 and the name of an
    // error, so it doesn't match and leaves no event.
    const std::regex call(R"(^\d+ +(\w+)\((.*)\) += \d+$)");
    const std::regex path(R"re("([^"]*)"|<([^>]*)>|AT_FDCWD)re");
    std::map<std::string, std::pair<std::string, std::size_t>> beginnings;
    std::vector<Call> calls;
    std::istringstream lines(files::read(trace));
    std::size_t place = 0;
    for (std::string line; std::getline(lines, line); ++place) {
        const auto thread = line.substr(0, line.find(' '));
        std::size_t began = place;
        std::smatch parts;
        if (line.ends_with(UNFINISHED)) {
            // A thread is in one system call at a time, so one beginning for each thread is
            // enough. The second part is joined to it below and then read like a call written
            // whole.
            beginnings[thread] = {line.substr(0, line.size() - UNFINISHED.size()), place};
            continue;
        }
        if (std::regex_match(line, parts, resumed)) {
            began = beginnings[thread].second;
            line = beginnings[thread].first + parts[1].str();
        }
        if (std::regex_match(line, parts, call)) {
            auto& traced =
                calls.emplace_back(Call{.name = parts[1], .arguments = parts[2], .began = began, .ended = place});
            const auto& arguments = traced.arguments;
            // The bytes of a write can look like paths too. The file behind its descriptor comes
            // first, and `judge` takes just that one for a write.
            for (std::sregex_iterator found(arguments.begin(), arguments.end(), path), end; found != end; ++found) {
                traced.paths.push_back((*found)[1].matched ? (*found)[1] : (*found)[2]);
            }
            traced.files = named_files(traced.name, traced.paths);
        }
    }
    return calls;
}

/// What the pull that failed had still to put on the disk.
std::set<std::string> unsynced_files(const fs::path& folder) {
    const auto record = json::parse(files::read(folder / ".orvex-unsynced"));
    std::set<std::string> paths;
    for (const auto& path : record.at("files")) {
        paths.insert(path.get<std::string>());
    }
    return paths;
}

/// Whether the record of unsynced files has been cut down to files whose paths hold `held`, which are held back.
bool is_cut_down_to(const fs::path& folder, const std::string& held) {
    if (!io_info::file_exists(folder / ".orvex-unsynced")) {
        return false;
    }
    const auto unsynced = unsynced_files(folder);
    // The check for emptiness is needed because `all_of` holds for an empty set, which would pass
    // for a record cut down to the held files.
    return !unsynced.empty() &&
           std::ranges::all_of(unsynced, [&](const auto& path) { return path.find(held) != std::string::npos; });
}

/// What a trace of a pull shows against the order that keeps a dataset folder true to its manifest after a power cut:
/// the manifest takes its place once the file system is synced after its writing and the removals, and so does the
/// record of what is still to be fetched. Every file takes its place after both. The record, whenever it is cut down,
/// and at last when it goes, leaves out only files that a sync which began after their placement has written out.
struct Verdict {
    std::vector<std::string> faults;
    /// Each file that took its place, by its whole path, with the place of its placement.
    std::map<std::string, std::size_t> placements;
    // Placements of the record after its first, which brings the whole list. Tests ask for more
    // than 0, since without one the rule for cut-downs would never have been tried.
    int cut_downs = 0;
    bool is_record_removed = false;
};

// Goes through the calls once, in the order in which they ended, and keeps what later calls are
// checked against: when each file was last written or closed, what was written to it, the last
// removal, the syncs, the first placement of the record and the placements of files.
Verdict judge(const std::vector<Call>& calls, const fs::path& folder) {
    const auto partial = (folder / ".orvex-partial").string();
    const auto manifest = (folder / "manifest.json").string();
    const auto record = (folder / ".orvex-unsynced").string();
    Verdict verdict;
    auto& placements = verdict.placements;
    std::map<std::string, std::size_t> written;
    std::map<std::string, std::string> contents;
    std::size_t last_removal = 0;
    std::vector<Call> syncs;
    std::optional<std::size_t> record_placed;
    const auto synced_between = [&](std::size_t after, std::size_t before) {
        return std::ranges::any_of(syncs, [&](const Call& sync) {
            // A sync counts only if it lies wholly between the two places. For a file placed at 10
            // and a record replaced at 20, a syncfs from 11 to 15 counts, but one from 9 to 15
            // doesn't, as it may have passed the file by before it was placed. The sync of a
            // single file never counts.
            return sync.name == "syncfs" && sync.began > after && sync.ended < before;
        });
    };
    const auto fault = [&](std::string text) { verdict.faults.push_back(std::move(text)); };
    for (const auto& call : calls) {
        const auto& name = call.name;
        const auto& files = call.files;
        // A file opened without a name is given one by linkat from its descriptor and an empty
        // name. Its source is then no path in the partial folder, so it has to be recognised by
        // that form.
        const bool is_unnamed_draft = name == "linkat" && call.paths.size() == 4 && call.paths[1].empty();
        if (name == "fsync" || name == "fdatasync" || name == "syncfs") {
            syncs.push_back(call);
        } else if ((name == "close" || name == "write") && !files.empty()) {
            written[files[0]] = call.ended;
            if (name == "write") {
                contents[files[0]] += call.arguments;
            }
        } else if (name.starts_with("unlink") && files.back() == record) {
            // This branch comes before the one for other removals, so that the end of the record
            // isn't taken for a removal that the manifest has to wait for. With the record gone
            // nothing vouches for any file, so each file placed so far has to be synced.
            verdict.is_record_removed = true;
            for (const auto& [file, placed] : placements) {
                if (!synced_between(placed, call.began)) {
                    fault("the record went before " + file + " was synced");
                }
            }
        } else if (name.starts_with("unlink") && files.back().starts_with(folder.string()) &&
                   !files.back().starts_with(partial)) {
            // Removals in the partial folder are left out: they touch no file of the dataset, and
            // so the manifest needn't wait for them.
            last_removal = call.ended;
        } else if (name.starts_with("rename") && files.back() == record && !record_placed) {
            record_placed = call.ended;
        } else if (name.starts_with("rename") && files.back() == record) {
            ++verdict.cut_downs;
            // The last file of a rename is its target and the one before it its source, so this is
            // the text that was written to the draft before it took the record's name.
            const auto& listed = contents[files.at(files.size() - 2)];
            // The tracer puts three dots after the closing quote of a string that it shortens. A
            // path missing from such text proves nothing, so that is reported as a fault of its
            // own.
            if (listed.find("\"...") != std::string::npos) {
                fault("the trace cut the record short: " + listed);
            }
            for (const auto& [file, placed] : placements) {
                // The tracer writes the quotes of the JSON text with a backslash, so the pattern
                // has them too. With the quotes a path can't be found as a part of a longer one.
                const auto quoted = fmt::format(R"(\"{}\")", fs::path(file).lexically_relative(folder).string());
                if (listed.find(quoted) == std::string::npos && !synced_between(placed, call.began)) {
                    fault(file + " left the record before it was synced");
                }
            }
        } else if ((name.starts_with("rename") || name.starts_with("link")) &&
                   (is_unnamed_draft || files.at(files.size() - 2).starts_with(partial))) {
            const auto& from = files.at(files.size() - 2);
            const auto& to = files.back();
            if (to == manifest) {
                // The later of the draft's last write and the last removal is where the sync has
                // to start from. A syncfs after it covers both.
                if (!synced_between(std::max(written[from], last_removal), call.began)) {
                    fault("the manifest took its place before the removals were synced");
                }
                // The manifest isn't counted among the placements, which can then be compared in
                // number with the files that were fetched.
                continue;
            }
            if (!record_placed) {
                fault(to + " took its place before the record");
            } else if (!synced_between(*record_placed, call.began)) {
                fault(to + " took its place before the record was synced");
            }
            placements[to] = call.ended;
        }
    }
    return verdict;
}

/// `calls` with a cut-down of the record, listing `listed`, right after the call at `place`.
std::vector<Call> with_cut_down(std::vector<Call> calls, std::size_t place, const fs::path& folder,
                                const std::vector<std::string>& listed) {
    const auto draft = (folder / ".orvex-cut-down").string();
    // Written with the backslashes that the tracer would add, since `judge` looks for the paths in
    // that form. It searches the text and doesn't parse it.
    std::string record = R"({\"boot\": \"now\", \"files\": [)";
    for (const auto& path : listed) {
        record += fmt::format(R"(\"{}\", )", path);
    }
    record += "]}";
    // Both added calls share the place of the call that they follow, so no sync can lie between
    // that call and them. A file placed by that very call is therefore unsynced for the cut-down.
    const auto at = calls[place].ended;
    const std::vector<Call> cut_down{
        {.name = "write", .paths = {draft}, .files = {draft}, .arguments = record, .began = at, .ended = at},
        {.name = "rename",
         .paths = {draft, (folder / ".orvex-unsynced").string()},
         .files = {draft, (folder / ".orvex-unsynced").string()},
         .began = at,
         .ended = at}};
    calls.insert(calls.begin() + static_cast<std::ptrdiff_t>(place) + 1, cut_down.begin(), cut_down.end());
    return calls;
}

TEST_F(Pull, HasOnTheDiskWhatItsManifestVouchesForBeforeAPowerCutCouldTakeIt) {
    publish(many_files(12));
    pull();
    // Of the 12 files, version 1 leaves out 4 and 9 and changes 0, 2, 6, 8 and 10. Those five are
    // fetched, and 2 and 8 of them are in "train/2/".
    publish(many_files(12, 1));
    platform.forget_received();
    if (test::run({"strace", "-o", "/dev/null", "true"}).status != 0) {
        GTEST_SKIP() << "strace can't trace here";
    }

    // Two of the files are held back until the record has been cut down to them.
    const std::string held = "train/2/";
    platform.inject({.path = held, .times = ALWAYS, .hold = true});
    // With three downloads at once, the two held ones leave one free to fetch the other files, so
    // that the record can be cut down to the held ones while they wait.
    const auto calls = traced_file_calls(quick_pull(3), [&] {
        EXPECT_TRUE(test::eventually([&] { return is_cut_down_to(folder, held); }));
        platform.clear_faults();
    });
    const auto verdict = judge(calls, folder);
    EXPECT_THAT(verdict.faults, IsEmpty());
    EXPECT_TRUE(verdict.is_record_removed);
    EXPECT_GT(verdict.cut_downs, 0);
    ASSERT_EQ(verdict.placements.size(), fetched().size());
    expect_published_bytes();

    // A cut-down between the placement of a held file and any sync after it, as a checkpoint that falls due then
    // makes, must keep that file; so it passes when it lists every file placed so far, and fails, naming the file, when
    // it lists all of them but that one.
    const auto last =
        std::ranges::max_element(verdict.placements, {}, [](const auto& placed) { return placed.second; });
    const auto& [file, placed] = *last;
    // The held files were let go only after the cut-down, so one of them has to be the last to
    // land. The check below depends on it, as no later sync may lie between the placement and the
    // cut-down that is added.
    ASSERT_THAT(fs::path(file).lexically_relative(folder).string(), StartsWith(held));
    std::vector<std::string> others;
    for (const auto& [other, _] : verdict.placements) {
        if (other != file) {
            others.push_back(fs::path(other).lexically_relative(folder).string());
        }
    }
    auto all = others;
    all.push_back(fs::path(file).lexically_relative(folder).string());
    const auto place = static_cast<std::size_t>(
        std::ranges::find_if(calls, [&](const Call& call) { return call.ended == placed; }) - calls.begin());
    // Shows that `judge` can find the fault at all: the same made-up cut-down passes with the last
    // file in its list and fails without it. An empty list of faults from the real trace would
    // mean little otherwise.
    EXPECT_THAT(judge(with_cut_down(calls, place, folder, all), folder).faults, IsEmpty());
    EXPECT_THAT(judge(with_cut_down(calls, place, folder, others), folder).faults,
                ElementsAre(file + " left the record before it was synced"));
}

TEST_F(Pull, FetchesAgainAfterAPowerCutWhatItHadNotSynced) {
    publish(many_files(30));
    pull();
    const auto changed = many_files(30, 1);
    const std::string gone = "train/2/2.jpg";
    platform.inject({.path = gone, .times = ALWAYS, .status = 404});
    publish(changed);
    EXPECT_THROW(pull(), DatasetError);
    const auto unsynced = unsynced_files(folder);
    EXPECT_THAT(unsynced, Contains(gone));
    platform.clear_faults();

    // As the system leaves them when it goes down before writing them out: the next boot finds them torn.
    auto record = json::parse(files::read(folder / ".orvex-unsynced"));
    // A record from this boot describes files that the running system still has in memory. Another
    // boot makes the pull take the listed files for torn, which stands here for a power cut.
    record["boot"] = "an earlier boot";
    files::write(folder / ".orvex-unsynced", json::dump(record));
    for (const auto& path : unsynced) {
        // The file that the platform refused never landed, though it is listed, so there may be
        // nothing to shorten.
        if (fs::exists(folder / path)) {
            fs::resize_file(folder / path, 3);
        }
    }
    pull();
    expect_published_bytes();
    const auto refetched = fetched();
    // Equal sets, not just a part: whatever the record listed is fetched again, the refused file
    // among it, and no file outside it is.
    EXPECT_EQ(std::set<std::string>(refetched.begin(), refetched.end()), unsynced);

    // A record that can't be read tells nothing of what may be torn.
    test::write_file(folder / ".orvex-unsynced", "{\"boot\": ");
    pull();
    expect_published_bytes();
    // With nothing known about which files are whole, the pull has to fetch all 24 files of this
    // version again: 30 less the six that version 1 leaves out.
    EXPECT_EQ(fetched().size(), changed.size());

    // A record as records once were, with each file's address and tag.
    const std::string torn = "train/1/1.jpg";
    // Here "files" is an object with the paths as keys, where the newer records read above have a
    // list. The pull has to read the old form too, and take from it that this one file is torn.
    const Json files{{torn, {{"url", platform.file_url("datasets/pets/" + torn)}, {"etag", "1"}}}};
    files::write(folder / ".orvex-unsynced", json::dump({{"boot", "an earlier boot"}, {"files", files}}));
    fs::resize_file(folder / torn, 3);
    pull();
    expect_published_bytes();
    EXPECT_THAT(fetched(), ElementsAre(torn));
}

TEST_F(Pull, AfterAPowerCutFetchesAgainOnlyWhatHadNotLandedByItsLastCheckpoint) {
    // A long pull: a third of its files are held back, while the clock runs on to a checkpoint.
    publish(many_files(30));
    const std::string held = "train/1/";
    platform.inject({.path = held, .times = ALWAYS, .hold = true});
    // 16 downloads at once are more than the 10 held ones, so the other 20 files still get through
    // and can leave the record.
    test::Child child(quick_pull(16));
    ASSERT_TRUE(test::eventually([&] { return is_cut_down_to(folder, held); })) << child.err();
    child.signal(SIGKILL);
    child.wait();
    platform.clear_faults();

    // As the next boot finds it.
    auto record = json::parse(files::read(folder / ".orvex-unsynced"));
    record["boot"] = "an earlier boot";
    files::write(folder / ".orvex-unsynced", json::dump(record));
    pull();
    expect_published_bytes();
    for (const auto& path : fetched()) {
        EXPECT_THAT(path, StartsWith(held));
    }
    // Files 1, 4, 7 and so on up to 28 are in "train/1/", ten of the 30. The 20 others had landed
    // and been synced by the checkpoint, so a new boot doesn't put them in doubt.
    EXPECT_EQ(fetched().size(), 10);
}

TEST_F(Pull, ADamagedManifestFailsOnePullOnly) {
    publish(many_files(3));
    // The manifest breaks off, so it can't tell whether "left.jpg" belongs to an earlier pull. The
    // second pull has to succeed and leave exactly the published files, which means that
    // "left.jpg" is gone as well.
    write_tree(folder, {{"manifest.json", "{\"files\": {"}, {"train/images/left.jpg", "over"}});
    EXPECT_THROW(pull(), JSONFileParseError);
    pull();
    expect_published_bytes();
}

TEST_F(Pull, FailsAtOnceOnAFullDiskAndKeepsWhatWasWhole) {
    if (const auto reason = cannot_mount()) {
        GTEST_SKIP() << *reason;
    }
    publish(many_files(4));
    pull();
    auto before = read_tree(folder);
    auto grown = many_files(4);
    grown["large"] = std::string(1'000'000, 'x');
    publish(grown);
    platform.forget_received();

    // The four small files come to less than 7 kB and fit in the 256'000 bytes, while "large" with
    // its million can't. The disk therefore fills up during that one download, with the rest of
    // the dataset whole.
    const auto full = on_small_disk(folder, 256'000, quick_pull(4));
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_THAT(full.err, HasSubstr("there is no space left for the dataset in " + folder.string() +
                                    ": No space left on device"));
    auto after = read_tree(folder);
    // The failed pull leaves the new manifest, the old one and the record of unsynced files, where
    // the folder had one manifest before: 3 + 1 = 4. Without these records the two trees have to
    // be equal.
    EXPECT_EQ(after.erase("manifest.json") + after.erase("old_manifest.json") + after.erase(".orvex-unsynced") +
                  before.erase("manifest.json"),
              4);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(folder / ".orvex-partial"));
    EXPECT_THAT(fetched(), ElementsAre("large"));

    pull();
    expect_published_bytes();
    // The four files that were whole are not fetched again, as the records left by the failed pull
    // still vouch for them.
    EXPECT_THAT(fetched(), ElementsAre("large"));
}

TEST_F(Pull, HasFiveHundredDownloadsInFlightWithinTheUsualLimitOnOpenFiles) {
    rlimit open_files{};
    ::getrlimit(RLIMIT_NOFILE, &open_files);
    open_files.rlim_cur = open_files.rlim_max;  // For the platform's ends of the connections.
    ::setrlimit(RLIMIT_NOFILE, &open_files);
    publish(many_files(520));

    // Where the hard limit is no higher, some of the 500 have to wait for a connection.
    for (const auto& [limits, at_once] : {std::pair{"--nofile=1024:", 500U}, std::pair{"--nofile=1024:1024", 200U}}) {
        fs::remove_all(folder);
        platform.forget_received();
        platform.inject({.path = "/files/", .times = ALWAYS, .hold = true});
        auto command = quick_pull(DEFAULT_PARALLEL_FILES_COUNT);
        // "1024:" sets the soft limit alone, so the pull may raise it as far as the hard one.
        // "1024:1024" sets both and leaves it no such room, so it has to make do with fewer
        // connections.
        command.insert(command.begin(), {"prlimit", limits});
        test::Child child(command);
        ASSERT_TRUE(test::eventually([&, wanted = at_once] { return fetched().size() >= wanted; })) << child.err();
        // All the replies are held, so the requests seen are the downloads in flight. 20 of the
        // 520 files have to wait for a place even at the full 500.
        EXPECT_LE(fetched().size(), 500);
        platform.clear_faults();
        EXPECT_EQ(child.wait().status, 0);
        EXPECT_EQ(fetched().size(), 520);
        expect_published_bytes();
    }
}

/// An image and its label in folders of their own for each of `count` sequences, as datasets of videos have them.
Tree sequence_folders(int count) {
    Tree tree;
    for (int i = 0; i < count; ++i) {
        tree[fmt::format("train/images/d{:05}/0.png", i)] = std::string(100 + i % 50, 'p');
        tree[fmt::format("train/labels/d{:05}/0.json", i)] = "{}";
    }
    return tree;
}

TEST_F(Pull, FitsItselfToTheOpenFilesThatItMayHaveAndEndsAtOnceNamingTheLimitWhereTooFewAreLeft) {
    rlimit open_files{};
    ::getrlimit(RLIMIT_NOFILE, &open_files);
    open_files.rlim_cur = open_files.rlim_max;  // For the platform's ends of the connections.
    ::setrlimit(RLIMIT_NOFILE, &open_files);
    // 1'500 sequences make 3'000 folders with one file in each, so a pull that kept a descriptor
    // open for every folder would run out at a limit of 1'024.
    publish(sequence_folders(1'500));
    // The command line names no project, so it has to be set beforehand. The system folder is
    // needed too, since the program refuses to pull without it and asks for setup.
    authentication::set_project("12");
    fs::create_directories(config::get_system_folder_path());
    const auto pull_within = [](const std::string& limits, const std::string& parallel) {
        test::Child child({"prlimit", "--nofile=" + limits, test::program("orvex"), "dataset", "pull", "pets",
                           "--parallel", parallel});
        return child.wait(Seconds{30});  // Its manifest alone takes 5 seconds to build.
    };

    struct Case {
        std::string limits;
        std::string parallel;
        int status;
    };
    // More folders than the usual limit; the downloads that a low limit leaves room for; too few for any pull, also
    // for its records.
    for (const auto& [limits, parallel, status] :
         {Case{"1024:1024", "500", 0}, Case{"256:256", "50", 0}, Case{"30:30", "500", 1}, Case{"12:12", "500", 1},
          Case{"11:11", "1", 1}}) {
        SCOPED_TRACE(limits);
        if (status != 0 && std::string_view(ORVEX_SANITIZERS).find("undefined") != std::string_view::npos) {
            // Its check of an object's type asks through a pipe of its own whether the memory can be read, so with no
            // descriptor left it takes the exception that tells of it for an object of the wrong type.
            std::cout << "skipped " << limits
                      << ": the undefined-behaviour sanitizer needs descriptors to check types\n";
            continue;
        }
        fs::remove_all(folder);
        const auto pulled = pull_within(limits, parallel);
        EXPECT_EQ(pulled.status, status) << pulled.err;
        if (status == 0) {
            expect_published_bytes();
            continue;
        }
        // The number before the colon is the soft limit, which the message has to quote: "30:30"
        // gives "30".
        const auto limit = limits.substr(0, limits.find(':'));
        EXPECT_THAT(pulled.err, HasSubstr("the process may have " + limit +
                                          " open at once (ulimit -n), and the pull "
                                          "needs up to "));
        // Fewer downloads at once would not help: the pull runs no more than the limit leaves room for.
        EXPECT_THAT(pulled.err,
                    testing::AllOf(HasSubstr("Raise the limit with ulimit -n"), Not(HasSubstr("--parallel"))));
        // Many downloads can fail for the same reason at once. The user is to get a short message,
        // not a line for each of them.
        EXPECT_LE(std::ranges::count(pulled.err, '\n'), 4) << pulled.err;
    }
    // The next pull with enough of them ends the one that could not.
    EXPECT_EQ(pull_within("1024:1024", "500").status, 0);
    expect_published_bytes();
}

TEST_F(Pull, FromTheCommandLineSaysWhenItWasInterruptedThatTheNextGoesOn) {
    publish(many_files(30));
    authentication::set_project("12");
    fs::create_directories(config::get_system_folder_path());
    // The statuses are 128 and the number of the signal, 2 for SIGINT and 15 for SIGTERM, as
    // shells report a program that a signal ended.
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        platform.forget_received();
        // Holds the replies, so that the pull can't finish before the signal reaches it. Waiting
        // for a first request makes sure that it is already downloading.
        platform.inject({.path = "/files/", .times = ALWAYS, .hold = true});
        test::Child child({test::program("orvex"), "dataset", "pull", "pets", "--subfield", "object-detection"});
        ASSERT_TRUE(test::eventually([&] { return !fetched().empty(); })) << child.err();
        child.signal(signal);
        const auto interrupted = child.wait();
        EXPECT_EQ(interrupted.status, status);
        EXPECT_THAT(
            interrupted.err,
            EndsWith("\n[*] the pull was interrupted: orvex dataset pull pets goes on from where it stopped\n"));
        platform.clear_faults();
    }
    EXPECT_EQ(test::run({test::program("orvex"), "dataset", "pull", "pets"}).status, 0);
    expect_published_bytes();
}

TEST_F(Pull, OnACloudMachineCopiesFromTheBucketWithEveryValueQuoted) {
    // The fixture unsets this variable, which keeps the other tests with the loopback platform.
    // Here it is set, and the pull copies from the bucket through gcloud instead.
    test::set_variable("GCLOUD_VM_NAME", "");
    test::set_variable("ORVEX_DATASET_BUCKET_PREFIX", "gs://data-");
    auto args = installation_args();
    args["dataset_id"] = "3 $(false);'";
    // No manifest is fetched on this way, so the classes for the configuration have to come with
    // the arguments.
    args["classes"] = json::parse(CLASSES);
    {
        const test::StandIn gcloud("gcloud");
        pull({}, args);
        const std::string bucket = "gs://data-production-v1/projects/12/datasets/3 $(false);'";
        EXPECT_THAT(gcloud.calls(), ElementsAre(ElementsAre("alpha", "storage", "cp", "-r", bucket + "/train",
                                                            bucket + "/valid", bucket + "/test", folder.string())));
    }
    const Json manifest{{"files", Json::object()}, {"classes", args["classes"]}};
    EXPECT_EQ(read_tree(folder),
              (Tree{{"manifest.json", json::dump(manifest, 4)}, {"configuration.yaml", configuration_of("pets")}}));
    EXPECT_THAT(log.lines(), ElementsAre("info: pulling pets dataset...",
                                         testing::MatchesRegex("info: pets dataset pulled successfully in [^:]*")));
    EXPECT_THAT(platform.received(), IsEmpty());

    const test::StandIn failing("gcloud", "exit 3");
    EXPECT_THAT([&] { pull({}, args); }, test::throws<DatasetError>(EndsWith("status 3")));
}

TEST_F(Pull, FromTheCommandLine) {
    publish(many_files(4));
    const std::vector<std::string> command{test::program("orvex"), "dataset", "pull", "pets", "--parallel", "2"};
    authentication::set_project("12");
    // Run before the system folder exists, to see that the program sends the user to setup and
    // fails, where it could have started a pull with nowhere to put it.
    const auto unprepared = test::run(command);
    EXPECT_EQ(unprepared.status, 1);
    EXPECT_THAT(unprepared.err, HasSubstr("setup"));

    fs::create_directories(config::get_system_folder_path());
    const auto pulled = test::run(command);
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_THAT(pulled.out, HasSubstr("4 new\n"));
    expect_published_bytes();

    publish(many_files(5));
    // Going from 4 to 5 files adds just "train/1/4.jpg", so the file that the platform refuses is
    // the only one this pull has to fetch, and the error must name it.
    platform.inject({.path = "train/1/4.jpg", .times = ALWAYS, .status = 404});
    const auto gone = test::run(command);
    EXPECT_EQ(gone.status, 1);
    EXPECT_THAT(gone.err, HasSubstr("couldn't download train/1/4.jpg: gave up on " +
                                    platform.file_url("datasets/pets/train/1/4.jpg") +
                                    ": the server keeps answering with status 404"));
}

}  // namespace
}  // namespace orvex::setup
