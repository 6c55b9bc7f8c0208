/*
 * Keeps one Socket.IO connection going with two threads: the network thread owns the socket, and
 * the event thread runs the handlers. `connect` blocks its caller while the network thread gets
 * admission, then leaves a reading task behind that turns packets into queued handler calls. Other
 * threads never touch the socket: they post work to the network thread, and two atomic flags tell
 * whether the connection is up and whether the client wants to leave.
 */
#include "orvex/net/socketio_client.hpp"

#include <atomic>
#include <future>
#include <map>

#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/text.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/net/socketio_packet.hpp"

namespace orvex::net::socketio {
namespace {

using Type = Packet::Type;
using Milliseconds = std::chrono::duration<double, std::milli>;

/// As with other Socket.IO clients, the path of `url` plays no part.
std::string websocket_url(const std::string& url) {
    const auto pieces = text::split(url, '/');
    if (pieces.size() < 3 || (pieces[0] != "http:" && pieces[0] != "https:")) {
        throw TransferError("a Socket.IO address begins with http:// or https://");
    }
    return fmt::format("{}://{}/socket.io/?EIO=4&transport=websocket", pieces[0] == "http:" ? "ws" : "wss", pieces[2]);
}

/// A connection that the server has let in.
struct Admission {
    WebSocket socket;
    /// The longest that a living server stays silent.
    Seconds patience;
    /// A server may emit before it says that the client is in.
    std::vector<Packet> early_events;
};

Task<Admission> ask_admission(std::string url) {
    const auto socket = co_await WebSocket::connect(std::move(url));
    const Json terms = decode(co_await socket.receive()).data;
    // The server counts in milliseconds: an interval of 25000 and a timeout of 20000 make a
    // patience of 45 seconds.
    Admission admission{socket,
                        Milliseconds(json::number_at(terms, "pingInterval") + json::number_at(terms, "pingTimeout"))};
    // Zero or less would make every later wait time out at once. The negated form would turn down
    // a NaN as well.
    if (!(admission.patience.count() > 0)) {
        throw ProtocolError("the server announced no usable heartbeat");
    }
    socket.post(encode({.type = Type::CONNECT}));
    // Nothing here limits the number of packets or the time; the caller's timeout around the whole
    // coroutine does.
    while (true) {
        auto packet = decode(co_await socket.receive());
        if (packet.type == Type::CONNECT) {
            co_return admission;
        }
        if (packet.type == Type::CONNECT_ERROR || is_farewell(packet)) {
            throw Error("the server refused: " + json::to_text(packet.data));
        }
        if (packet.type == Type::PING) {
            socket.post(encode({.type = Type::PONG}));
        } else if (is_deliverable(packet)) {
            admission.early_events.push_back(std::move(packet));
        }
    }
}

}  // namespace

class Client::Connection {
public:
    /// Returns once no handler runs or will run, which has to be before the client comes apart: they may call it.
    void finish() {
        // The order matters. Once `ended_` is ready, "disconnect" has been queued and nothing more
        // will be, so the empty call, queued behind it, returns after the last handler. Without a
        // successful `connect`, `ended_` is not valid and there is no end to wait for.
        disconnect();
        if (ended_.valid()) {
            ended_.wait();
        }
        events_.call([] {});
    }

    // The map has no lock, and the event thread reads it once connected, so it must not change
    // after that. A second handler for an event replaces the first.
    void on(std::string event, EventHandler handler) { handlers_[std::move(event)] = std::move(handler); }

    void connect(const std::string& url) {
        network_.run([&]() -> Task<> {
            auto admission = co_await loop::with_timeout(ask_admission(websocket_url(url)), CONNECT_LIMIT);
            socket_ = admission.socket;
            // Set before "connect" is queued, so that its handler can already emit.
            connected_ = true;
            deliver("connect");
            for (const auto& event : admission.early_events) {
                deliver(name_of(event), payload_of(event));
            }
            // A promise gives out its future only once, which is one reason why a client can't
            // connect twice.
            ended_ = end_.get_future();
            loop::create_task(listen(admission.patience));
            if (leaving_) {
                disconnect();  // Another thread asked for it while there was nothing to end.
            }
        });
    }

