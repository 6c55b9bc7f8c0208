/*
 * Connects a machine to the platform over a websocket and keeps one current session for it.
 * `on_message` reads a command and passes it on: a START builds a session with `make_session` and
 * starts it as a task, a STOP is awaited on that session, and other commands go to an inference
 * session. The shared state is `current_`, a record that the session's callbacks mark as started
 * and empty again on stopping. Replies and session messages go out through `ws_`, which the
 * callbacks share.
 */
#include "orvex/agent/machine_client.hpp"

#include <fmt/core.h>

#include "orvex/agent/detail/inference_session.hpp"
#include "orvex/agent/detail/object_detection_training_session.hpp"
#include "orvex/agent/detail/ocr_training_session.hpp"
#include "orvex/agent/detail/training_threads.hpp"
#include "orvex/base/log.hpp"
#include "orvex/platform/connector.hpp"
#include "orvex/platform/constants.hpp"
#include "orvex/transport/websocket.hpp"

namespace orvex::machines {
namespace {

using detail::MachineSession;

std::shared_ptr<MachineSession> make_session(const std::string& subfield, const std::string& namespace_,
                                             detail::SessionSetup setup) {
    if (subfield == constants::OBJECT_DETECTION && namespace_ == constants::INFERENCE_SESSION) {
        return std::make_shared<detail::ObjectDetectionInferenceSession>(std::move(setup));
    }
    if (subfield == constants::OBJECT_DETECTION && namespace_ == constants::TRAINING_SESSION) {
        return std::make_shared<detail::ObjectDetectionTrainingSession>(std::move(setup));
    }
    if (subfield == constants::OCR && namespace_ == constants::TRAINING_SESSION) {
        return std::make_shared<detail::OCRTrainingSession>(std::move(setup));
    }
    // Pairs without a session class end here, such as OCR with an inference session;
    // `handle_start` sends the error to the requester.
    throw KeyError(fmt::format("there is no {} for the subfield {}", namespace_, subfield));
}

// `ws` is taken by value: the coroutine's frame then keeps the socket client alive until the
// message is out.
Task<> send(std::shared_ptr<websocket::AsyncWebsocketClient> ws, Json envelope) {
    co_await ws->send_json(std::move(envelope));
}

}  // namespace

/// Every START gets a record of its own, and a session's callbacks know only theirs: however late they come, they
/// can't touch a newer session. The client is idle while its record holds no session.
struct MachineClient::Current {
    std::shared_ptr<MachineSession> session;
    Json start_args;
    bool started = false;
    websocket::AsyncWebsocketClient::CallbackId on_connected = 0;
};

MachineClient::MachineClient(const std::string& machine_uuid)
    : ws_(std::make_shared<websocket::AsyncWebsocketClient>(
          fmt::format("{}/machines/{}/", connector::ws_api_base_url(), machine_uuid),
          [this](Json message) { return on_message(std::move(message)); },
          websocket::ClientOptions{.with_auth = true})),
      current_(std::make_shared<Current>()),
      training_threads_(std::make_shared<detail::TrainingThreads>()) {}

MachineClient::~MachineClient() = default;

void MachineClient::connect() {
    loop::run_until_complete(ws_->connect());
}

void MachineClient::listen() {
    try {
        loop::run_until_complete(ws_->recieve());
    } catch (const KeyboardInterrupt&) {
        // Begins before the stop, whose posts to the platform then fall under the farewell's
        // deadline.
        farewell::begin();
        // The copy keeps the session alive through its stop: the stopped callback empties the
        // record that held it.
        if (const auto session = current_->session) {
            loop::run_until_complete(session->stop({}));
        }
        log::dated("disconnected");
    }
}

bool MachineClient::session_started() const {
    return current_->session && current_->started;
}

Task<> MachineClient::on_message(Json message) {
    // The handlers take the command by reference across their suspensions. It lives in this frame,
    // which awaits them.
    const auto command = read_command(message);
    if (!command) {
        co_return;
    }
    if (command->command == constants::START) {
        co_await handle_start(*command);
    } else if (command->command == constants::STOP) {
        co_await handle_stop(*command);
    } else {
        co_await handle_other(*command);
    }
}

Task<> MachineClient::handle_start(const SessionCommand& start) {
    const Address requester{
        .subfield = start.subfield, .namespace_ = start.namespace_, .channel_name = start.channel_name};
    // The record decides the answer: an idle client starts a session, different arguments are a
    // conflict, and the same arguments get READY once started, or before that the last status
    // word, null if none was sent. A requester may thus repeat its START to learn how far the
    // session is.
    if (!current_->session) {
        if (const auto failure = detail::failure_of([&] { start_session(start); })) {
            co_await refuse(message_of(failure), start.channel_name);
        }
    } else if (!json::equal(start.args, current_->start_args)) {
        co_await send(ws_, envelopes::conflict(requester, get_prefixed_command(constants::ANOTHER_SESSION_RUNNING)));
    } else if (current_->started) {
        co_await send(ws_, envelopes::status(requester, get_prefixed_command(constants::READY)));
    } else {
        const auto& status = current_->session->status();
        co_await send(ws_, envelopes::status(requester, status ? Json(*status) : Json()));
    }
}

Task<> MachineClient::handle_stop(const SessionCommand& stop) {
    if (const auto session = current_->session) {
        co_await session->stop(stop.channel_name);
    } else {
        co_await refuse("no session is running currently.", stop.channel_name);
    }
}

Task<> MachineClient::handle_other(const SessionCommand& command) {
    // Holds for a session that is still coming up too, so commands sent before the started
    // callback are refused.
    if (!session_started()) {
        co_await refuse("no session is running currently. Please start one before sending other commands.",
                        command.channel_name);
    } else if (const auto session =
                   std::dynamic_pointer_cast<detail::ObjectDetectionInferenceSession>(current_->session)) {
        co_await session->execute(command.command, command.args, command.channel_name);
    } else {
        co_await refuse(fmt::format("a training session does not take the command {}.", command.command),
                        command.channel_name);
    }
}

void MachineClient::start_session(const SessionCommand& start) {
    const auto next = std::make_shared<Current>();
    // Whatever throws before `current_` is assigned, such as a missing argument or an unknown
    // subfield, leaves the client idle with its old record.
    const auto session = make_session(start.subfield, start.namespace_,
                                      {
                                          .session_args = json::at(start.args, "args"),
                                          .key = json::at(start.args, "key"),
                                          .project_id = json::at(start.args, "project_id"),
                                          .callbacks = callbacks_for(next),
                                          .training_threads = training_threads_,
                                      });
    // `ws_` stores this callback, so a strong reference would keep the session alive until the
    // callback is removed.
    const auto on_connected = [watched = std::weak_ptr(session)]() -> Task<> {
        if (const auto alive = watched.lock()) {
            alive->connected();
        }
        co_return;
    };
    *next = {.session = session, .start_args = start.args, .on_connected = ws_->add_connected_callback(on_connected)};
    current_ = next;
    // A task, not an await, so that a STOP can be handled while the session comes up.
    loop::create_task([session, channel_name = start.channel_name] { return session->start(channel_name); });
}

// The callbacks hold the record weakly because the record holds the session, which holds them.
// Once a newer START has replaced the record, a late call finds nothing to lock.
detail::SessionCallbacks MachineClient::callbacks_for(const std::weak_ptr<Current>& place) const {
    const auto started = [place] {
        if (const auto own = place.lock()) {
            own->started = true;
        }
    };
    const auto stopped = [place, ws = ws_] {
        if (const auto own = place.lock()) {
            // Has to precede the reset, which sets the id back to 0.
            ws->remove_connected_callback(own->on_connected);
            *own = {};
        }
    };
    const auto sender_of = [this](auto envelope) {
        // Captures a copy of `ws_` and not `this`, so a session that outlives the client still has
        // a socket client to send through.
        return [ws = ws_, envelope](auto... parts) { return send(ws, envelope(std::move(parts)...)); };
    };
    return {
        .session_started_callback = started,
        .session_stopped_callback = stopped,
        .session_send_status = sender_of(envelopes::status),
        .send_download_progress = sender_of(envelopes::download_progress),
        .send_metrics_update = sender_of(envelopes::metrics_update),
        .send_response = sender_of(envelopes::response),
        .send_error = sender_of(envelopes::error),
    };
}

Task<> MachineClient::refuse(std::string reason, std::string channel_name) {
    log::dated_error(reason);
    co_await send(ws_, envelopes::error(reason, channel_name));
}

}  // namespace orvex::machines
