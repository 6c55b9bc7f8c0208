#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/net/server.hpp"

namespace orvex::net::detail {

/// What stands behind a WebSocket: the queues between the tasks, which may be cancelled at any time, and the one read
/// and one write on the wire, which never are. Those keep the link alive until they have ended.
class Link : public std::enable_shared_from_this<Link> {
public:
    struct Outgoing {
        enum class Kind { TEXT, PING, CLOSE };

        Kind kind;
        std::string payload;
    };

    virtual ~Link() = default;

    void read_ahead();
    Task<std::string> receive();

    /// Returns the place in the queue, for `await_written`.
    std::uint64_t post(Outgoing outgoing);
    Task<> await_written(std::uint64_t place);

    Task<> ping();
    Task<> close();
    void end(std::string reason);
    bool is_closed();

protected:
    /// Is given the reason when the operation failed.
    using Completion = std::function<void(std::optional<std::string> failure)>;

    void on_pong(std::string_view payload);

private:
    virtual void start_read(std::string& message, Completion completion) = 0;
    virtual void start_write(const Outgoing& outgoing, Completion completion) = 0;
    virtual void close_socket() = 0;
    virtual int descriptor() = 0;

    void write_next();
    void throw_if_ended() const;

    loop::Event changed_;
    std::optional<std::string> end_reason_;
    bool closing_ = false;

    std::string arriving_;
    std::deque<std::string> inbox_;
    std::size_t inbox_size_ = 0;
    bool reading_ = false;

    std::deque<Outgoing> outbox_;
    std::uint64_t posted_ = 0;
    std::uint64_t written_ = 0;
    bool writing_ = false;

    std::uint64_t last_ping_ = 0;
    std::uint64_t last_pong_ = 0;
};

/// The two handshakes. They throw TransferError and ConnectionClosed.
Task<std::shared_ptr<Link>> connect_link(std::string url);
Task<std::shared_ptr<Link>> accept_link(FileDescriptor socket, const Request& request);

}  // namespace orvex::net::detail
