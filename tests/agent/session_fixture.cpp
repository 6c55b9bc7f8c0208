/*
 * Runs a machine client against a local platform and boils the platform's record of traffic down
 * to short text lines that a test can compare. The client listens on the test's thread while a
 * script on a second thread sends commands and takes lines in order; taken_ remembers how far it
 * has read. The probe algorithm is steered and observed through files in one scratch folder, which
 * the constructor writes into the algorithm's code.
 */
#include "session_fixture.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "orvex/agent/machine_client.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"

namespace orvex::machines {
namespace {

namespace fs = std::filesystem;
using local_platform::Received;

// The reply to a STOP on the channel "check" when nothing runs; line_of_message appends the
// channel because it isn't "web".
const std::string NO_SESSION = "ERROR no session is running currently. @check";

fs::path probe_file(const std::string& name) {
    return test::scratch() / "probe" / name;
}

// An envelope with a message gives "ERROR text", one with a response gives its type and dumped
// content, and a status gives its content alone. Download progress gives an empty line, which
// `lines` drops, since the number of such reports varies.
std::string line_of_message(const Json& envelope) {
    const auto& data = json::at(envelope, "data");
    std::string line;
    if (const auto* message = json::find(data, "message")) {
        line = json::text_at(data, "type") + " " + json::to_text(*message);
    } else if (const auto* response = json::find(data, "response")) {
        line = json::text_at(*response, "type") + " " + json::dump(json::at(*response, "content"));
    } else if (json::text_at(data, "type").ends_with("DOWNLOAD_PROGRESS")) {
        return {};
    } else {
        line = json::to_text(json::at(data, "content"));
    }
    line = text::replace_all(line, "TRAINING_SESSION_EXPERIMENT_API_", "T_");
    line = text::replace_all(line, "OBJECT_DETECTION_INFERENCE_SESSION_", "I_");
    const auto& channel = json::text_at(envelope, "channel_name");
    return channel == "web" ? line : line + " @" + channel;
}

std::string line_of(const Received& received) {
    constexpr std::string_view EXPERIMENT = "/projects/12/training/sessions/k/experiments/7/";
    if (received.kind == Received::Kind::MESSAGE) {
        return line_of_message(received.data);
    }
    if (received.kind == Received::Kind::CONNECTED) {
        return "connected";
    }
    if (received.path == "/projects/12/inference/sessions/k/status/set/") {
        return "POST " + json::text_at(received.data, "status");
    }
    // Only the session key "k" is shortened, so its stop reads "POST stopped/". With the key
    // "next" the same post keeps its whole path, which lets a test tell two sessions apart.
    if (received.path.starts_with(EXPERIMENT)) {
        return "POST " + received.path.substr(EXPERIMENT.size());
    }
    return received.path.find("/sessions/") != std::string::npos ? "POST " + received.path : "";
}

}  // namespace

SessionTest::SessionTest(std::string namespace_)
    : platform({.folder = test::scratch() / "platform"}), namespace_(std::move(namespace_)) {
    test::set_variable("ORVEX_API_BASE_URL", platform.url());
    test::set_variable("ORVEX_WS_API_BASE_URL", platform.ws_url());
    user_auth::save_authorization_token(platform.username(), platform.token());
    fs::create_directories(config::get_system_folder_path());
    loop::set_clock_speed(CLOCK_SPEED);

    // The record of calls has to exist before the probe's first step, because `calls` may read it
    // earlier.
    const auto folder = test::write_file(probe_file("calls"), "").parent_path();
    const auto code = files::read(test::source_file("tests/agent/probe_algorithm.py"));
    test::write_file("platform/algorithms/probe/algorithm.py",
                     text::replace_all(code, "$PROBE_FOLDER", folder.string()));
    test::write_file("platform/datasets/shapes/classes.json",
                     R"([{"id": 1, "name": "box", "color": "#ff0000", "is_superclass": false}])");
    for (const std::string split : {"train", "valid", "test"}) {
        write_image("datasets/shapes/" + split + "/images/a.png", 8);
        test::write_file("platform/datasets/shapes/" + split + "/labels/a.json",
                         R"([{"class_id": 1, "x": 1, "y": 1, "width": 4, "height": 4, "text": "hi"}])");
    }
}

// The script's exceptions are caught on its own thread, where they would otherwise end the
// process. However the script ends, the scope exit requests the interrupt that lets `listen`
// return; without it a failed script would leave the test hanging.
void SessionTest::serve(const std::function<void()>& script) {
    MachineClient client(machine);
    client.connect();
    const std::jthread player([&] {
        const ScopeExit stop_listening(interrupt::request);
        EXPECT_NO_THROW({
            heard("connected");
            script();
        });
    });
    client.listen();
    loop::cancel_all();
}

void SessionTest::send(const std::string& command, const Json& args, const std::string& channel) {
    platform.send(machine, local_platform::session_command(namespace_, command, args, subfield, channel));
}

void SessionTest::start(const Json& session_args, const std::string& key) {
    send("START", {{"key", key}, {"project_id", 12}, {"args", session_args}});
}

Lines SessionTest::lines() const {
    // The whole record is turned into lines again at each call and the first taken_ are skipped,
    // so the platform's record must not shrink between calls.
    Lines all;
    for (const auto& received : platform.received()) {
        if (auto line = line_of(received); !line.empty()) {
            all.push_back(std::move(line));
        }
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end()};
}

Lines SessionTest::heard(const std::string& last) {
    return heard_all({last});
}

// A line matches by its beginning, so "ERROR" finds any error. With `lasts` {a, b} and the lines
// x, b, y, a, z, the spans are 4 and 2: the first four lines are taken and z stays for the next
// call.
Lines SessionTest::heard_all(const Lines& lasts) {
    Lines seen;
    // How many lines it takes to hold each of `lasts`, once they have all come.
    const auto span = [&]() -> std::optional<std::size_t> {
        std::size_t lines = 0;
        for (const auto& last : lasts) {
            const auto found = std::ranges::find_if(seen, [&](auto& line) { return line.starts_with(last); });
            if (found == seen.end()) {
                return std::nullopt;
            }
            lines = std::max(lines, static_cast<std::size_t>(found - seen.begin()) + 1);
        }
        return lines;
    };
    std::optional<std::size_t> wanted;
    const bool came = test::eventually([&] {
        seen = lines();
        wanted = span();
        return wanted.has_value();
    });
    // Throwing, unlike a failed expectation, ends the script at once, and `serve` reports it.
    if (!came) {
        throw Error("no " + testing::PrintToString(lasts) + " in " + testing::PrintToString(seen) +
                    testing::PrintToString(log.lines()));
    }
    seen.resize(*wanted);
    taken_ += seen.size();
    return seen;
}

Lines SessionTest::aftermath() {
    loop::pause(Seconds(3));  // Longer than any of a session's waits.
    // The STOP doubles as a marker: whatever the machine sent before its reply is returned, and if
    // the reply never comes, `heard` throws.
    send("STOP", Json::object(), "check");
    auto seen = heard(NO_SESSION);
    seen.pop_back();
    return seen;
}

Lines SessionTest::calls() {
    const auto record = files::read(probe_file("calls"));
    const auto steps = text::split(record, '\n');
    // Each step ends in a newline, so "train\ntrained\n" splits into three pieces, of which the
    // last is empty and dropped.
    return {steps.begin(), steps.end() - 1};
}

// The record isn't cleared between trainings, so a step that an earlier training took satisfies
// this at once.
void SessionTest::await_call(const std::string& call) {
    EXPECT_TRUE(test::eventually([&] { return std::ranges::count(calls(), call) > 0; })) << call;
}

void SessionTest::hold(const std::string& step) {
    test::write_file(probe_file("hold-" + step), "");
}

// Lifts a failure as well as a hold; removing a file that isn't there is no error.
void SessionTest::release(const std::string& step) {
    fs::remove(probe_file("hold-" + step));
    fs::remove(probe_file("fail-" + step));
}

void SessionTest::fail(const std::string& step, const std::string& message) {
    test::write_file(probe_file("fail-" + step), message);
}

void SessionTest::await_request(const std::string& path) {
    EXPECT_TRUE(test::eventually([&] { return !platform.requests(path).empty(); })) << path;
}

void SessionTest::write_image(const std::string& relative, int width) {
    // write_file comes first because imwrite doesn't create folders. The height is fixed at 8.
    cv::imwrite(test::write_file("platform/" + relative, ""), cv::Mat::zeros(8, width, CV_8UC3));
}

}  // namespace orvex::machines
