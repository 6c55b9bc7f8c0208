#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "orvex/base/json.hpp"
#include "orvex/net/server.hpp"

namespace orvex::net::socketio {

/// In real time. A client that stays silent for both together is given up.
struct Heartbeat {
    Seconds interval{25};
    Seconds timeout{20};
};

/// The server end of Socket.IO, for the default namespace and the WebSocket transport alone. It sits inside the
/// handler of a `net::Server`, belongs to that server's thread and must outlive its handlers.
class Server {
public:
    /// Is given the client's identifier, and the event's first argument or null.
    using EventHandler = std::function<Task<>(std::string client, Json payload)>;

    explicit Server(Heartbeat heartbeat = {}) : heartbeat_(heartbeat) {}

    /// One client's events are handled one at a time, in order, between its "connect" and its "disconnect". An error
    /// that a handler throws is logged. Events that have no handler are dropped.
    void on(std::string event, EventHandler handler);

    /// True for the requests that are for `serve`.
    static bool is_for_us(const Request& request);

    /// Serves one client until it has gone. Other transports and protocol versions get a 400.
    Task<> serve(Exchange& exchange);

    /// Queue an event for every client, or for one if it is still there, and return at once.
    void emit(const std::string& event, std::optional<Json> payload = std::nullopt);
    void emit_to(const std::string& client, const std::string& event, std::optional<Json> payload = std::nullopt);

    std::size_t client_count() const { return clients_.size(); }

private:
    Task<> converse(WebSocket socket, std::string client);
    Task<> admit(WebSocket socket, std::string client, std::string namespace_);
    Task<> dispatch(std::string event, std::string client, Json payload);

    Heartbeat heartbeat_;
    std::map<std::string, EventHandler> handlers_;
    std::map<std::string, WebSocket> clients_;
};

}  // namespace orvex::net::socketio
