/*
 * Installs a small algorithm called probe from a platform that runs locally, and checks what ends
 * up on disk and what was requested. The fixtures start the platform, point the settings at it and
 * publish code and weights; tests then change what is published or inject faults, and install.
 * Installing goes on after install returns, so its outcome is polled for. The last tests download
 * single images from the same platform into the media folder.
 */
#include "orvex/client/installer.hpp"

#include <opencv2/imgcodecs.hpp>

#include "orvex/data/algorithms.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/io/files.hpp"
#include "orvex/vision/computer_vision_api.hpp"
#include "orvex/vision/image.hpp"
#include "orvex/vision/media.hpp"

#include "local_platform/local_platform.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using local_platform::Fault;
using test::throws;

Json args_with(Json weights, const std::string& name = "probe", const std::string& version = "v2") {
    return {{"algorithm_name", name}, {"version", version}, {"weights", Json::array({std::move(weights)})}};
}

class WithPlatform : public Test {
protected:
    WithPlatform() {
        // Members are built before this body runs, so the platform can already give its URL and
        // token, which must be in place before an installation starts.
        test::set_variable("ORVEX_API_BASE_URL", platform.url());
        user_auth::save_authorization_token(platform.username(), platform.token());
        loop::set_clock_speed(500);
    }

    test::LogCapture log;
    local_platform::LocalPlatform platform{{.folder = test::scratch() / "platform"}};
};

class Installer : public WithPlatform {
protected:
    Installer() {
        publish("algorithm.py", "first");
        publish("old.py", "");
        test::write_file("platform/weights/probe/cats:a", "trained");
    }

    static void publish(const std::string& file, const std::string& text) {
        test::write_file("platform/algorithms/probe/" + file, text);
    }

    /// The failure's text, or nothing.
    static std::string install(Json weights = "", AlgorithmInstallerOptions options = {.retry = true}) {
        AlgorithmInstaller installer(args_with(std::move(weights)), std::move(options));
        loop::run_until_complete(installer.install());
        // install only starts the work, so the helper waits here until the installer is done or
        // holds an error.
        EXPECT_TRUE(test::eventually([&] { return !installer.installing() || installer.error(); }));
        // A failed installer still counts as installing, so installing alone can't tell failure
        // from progress.
        EXPECT_EQ(installer.installing(), installer.error() != nullptr);
        return installer.error() ? describe(installer.error()) : "";
    }

    std::vector<std::string> installed() const { return test::list_files(api.get_code_path().parent_path()); }
    std::string code() const { return files::read(api.get_code_path() / "algorithm.py"); }

    /// Has the platform describe the weights "cats:a" wrongly.
    Fault misdescribe(int size, const std::string& sha256) const {
        const Json file{{"url", platform.file_url("weights/probe/cats:a")}, {"size", size}, {"sha256", sha256}};
        return {.path = "/v2/weights/", .status = 200, .body = json::dump(file)};
    }

    ComputerVisionAPI api{"probe", "object-detection", "v2"};
};

TEST_F(Installer, FetchesOnlyWhatIsMissingOrHasChanged) {
    ASSERT_EQ(install("cats:a"), "");
    EXPECT_EQ(files::read(api.get_weights_path("cats:a")), "trained");
    EXPECT_EQ(algorithms::get("probe"),
              (algorithms::Algorithm{"probe", "computer-vision", "object-detection", "yolo_darknet"}));

    platform.forget_received();
    // These weights exist only on this machine, so they must be found by their name without the
    // .pt, and not requested.
    test::write_file(api.get_weights_destination("local").string() + ".pt", "trained here");
    for (const Json& weights : Json::array({"cats:a", "local", "", nullptr})) {
        EXPECT_EQ(install(weights), "");
    }
    EXPECT_THAT(platform.requests(), Each(Field(&local_platform::Received::path, "/algorithms/probe/versions/v2/")));

    publish("algorithm.py", "second");
    fs::remove(test::scratch() / "platform/algorithms/probe/old.py");
    test::write_file("platform/weights/probe/words/best.pdparams", "packed");
    ASSERT_EQ(install("words", {.zip_weights = true}), "");
    EXPECT_EQ(code(), "second");
    // Weights named cats:a go to cats/a, while a name without a tag, such as words, goes to
    // words/default. The withdrawn old.py is gone.
    EXPECT_THAT(installed(),
                ElementsAre("code/.installed", "code/algorithm.py", "versions/v2/training/cats/a/best/best",
                            "versions/v2/training/local/default/best/best.pt",
                            "versions/v2/training/words/default/best/best.pdparams"));
}

