/*
 * Brings an object detection algorithm up on this machine and then serves commands on it until the
 * session stops. Commands are only queued on arrival; a single loop, scheduled once the algorithm
 * is loaded and placed, takes them one by one and answers on the channel that each came from.
 * Images are kept by channel, so a requester must download one before asking for its detection.
 * The flags installing_ and running_ tell a reconnect which status to post, and running_ also
 * keeps the loop alive.
 */
#include "orvex/agent/detail/inference_session.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/client/installer.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/platform/constants.hpp"
#include "orvex/system/system.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::machines::detail {
namespace {

/// An algorithm in a container keeps a log of its own.
void log_in_raw_code_mode(const std::string& line) {
    if (system::is_using_raw_code()) {
        log::info(line);
    }
}

}  // namespace

ObjectDetectionInferenceSession::ObjectDetectionInferenceSession(SessionSetup setup)
    : MachineSession(std::move(setup), constants::OBJECT_DETECTION + "_" + constants::INFERENCE_SESSION) {}

Task<> ObjectDetectionInferenceSession::stop(std::string channel_name) {
    unless_time_is_up("post the session's status STOPPING", [this] { update_session_status("STOPPING"); });
    wind_down();
    // The command loop may be asleep on an empty queue. This comes after wind_down, so that the
    // loop wakes and tests running_ again.
    news_.notify();
    unless_time_is_up("post the session's status OFF", [this] { update_session_status("OFF"); });
    callbacks().session_stopped_callback();
    try {
        co_await send_status(constants::ENDED, std::move(channel_name));
    } catch (const farewell::TimeUp&) {
        // Only running out of time is absorbed here; any other failure to send reaches the caller.
        log_failure("send " + constants::ENDED, std::current_exception());
    }
}

void ObjectDetectionInferenceSession::connected() {
    // During the installation running_ is still false, so without this branch the platform would
    // be told OFF.
    if (installing_) {
        update_session_status("STARTING");
    } else {
        update_session_status(running_ ? "RUNNING" : "OFF");
    }
}

Task<> ObjectDetectionInferenceSession::execute(std::string command, Json args, std::string channel_name) {
    // The channel name is copied, not moved, because the reply below still needs it. Names are not
    // checked here: an unknown command is answered QUEUED too.
    tasks_.push_back({.command = std::move(command), .args = std::move(args), .channel_name = channel_name});
    news_.notify();
    co_await send_status(constants::QUEUED, std::move(channel_name));
}

Address ObjectDetectionInferenceSession::address(std::string channel_name) const {
    return {.subfield = constants::OBJECT_DETECTION,
            .namespace_ = constants::INFERENCE_SESSION,
            .channel_name = std::move(channel_name)};
}

// The order matters: the algorithm is installed, fetched, given its weights and placed on its
// device before any command may run. Each announcement on the way is also a point at which a
// stopped session leaves.
Task<> ObjectDetectionInferenceSession::bring_up(std::string channel_name) {
    update_session_status("STARTING");
    const auto wanted = read_algorithm_choice(setup().session_args);
    const auto& weights = json::at(setup().session_args, "weights");
    const auto& device = json::at(setup().session_args, "device");

    client_.emplace(ClientOptions{.remote = true});
    // The installation takes a list of weights, here with a single entry.
    const Json installation_args{
        {"algorithm_name", wanted.name}, {"version", wanted.version}, {"weights", Json::array({weights})}};
    AlgorithmInstaller installer(installation_args, {.remote = remote(channel_name), .retry = true});
    co_await installer.install();
    installing_ = true;
    co_await wait_for(installer, &AlgorithmInstaller::installing);
    installing_ = false;

    co_await announce(constants::LOADING_ALGORITHM, channel_name);
    algorithm_ = client_->get(wanted.name, wanted.version);
    co_await announce(constants::ALGORITHM_LOADED, channel_name);
    co_await load_weights(weights, device, channel_name);
    co_await place(device, channel_name);

    // Must be set before the loop is scheduled, since the loop tests it on entry and would end at
    // once. Commands queued during the start are still in tasks_ and run now.
    running_ = true;
    schedule(execute_commands());
    update_session_status("RUNNING");
    callbacks().session_started_callback();
    co_await announce(constants::READY, channel_name);
    log_in_raw_code_mode(wanted.name + " ready");
}

// The failure is logged first, so that a record of it exists even if neither the platform nor the
// requester can be reached.
Task<> ObjectDetectionInferenceSession::report_failed_start(std::exception_ptr failure, std::string channel_name) {
    log::dated_error(describe(failure));
    attempt("post the session's status", [this] { update_session_status("ERROR"); });
    co_await callbacks().send_error(with_advice_on_limits(message_of(failure), failure), std::move(channel_name));
}

