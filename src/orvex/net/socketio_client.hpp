#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "orvex/base/json.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/net/websocket.hpp"

namespace orvex::net::socketio {

/// How long, in real time, a server may take to let a client in.
inline constexpr Seconds CONNECT_LIMIT{10};

/// One Socket.IO connection to the default namespace, over WebSocket. It never reconnects.
///
/// Handlers run on the client's event thread, one at a time and in order of arrival. They may block: another thread
/// keeps the heartbeat and goes on reading. An error that a handler throws is logged. Two events are the client's own:
/// "connect" comes first, and "disconnect" last, once, however the connection ended. When the server or the link
/// ended it, all that had arrived is handled first.
class Client {
public:
    /// Is given the event's first argument, or null.
    using EventHandler = std::function<void(const Json& payload)>;

    Client();

    /// Disconnects, and waits for the connection's end and the last handler's. Must not run inside a handler.
    ~Client();

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// Only before `connect`. Events that have no handler are dropped.
    void on(std::string event, EventHandler handler);

    /// Blocks until the server at the http or https address `url` has let the client in; the "connect" handler may
    /// not have run yet. Once per client. Throws TransferError or KeyboardInterrupt.
    void connect(const std::string& url);

    /// Queues an event and returns. From any thread. Throws ConnectionClosed when not connected.
    void emit(const std::string& event, std::optional<Json> payload = std::nullopt);

    /// Ends the connection behind the events emitted so far, and returns at once. Events that wait for their handler
    /// are dropped. From any thread, any number of times.
    void disconnect();

    bool connected() const;

private:
    class Connection;
    std::unique_ptr<Connection> connection_;
};

}  // namespace orvex::net::socketio
