#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "orvex/base/error.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"

namespace orvex::net {
namespace detail {

class Link;

}  // namespace detail

/// The connection has ended, in whatever way. The message says how.
struct ConnectionClosed : Error {
    using Error::Error;
};

/// A larger incoming message ends the connection.
inline constexpr std::size_t MAX_MESSAGE_SIZE = 64 << 20;

/// How long, in real time, a peer may take over the closing handshake.
inline constexpr Seconds CLOSE_LIMIT{5};

/// One end of an open WebSocket connection. Copies share it, and the last one drops it. It belongs to the thread that
/// opened it, any of whose tasks may use it at the same time.
///
/// It reads ahead whenever the loop runs, so the peer's pings are answered while nobody is receiving. It sends no
/// pings of its own accord.
class WebSocket {
public:
    /// Opens a "ws" or "wss" address, with no time limit. The certificate and host name are verified against the
    /// system's trusted certificates, or those of SSL_CERT_FILE. Bytes that no request line can hold, such as blanks,
    /// are percent-encoded. Throws TransferError, which never quotes the query.
    static Task<WebSocket> connect(std::string url);

    explicit WebSocket(std::shared_ptr<detail::Link> link);

    /// The next message, text or binary. Throws ConnectionClosed once all that arrived has been handed out.
    /// Cancelling loses nothing.
    Task<std::string> receive() const;

    /// Queues a text message behind the earlier ones and returns at once. Throws ConnectionClosed.
    void post(std::string text) const;

    /// As `post`, and waits until the message has been written. Cancelling ends only the wait.
    Task<> send(std::string text) const;

    /// Sends a ping and waits for its pong. Throws ConnectionClosed.
    Task<> ping() const;

    /// Writes what is queued and goes through the closing handshake. Throws TimeoutError after `limit` in real time.
    /// However this ends, the connection is closed.
    Task<> close(Seconds limit = CLOSE_LIMIT) const;

    /// Drops the connection without a word.
    void abort() const;

    bool is_closed() const;

private:
    std::shared_ptr<detail::Link> link_;
};

}  // namespace orvex::net