// Calls of the algorithm block the loop, so a stop can't be heard during them. The check after
// each message is where the start notices one.
Task<> ObjectDetectionInferenceSession::announce(const std::string& status, const std::string& channel_name) {
    co_await send_status(status, channel_name);
    leave_if_stopped();
}

Task<> ObjectDetectionInferenceSession::load_weights(const Json& weights, const Json& device,
                                                     const std::string& channel_name) {
    co_await announce(constants::LOADING_WEIGHTS, channel_name);
    log_in_raw_code_mode(fmt::format("loading {} weights...", json::to_text(weights)));
    // Weights are loaded for "cuda" only if the device is exactly "gpu"; any other value gives
    // "cpu".
    algorithm_->load_weights(weights, device == "gpu" ? "cuda" : "cpu");
    log_in_raw_code_mode(fmt::format("{} weights loaded successfully", json::to_text(weights)));
    co_await announce(constants::WEIGHTS_LOADED, channel_name);
}

// A device other than "cpu" or "gpu" moves nothing and announces nothing.
Task<> ObjectDetectionInferenceSession::place(const Json& device, const std::string& channel_name) {
    if (device == "cpu") {
        co_await announce(constants::SENDING_ALGORITHM_TO_CPU, channel_name);
        algorithm_->to_cpu();
        co_await announce(constants::ALGORITHM_SENT_TO_CPU, channel_name);
    } else if (device == "gpu") {
        co_await announce(constants::SENDING_ALGORITHM_TO_GPU, channel_name);
        algorithm_->to_gpu();
        co_await announce(constants::ALGORITHM_SENT_TO_GPU, channel_name);
    }
}

// Posts to a path built from the session's own identifiers: project 7 and key 12 give
// projects/7/inference/sessions/12/status/set. A failure is not handled here, so callers that must
// carry on wrap the call.
void ObjectDetectionInferenceSession::update_session_status(std::string_view status) const {
    const auto project = json::to_text(setup().project_id);
    const auto key = json::to_text(setup().key);
    connector::request({"projects", project, "inference/sessions", key, "status/set"}, {{"status", status}}).post();
}

Task<> ObjectDetectionInferenceSession::execute_commands() {
    while (running_) {
        if (tasks_.empty()) {
            // A stop wakes this wait as well as a new command, so the loop goes back to test
            // running_ before it touches the queue.
            co_await news_.wait();
            continue;
        }
        // Taken out of the queue before it runs: new commands may arrive while it is suspended,
        // and run holds references to this entry until it ends.
        const auto entry = std::move(tasks_.front());
        tasks_.pop_front();
        // The exception comes back as a value, so a failed command is reported to its own
        // requester and the loop goes on to the next.
        if (const auto failure = co_await loop::failure_of(run(entry))) {
            co_await report(failure, entry.channel_name);
        }
        co_await loop::sleep(COMMAND_PAUSE);
    }
    // Done here and not in stop, because a command that is under way during a stop may still be
    // using its image.
    images_.clear();
}

// An unknown command does nothing and gets no further answer.
Task<> ObjectDetectionInferenceSession::run(const QueuedCommand& entry) {
    if (entry.command == constants::DOWNLOAD_IMAGE) {
        co_await download_image(entry.args, entry.channel_name);
    } else if (entry.command == constants::DETECT_IMAGE) {
        co_await detect_image(entry.channel_name);
    }
}

Task<> ObjectDetectionInferenceSession::download_image(const Json& args, const std::string& channel_name) {
    const auto& url = json::text_at(args, "image_url");
    // try_emplace keeps an entry that exists, so without this a second download on the same
    // channel would go on using the first URL.
    images_.erase(channel_name);
    const auto& image = images_.try_emplace(channel_name, url).first->second;
    co_await image.download(true);
    co_await send_status(constants::IMAGE_DOWNLOADED, channel_name);
}

Task<> ObjectDetectionInferenceSession::detect_image(const std::string& channel_name) {
    // The iterator stays valid across the waits below: commands run one at a time, and the images
    // are cleared only after the last.
    const auto stored = images_.find(channel_name);
    if (stored == images_.end()) {
        throw Error("there is no image to detect on. Please download one first.");
    }
    const auto& image = stored->second;
    Json detections;
    // Raw code detects on decoded pixels, while a container is handed the image object itself.
    if (system::is_using_raw_code()) {
        const auto pixels = co_await image.load();
        detections = as<RawCodeAlgorithm>(*algorithm_).detect(pixels);
    } else {
        detections = as<ContainerAlgorithm>(*algorithm_).detect(image);
    }
    co_await send_response(constants::IMAGE_DETECTED, std::move(detections), channel_name);
    // Reached only once the response is sent. If detecting or sending fails, the image stays and
    // the requester can ask again; after a success it must download anew.
    images_.erase(stored);
}

}  // namespace orvex::machines::detail
