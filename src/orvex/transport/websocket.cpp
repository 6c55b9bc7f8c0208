#include "orvex/transport/websocket.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/data/user_auth.hpp"
#include "orvex/transport/farewell.hpp"

namespace orvex::websocket {
namespace {

/// Adds one to `count` for as long as the result lives.
auto count_in(int& count) {
    ++count;
    return ScopeExit([&count] { --count; });
}

/// True for the failures that put the link in doubt, where the others condemn it.
bool calls_for_ping(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const TimeoutError&) {
        return true;
    } catch (const net::ConnectionClosed&) {
        return true;
    } catch (const std::system_error&) {
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

constexpr const char* CONNECTION_ERROR = "machine connection error.";

using Callbacks = std::map<AsyncWebsocketClient::CallbackId, AsyncWebsocketClient::ConnectedCallback>;

/// The first callback from `id` on, unless there is none or the client is gone.
std::optional<Callbacks::value_type> callback_from(const std::weak_ptr<const Callbacks>& callbacks,
                                                   AsyncWebsocketClient::CallbackId id) {
    const auto list = callbacks.lock();
    if (!list) {
        return std::nullopt;
    }
    const auto found = list->lower_bound(id);
    return found == list->end() ? std::nullopt : std::optional(*found);
}

/// Runs the callbacks from `next` on, in order, and leaves in `next` the one that was running when it stopped. The list
/// may change while a callback waits, so each is looked up afresh.
Task<> run_callbacks_from(std::weak_ptr<const Callbacks> callbacks, AsyncWebsocketClient::CallbackId& next) {
    while (const auto entry = callback_from(callbacks, next)) {
        next = entry->first;
        co_await entry->second();
        ++next;
    }
}

/// What a cancelled sender leaves of the callbacks of a link that it restored.
Task<> run_left_over_callbacks(std::weak_ptr<const Callbacks> callbacks, AsyncWebsocketClient::CallbackId next) {
    if (co_await loop::failure_of(run_callbacks_from(std::move(callbacks), next))) {
        log::dated_error(CONNECTION_ERROR);
    }
}

}  // namespace

AsyncWebsocketClient::AsyncWebsocketClient(std::string uri, MessageHandler on_message, ClientOptions options)
    : uri_(std::move(uri)), on_message_(std::move(on_message)), options_(std::move(options)) {
    if (options_.with_auth) {
        add_auth_token_to_query_params();
    }
}

void AsyncWebsocketClient::add_auth_token_to_query_params() {
    auto token = user_auth::require_authorization_token();
    auto& parameters = options_.query_params;
    const auto given = std::ranges::find(parameters, "token", &net::HttpFields::value_type::first);
    if (given == parameters.end()) {
        parameters.emplace_back("token", std::move(token));
    } else {
        given->second = std::move(token);
    }
}

std::string AsyncWebsocketClient::get_query_string() const {
    std::string query;
    for (const auto& [key, value] : options_.query_params) {
        query.append(query.empty() ? "?" : "&").append(key).append("=").append(value);
    }
    return query;
}

AsyncWebsocketClient::CallbackId AsyncWebsocketClient::add_connected_callback(ConnectedCallback callback) {
    connected_callbacks_->emplace(next_callback_id_, std::move(callback));
    return next_callback_id_++;
}

void AsyncWebsocketClient::remove_connected_callback(CallbackId id) {
    connected_callbacks_->erase(id);
}

Task<> AsyncWebsocketClient::connect() {
    co_await open();
    co_await run_connected_callbacks(false);
}

Task<> AsyncWebsocketClient::open() {
    const ScopeExit announce([this] { reopened_.notify(); });
    const auto reopening = count_in(reopening_);
    while (const auto failure = co_await loop::failure_of(attempt())) {
        if (is_out_of_files(failure)) {
            std::rethrow_exception(failure);  // Every later attempt would find the same.
        }
        if (farewell::ends_within(options_.reconnection_interval)) {
            throw farewell::TimeUp();
        }
        co_await back_off(failure);
    }
    log::dated("connected");
}

Task<> AsyncWebsocketClient::attempt() {
    log::dated("connecting machine...");
    const auto attempting = count_in(attempts_);
    ws_ = co_await loop::with_timeout(net::WebSocket::connect(uri_ + get_query_string()),
                                      farewell::bounded(options_.timeout));
}

Task<> AsyncWebsocketClient::back_off(std::exception_ptr failure) const {
    // An attempt's failure is the platform's word on why, such as a machine that it doesn't know.
    log::dated_error(failure ? fmt::format("{} {}", CONNECTION_ERROR, describe(failure)) : CONNECTION_ERROR);
    co_await loop::sleep(options_.reconnection_interval);
}

Task<> AsyncWebsocketClient::run_connected_callbacks(bool by_a_sender) {
    // A new link owes every callback again, from the first.
    left_over_callbacks_.cancel();
    CallbackId next = 0;
    std::exception_ptr failure;
    try {
        const auto busy = count_in(owner_calls_);
        failure = co_await loop::failure_of(run_callbacks_from(connected_callbacks_, next));
    } catch (const Cancelled&) {
        if (by_a_sender) {
            // The receive loop goes on with the new link and takes it for complete: the callbacks are still owed.
            left_over_callbacks_ = loop::create_task(run_left_over_callbacks(connected_callbacks_, next));
        }
        throw;
    }
    if (failure) {
        co_await back_off();
    }
}

Task<> AsyncWebsocketClient::recieve() {
    if (!ws_) {
        throw Error("the WebSocket client can't receive before it has connected");
    }
    while (true) {
        const auto failure = co_await loop::failure_of(handle_messages(*ws_));
        if (!calls_for_ping(failure) || co_await loop::failure_of(loop::with_timeout(ws_->ping(), options_.timeout))) {
            co_await on_disconnect();
        }
    }
}

Task<> AsyncWebsocketClient::handle_messages(net::WebSocket link) {
    // Stays with `link` even when a send has replaced it: the messages that it still holds must not be lost.
    while (true) {
        auto message = decode_json(co_await loop::with_timeout(link.receive(), options_.timeout));
        const auto busy = count_in(owner_calls_);
        co_await on_message_(std::move(message));
    }
}

Task<> AsyncWebsocketClient::on_disconnect() {
    co_await restore(false);
}

Task<> AsyncWebsocketClient::restore(bool by_a_sender) {
    if (reopening_ > 0) {
        co_return co_await reopened_.wait();
    }
    co_await close_and_wait();
    co_await open();
    co_await run_connected_callbacks(by_a_sender);
}

Task<> AsyncWebsocketClient::close_and_wait() {
    ScopeExit on_cancel([this] { reopened_.notify(); });
    const auto reopening = count_in(reopening_);
    log::dated("disconnected");
    if (ws_ && !ws_->is_closed()) {
        if (const auto failure = co_await loop::failure_of(ws_->close(std::min(options_.timeout, net::CLOSE_LIMIT)))) {
            log::dated_error("error when closing websocket: " + message_of(failure));
        }
    }
    co_await loop::sleep(options_.reconnection_interval);
    on_cancel.release();
}

Task<> AsyncWebsocketClient::send_json(Json content) {
    const auto text = encode_json(content);
    while (!co_await try_to_send(text)) {
        if (farewell::ends_within(SEND_RETRY_INTERVAL)) {
            throw farewell::TimeUp();
        }
        // The receive loop restores a broken link, unless it waits for the very code that is sending.
        if (owner_calls_ > 0 && reopening_ == 0) {
            co_await restore(true);
        } else {
            co_await loop::sleep(SEND_RETRY_INTERVAL);
        }
    }
}

Task<bool> AsyncWebsocketClient::try_to_send(const std::string& text) {
    const auto link = ws_;
    if (!link) {
        co_return false;
    }
    const auto limit = farewell::bounded(options_.timeout);
    try {
        co_await loop::with_timeout(link->send(text), limit);
        co_return true;
    } catch (const TimeoutError&) {
        link->abort();  // The peer has stopped reading, and a second try would queue the message twice.
    } catch (const net::ConnectionClosed&) {
    }
    co_return false;
}

}  // namespace orvex::websocket
