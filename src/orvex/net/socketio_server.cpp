/*
 * Talks Socket.IO with WebSocket clients and passes their events to registered handlers. `serve`
 * accepts a connection, starts a ping task beside it and runs `converse`, which admits the client
 * and then dispatches its events. The map of admitted clients is shared state: `admit` fills it,
 * `serve` erases from it, and `emit` and `emit_to` reach just the clients it holds. Packets leave
 * through `offer`, which queues them without waiting.
 */
#include "orvex/net/socketio_server.hpp"

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/uuid.hpp"
#include "orvex/net/socketio_packet.hpp"

namespace orvex::net::socketio {
namespace {

using Type = Packet::Type;

Packet make_opening(const std::string& client, const Heartbeat& heartbeat) {
    // Rounded up, so that a fraction of a millisecond is not announced as 0: a span of 0.0004 s
    // becomes 1.
    const auto milliseconds = [](Seconds span) { return std::chrono::ceil<std::chrono::milliseconds>(span).count(); };
    return {.type = Type::OPEN,
            .data = {{"sid", client},
                     {"upgrades", Json::array()},
                     {"pingInterval", milliseconds(heartbeat.interval)},
                     {"pingTimeout", milliseconds(heartbeat.timeout)},
                     {"maxPayload", MAX_MESSAGE_SIZE}}};
}

/// A client that has gone may have left events that are still to be handled, so its going ends nothing here.
void offer(const WebSocket& socket, std::string text) {
    try {
        socket.post(std::move(text));
    } catch (const ConnectionClosed&) {
    }
}

Task<> keep_pinging(WebSocket socket, Seconds interval) {
    // The loop has no exit of its own. `serve` cancels the task when the conversation is over.
    while (true) {
        // Clients time the pings by their own clocks, so this is a limit that runs out, not a sleep.
        co_await loop::failure_of(loop::with_timeout(loop::suspend([](auto) {}), interval));
        offer(socket, encode({.type = Type::PING}));
    }
}

}  // namespace

void Server::on(std::string event, EventHandler handler) {
    handlers_[std::move(event)] = std::move(handler);
}

bool Server::is_for_us(const Request& request) {
    const auto path = request.path();
    return path == "/socket.io" || path == "/socket.io/";
}

Task<> Server::serve(Exchange& exchange) {
    const Request& request = exchange.request();
    // A "sid" would refer to a session begun over another transport, and none exist here.
    if (!request.wants_websocket() || request.parameter("EIO") != "4" || request.parameter("sid")) {
        co_return co_await exchange.respond(
            json_response({{"message", "only Engine.IO 4 over WebSocket is served"}}, 400));
    }
    const auto socket = co_await exchange.accept_websocket();
    const auto client = make_uuid();
    const auto pinging = loop::create_task(keep_pinging(socket, heartbeat_.interval));
    // Also covers the ways out by exception or cancellation. After a normal end the client is
    // already erased, and erasing it again does nothing.
    const ScopeExit forget([&] {
        pinging.cancel();
        clients_.erase(client);
    });

    // `converse` returns only on a farewell. Silence, a lost connection and a malformed packet end
    // it by throwing.
    const bool said_farewell = !co_await loop::failure_of(converse(socket, client));
    // Erased before the handler runs, so what the handler emits no longer goes to this client. A
    // client that was never admitted had no "connect" and gets no "disconnect" either.
    if (clients_.erase(client) > 0) {
        co_await dispatch("disconnect", client, {});
    }
    if (said_farewell) {
        co_await loop::failure_of(socket.close());
    }
}

Task<> Server::converse(WebSocket socket, std::string client) {
    offer(socket, encode(make_opening(client, heartbeat_)));
    while (true) {
        // The limit starts anew with each receive, so a pong counts as a sign of life, and time
        // spent in a handler does not count. With the defaults it is 25 + 20 = 45 s.
        const auto packet =
            decode(co_await loop::with_timeout(socket.receive(), heartbeat_.interval + heartbeat_.timeout));
        if (is_farewell(packet)) {
            co_return;
        }
        if (packet.type == Type::CONNECT) {
            co_await admit(socket, client, packet.namespace_);
        } else if (is_deliverable(packet) && clients_.contains(client)) {
            co_await dispatch(name_of(packet), client, payload_of(packet));
            // The acknowledgement follows the handler's end. It is sent even if the handler failed
            // or there is none, because `dispatch` swallows both.
            if (packet.id) {
                offer(socket, encode({.type = Type::ACK, .id = packet.id, .data = Json::array()}));
            }
        }
    }
}

Task<> Server::admit(WebSocket socket, std::string client, std::string namespace_) {
    if (namespace_ != DEFAULT_NAMESPACE) {
        offer(socket,
              encode(
                  {.type = Type::CONNECT_ERROR, .namespace_ = namespace_, .data = {{"message", "Invalid namespace"}}}));
    } else if (clients_.emplace(client, socket).second) {
        // A repeated CONNECT fails to insert and is ignored. The reply is queued before the
        // handler runs, so whatever the handler emits to this client arrives after it.
        offer(socket, encode({.type = Type::CONNECT, .data = {{"sid", client}}}));
        co_await dispatch("connect", client, {});
    }
}

Task<> Server::dispatch(std::string event, std::string client, Json payload) {
    try {
        if (const auto handler = handlers_.find(event); handler != handlers_.end()) {
            co_await handler->second(std::move(client), std::move(payload));
        }
    } catch (const std::exception& failure) {
        log::dated_error(fmt::format("handling the event \"{}\" failed: {}", event, describe(failure)));
    }
}

void Server::emit(const std::string& event, std::optional<Json> payload) {
    const auto text = encode(make_event(event, std::move(payload)));
    // Nothing here suspends, so no other task of this thread can change the map during the walk.
    for (const auto& [client, socket] : clients_) {
        offer(socket, text);
    }
}

void Server::emit_to(const std::string& client, const std::string& event, std::optional<Json> payload) {
    if (const auto found = clients_.find(client); found != clients_.end()) {
        offer(found->second, encode(make_event(event, std::move(payload))));
    }
}

}  // namespace orvex::net::socketio