TEST_F(Installer, AFailureLeavesTheEarlierInstallationAsItWas) {
    ASSERT_EQ(install(), "");
    const auto before = installed();
    publish("algorithm.py", "second");

    // The first fault hits the version's description, the next two the code, where "other code"
    // makes the 10 bytes. The weights really have 7 bytes, so announcing 8 fails on the size,
    // while announcing 7 gets past that check and fails on the hash.
    for (const auto& [fault, text] : std::vector<std::pair<Fault, std::string>>{
             {{.path = "/versions/v2/", .status = 403}, "injected fault"},
             {{.path = "/built/", .status = 404}, "status 404"},
             {{.path = "/built/", .status = 200, .body = "other code"}, "the code of probe came as 10 bytes"},
             {misdescribe(8, ""), "came as 7 bytes in place of 8"},
             {misdescribe(7, std::string(64, '0')), "wrong SHA-256"},
         }) {
        platform.inject(fault);
        EXPECT_THAT(install("cats:a"), HasSubstr(text));
        // File names alone are compared here; the content is checked at the end, where the code
        // must still be the first one.
        EXPECT_EQ(installed(), before) << text;
    }
    platform.set_away(true);
    // Without retry an unreachable platform is an error; with the helper's default the installer
    // would go on trying.
    EXPECT_THAT(install("", {.retry = false}), StartsWith("couldn't reach the platform"));
    platform.set_away(false);

    fs::remove(test::scratch() / "platform/algorithms/probe/algorithm.py");
    EXPECT_THAT(install(), HasSubstr("holds no algorithm.py"));
    EXPECT_EQ(code(), "first");
}

TEST_F(Installer, RequirementsAreInstalledOnceAndMustSucceed) {
    publish("requirements.txt", "torch");
    test::set_variable("ORVEX_PYTHON", "offline-python");
    // This script plays a Python whose pip fails: its stderr must reach the error's text, and
    // neither files nor a saved algorithm may remain.
    const test::StandIn offline("offline-python", "echo no such package >&2; exit 1");
    EXPECT_THAT(install(), EndsWith("requirements: no such package"));
    EXPECT_THAT(installed(), IsEmpty());
    EXPECT_EQ(algorithms::get("probe"), std::nullopt);

    test::set_variable("ORVEX_PYTHON", "online-python");
    // $5 is the path after -m pip install -r, so the script succeeds only if the file that it gets
    // asks for torch.
    const test::StandIn online("online-python", "grep -q torch \"$5\"");
    EXPECT_EQ(install(), "");
    EXPECT_EQ(install(), "");
    EXPECT_THAT(online.calls(), ElementsAre(ElementsAre("-m", "pip", "install", "-r", _)));
}

TEST_F(Installer, WaitsOutAnUnreachablePlatformAndReportsProgress) {
    loop::set_clock_speed(1e9);  // Every piece of a download is due for a report.
    // Three dropped requests have to be waited out. Then the file breaks off after 3 of its 7
    // bytes, and the download must go on from byte 3 and not start over.
    platform.inject({.path = "/versions/v2/", .times = 3, .drop = true});
    platform.inject({.path = "/files/", .cut_after = 3});
    Json last_report;
    const Remote remote{.send_download_progress = [&](Json report, std::string) -> Task<> {
        last_report = std::move(report);
        co_return;
    }};

    ASSERT_EQ(install("cats:a", {.remote = remote, .retry = true}), "");
    EXPECT_EQ(files::read(api.get_weights_path("cats:a")), "trained");
    EXPECT_EQ(platform.requests("/files/").back().range, "bytes=3-");
    EXPECT_GT(last_report["downloaded"], 0);
}