    void emit(const Packet& event) {
        // Passing this check only means that the event gets queued. If the connection ends before
        // the network thread comes to it, `post` drops it silently.
        if (!connected_) {
            throw ConnectionClosed("the event socket is not connected");
        }
        network_.post([this, text = encode(event)] { post(text); });
    }

    void disconnect() {
        // Set before `connected_` is looked at, whereas `connect` sets `connected_` before it
        // looks at `leaving_`. Whichever way the two threads interleave, at least one sees the
        // other's flag. The exchange lets a single caller queue the farewell.
        leaving_ = true;
        if (connected_.exchange(false)) {
            network_.post([this] {
                post(encode({.type = Type::DISCONNECT}));
                if (socket_) {
                    // The task holds its own copy of the socket, as `listen` may reset `socket_`
                    // while the closing goes on.
                    loop::create_task([socket = *socket_]() -> Task<> { co_await loop::failure_of(socket.close()); });
                }
            });
        }
    }

    bool connected() const { return connected_; }

private:
    void post(std::string text) const {
        try {
            if (socket_) {
                socket_->post(std::move(text));
            }
        } catch (const ConnectionClosed&) {
            // `listen` reports the end, once it has read what came before.
        }
    }

    void deliver(std::string event, Json payload = {}) {
        events_.post([this, event = std::move(event), payload = std::move(payload)] {
            const auto handler = handlers_.find(event);
            // Checked when the event's turn comes, not when it is queued, so `disconnect` also
            // drops events that are already waiting.
            if (handler == handlers_.end() || (leaving_ && event != "connect" && event != "disconnect")) {
                return;
            }
            try {
                handler->second(payload);
            } catch (const std::exception& failure) {
                log::dated_error(fmt::format("handling the event \"{}\" failed: {}", event, describe(failure)));
            }
        });
    }

    Task<> listen(Seconds patience) {
        // A farewell, a timeout, a broken link and a malformed packet all end up here and are
        // treated alike.
        co_await loop::failure_of(read_packets(patience));
        connected_ = false;
        socket_->abort();
        socket_.reset();
        deliver("disconnect");
        // Comes last, since `finish` counts on "disconnect" being queued by the time it wakes.
        end_.set_value();
    }

    Task<> read_packets(Seconds patience) {
        while (true) {
            // The patience starts anew with each packet, so any packet counts as a sign of life,
            // not just a ping.
            const auto packet = decode(co_await loop::with_timeout(socket_->receive(), patience));
            if (is_farewell(packet)) {
                co_return;
            }
            if (packet.type == Type::PING) {
                post(encode({.type = Type::PONG}));
            } else if (is_deliverable(packet)) {
                deliver(name_of(packet), payload_of(packet));
            }
        }
    }

    std::map<std::string, EventHandler> handlers_;
    std::atomic<bool> connected_ = false;
    std::atomic<bool> leaving_ = false;
    std::promise<void> end_;
    std::future<void> ended_;
    /// Belongs to the network thread.
    std::optional<WebSocket> socket_;
    // The threads are declared last so that they are destroyed first, while the members that their
    // work uses still exist. `network_` goes before `events_`, to which its tasks post.
    loop::Thread events_;
    loop::Thread network_;
};

Client::Client() : connection_(std::make_unique<Connection>()) {}

Client::~Client() {
    connection_->finish();
}

void Client::on(std::string event, EventHandler handler) {
    connection_->on(std::move(event), std::move(handler));
}

void Client::connect(const std::string& url) {
    try {
        connection_->connect(url);
    } catch (const TransferError&) {
        // Already of the promised type. Other standard exceptions, such as a timeout or a refusal,
        // are wrapped below with the original nested inside.
        throw;
    } catch (const std::exception& failure) {
        std::throw_with_nested(TransferError(fmt::format("couldn't connect to {}: {}", url, describe(failure))));
    }
}

void Client::emit(const std::string& event, std::optional<Json> payload) {
    connection_->emit(make_event(event, std::move(payload)));
}

void Client::disconnect() {
    connection_->disconnect();
}

bool Client::connected() const {
    return connection_->connected();
}

}  // namespace orvex::net::socketio
