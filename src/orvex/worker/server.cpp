/*
 * Translates HTTP requests and socket events into queued tasks with the help of two tables. A
 * request passes through `serve` and `answer`, which waits for the task's result and returns it;
 * an event goes to `handle_event`, which tells the client about a failure but not about success.
 * Both use `pick_arguments` and `start_task`. Results and workers' events come in elsewhere and
 * are posted to the server's thread, where the handlers run.
 */
#include "orvex/worker/server.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/net/socketio_server.hpp"
#include "orvex/worker/task_client.hpp"
#include "orvex/worker/tasks.hpp"

namespace orvex {
namespace {

using messages::TaskResult;

/// A key of a request's body or an event's payload, and the task's parameter if that has another name.
struct Argument {
    std::string key;
    // Takes the key unless a second name is given: {"version"} keeps its name, while {"image",
    // "image_path"} passes the value of "image" on as "image_path".
    std::string parameter = key;
};

struct Pairing {
    std::string request;
    std::string task;
    std::vector<Argument> arguments;
};

// Paths are compared whole, and those without arguments ignore whatever the body holds.
const std::vector<Pairing> PATHS{
    {"/set_version", "set_version_task", {{"version"}}},
    {"/set", "set", {{"inference_config"}}},
    {"/load_weights", "load_weights", {{"weights"}, {"device"}}},
    {"/to_cpu", "to_cpu"},
    {"/to_gpu", "to_gpu"},
    {"/unload", "unload"},
    {"/detect", "detect", {{"image", "image_path"}}},
};

// The handlers keep references to these entries, so the table has to outlive every server and must
// not change.
const std::vector<Pairing> EVENTS{
    {"start_video_detection", "start_video_detection_task", {{"video", "video_path"}}},
    {"detect_video", "detect_video_task", {{"video", "video_path"}}},
    {"pause_video_detection", "pause_video_detection_task"},
    {"resume_video_detection", "resume_video_detection_task"},
    {"train", "train_task", {{"dataset"}, {"experiment"}, {"hyperparameters"}, {"weights"}, {"kwargs"}}},
};

/// Throws KeyError.
Json pick_arguments(const Pairing& pairing, const Json& given) {
    auto arguments = Json::object();
    for (const auto& [key, parameter] : pairing.arguments) {
        // Keys that the pairing doesn't list are left out, so the task gets no arguments that it
        // doesn't know.
        const auto* value = json::find(given, key);
        if (value == nullptr) {
            throw KeyError(fmt::format("{} needs a value for \"{}\".", pairing.request, key));
        }
        arguments[parameter] = *value;
    }
    return arguments;
}

net::Response error_response(std::string_view message, int status) {
    return net::json_response({{"error", text::to_valid_utf8(message)}}, status);
}

}  // namespace

class AlgorithmServer::Implementation {
public:
    explicit Implementation(const AlgorithmServerOptions& options) {
        // Created on the server's thread because that is where its posts have to run.
        const auto mailbox = thread_.call([] { return loop::Mailbox(); });
        // Set up before the server listens, so that no request can find `tasks_` empty.
        tasks_.emplace(
            options.redis,
            [this, mailbox](messages::SocketEvent event) {
                mailbox.post([this, owned = std::move(event)] { events_.emit(owned.name, owned.payload); });
            },
            options.on_broken);
        for (const auto& pairing : EVENTS) {
            events_.on(pairing.request, [this, &pairing](std::string client, Json payload) -> Task<> {
                co_return handle_event(pairing, client, payload);
            });
        }
        // The server belongs to its thread and is created there. The call is waited for, so
        // `port_` is set before the constructor returns and needs no lock afterwards.
        thread_.call([&] {
            server_.emplace([this](net::Exchange& exchange) { return serve(exchange); },
                            net::ServerOptions{.host = options.host, .port = options.port});
            port_ = server_->port();
        });
    }

    ~Implementation() {
        // Taken down on the thread that runs its handlers, while that thread still exists.
        thread_.call([this] { server_.reset(); });
    }

    std::uint16_t port() const { return port_; }

private:
    Task<> serve(net::Exchange& exchange) {
        // Socket traffic and plain requests share one port and are told apart here.
        if (net::socketio::Server::is_for_us(exchange.request())) {
            co_await events_.serve(exchange);
        } else {
            co_await exchange.respond(co_await answer(exchange.request()));
        }
    }

    Task<net::Response> answer(const net::Request& request) {
        const auto pairing = std::ranges::find(PATHS, request.path(), &Pairing::request);
        // An unknown path gives 404 whatever the method; 405 is for known paths.
        if (pairing == PATHS.end()) {
            co_return error_response(fmt::format("{} not found.", request.path()), 404);
        }
        if (request.method != "POST") {
            co_return error_response(fmt::format("{} takes POST requests only.", pairing->request), 405);
        }
        Json arguments;
        try {
            // An empty body counts as null, so that a path such as /to_cpu can be called without
            // one.
            arguments = pick_arguments(*pairing, request.body.empty() ? Json() : json::parse(request.body));
        } catch (const Error& failure) {
            co_return error_response(failure.what(), 400);
        }
        // Shared with the callback, so a result that arrives after this coroutine has gone still
        // has a place to be written.
        const auto result = std::make_shared<TaskResult>();
        co_await loop::suspend([&](loop::Waker wake) {
            start_task(*pairing, std::move(arguments), [result, wake](const TaskResult& outcome) {
                *result = outcome;
                wake();
            });
        });
        co_return result->failure ? error_response(result->failure->message, 500) : net::json_response(result->value);
    }

    void handle_event(const Pairing& pairing, const std::string& client, const Json& payload) {
        // Holds its own copy of the client's identifier, because the result comes long after the
        // caller's reference may have ended.
        const auto report = [this, client](std::string_view message) {
            events_.emit_to(client, "error_ocurred", Json(text::to_valid_utf8(message)));
        };
        try {
            start_task(pairing, pick_arguments(pairing, payload), [report](const TaskResult& outcome) {
                if (outcome.failure) {
                    report(outcome.failure->message);
                }
            });
        } catch (const KeyError& failure) {
            report(failure.what());
        }
    }

    /// `on_result` runs on the server's thread, behind the events that the task emitted.
    void start_task(const Pairing& pairing, Json arguments, std::function<void(const TaskResult&)> on_result) {
        // The mailbox is made here, on the calling thread, so this must be called on the server's
        // thread for `on_result` to run there. The outer callback may run on any other thread, as
        // it merely posts.
        tasks_->start(std::string(tasks::NAME_PREFIX) + pairing.task, std::move(arguments),
                      [mailbox = loop::Mailbox(), handler = std::move(on_result)](TaskResult result) {
                          mailbox.post([handler, owned = std::move(result)] { handler(owned); });
                      });
    }

    // The thread ends first, since its handlers use all of the rest.
    std::optional<TaskClient> tasks_;
    net::socketio::Server events_;
    std::optional<net::Server> server_;
    std::uint16_t port_ = 0;
    loop::Thread thread_;
};

AlgorithmServer::AlgorithmServer(const AlgorithmServerOptions& options)
    : implementation_(std::make_unique<Implementation>(options)) {}

// Defined here because destroying the pointer needs the complete `Implementation`.
AlgorithmServer::~AlgorithmServer() = default;

std::uint16_t AlgorithmServer::port() const {
    return implementation_->port();
}

}  // namespace orvex