TEST_F(Installer, CancellingInstallsNothing) {
    platform.inject({.path = "/built/", .hold = true});
    AlgorithmInstaller installer(args_with("cats:a"), {.retry = true});
    loop::run_until_complete(installer.install());
    // The held answer keeps the download pending, and waiting for its request makes sure that
    // cancel strikes in the middle of it.
    ASSERT_TRUE(test::eventually([&] { return !platform.requests("/built/").empty(); }));
    loop::run_until_complete(installer.cancel());

    EXPECT_TRUE(test::eventually([&] { return fs::is_empty(api.get_code_path().parent_path()); }));
    // Cancelled is not installed: installing stays true, as it does after a failure.
    EXPECT_TRUE(installer.installing());
    EXPECT_EQ(algorithms::get("probe"), std::nullopt);
}

TEST_F(Installer, NamesCannotLeaveTheirFolders) {
    for (const auto& args : {args_with("", ".."), args_with("", "a/b"), args_with("", "probe", "../code"),
                             args_with("cats:.."), args_with("/etc"), args_with("cats::best")}) {
        EXPECT_THAT([&] { AlgorithmInstaller installer(args); }, throws<InstallationError>()) << args;
    }
    // The subfield comes from the platform, so it can be checked only once the installation runs,
    // not in the constructor.
    publish("platform.json", R"({"subfield_name": ".."})");
    EXPECT_THAT(install(), HasSubstr("not a valid subfield"));
}

using Images = WithPlatform;

TEST_F(Images, AreDownloadedLoadedAndDeleted) {
    // write_file runs first and makes the folder, which imwrite wouldn't do; PNG is lossless, so
    // the pixels can be compared exactly.
    cv::imwrite(test::write_file("platform/images/a.png", ""), cv::Mat(2, 3, CV_8UC3, cv::Scalar(1, 2, 3)));
    // One try fewer than the limit is cut short, so the last one succeeds.
    platform.inject({.path = "a.png", .times = URLImage::MAX_TRIES - 1, .cut_after = 5});
    {
        const URLImage image(platform.file_url("images/a.png"));
        // Two objects for one URL keep separate files: deleting the first one's leaves the twin's.
        const URLImage twin(image.url());
        loop::run_until_complete(image.download(true));
        loop::run_until_complete(twin.download());
        image.delete_();

        EXPECT_THAT(test::list_files(media_folder()), ElementsAre(twin.path()));
        EXPECT_EQ(loop::run_until_complete(Image(twin.path()).load()).at<cv::Vec3b>(1, 2), cv::Vec3b(1, 2, 3));
        EXPECT_THAT([&] { loop::run_until_complete(image.load()); }, throws<BadAlgorithmInput>(EndsWith("not found.")));
    }
    // The twin's file was never deleted by hand; it went when the block ended and the twin was
    // destroyed.
    EXPECT_THAT(test::list_files(media_folder()), IsEmpty());
}

TEST_F(Images, FailClearly) {
    test::write_file("platform/images/text.png", "no picture at all");
    const URLImage image(platform.file_url("images/text.png"));
    // Now as many tries are cut as are allowed, and no partial file may stay behind.
    platform.inject({.path = "text.png", .times = URLImage::MAX_TRIES, .cut_after = 5});
    EXPECT_THAT([&] { loop::run_until_complete(image.download(true)); }, throws<Error>(HasSubstr("couldn't download")));
    EXPECT_THAT(test::list_files(media_folder()), IsEmpty());

    // The faults are used up, so the download succeeds; that the bytes are no picture shows only
    // on loading.
    loop::run_until_complete(image.download());
    EXPECT_THAT([&] { loop::run_until_complete(image.load()); }, throws<BadAlgorithmInput>(EndsWith("not an image.")));
}

}  // namespace
}  // namespace orvex
