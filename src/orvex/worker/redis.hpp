#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/error.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/loop/task.hpp"

struct redisContext;

namespace orvex {

/// Redis can't be reached, fell silent or refused a command.
struct RedisError : Error {
    using Error::Error;
};

namespace redis {

/// Real time after which a server that owes an answer counts as gone.
inline constexpr Seconds TIME_LIMIT{10};

/// Between two attempts to reach a server that is gone.
inline constexpr Seconds RETRY_INTERVAL{0.25};

/// Told, on a thread of the part that stopped, of a failure that no later try would mend: a want of descriptors.
using BrokenHandler = std::function<void(std::exception_ptr failure)>;

struct Address {
    std::string host = "localhost";
    int port = 6379;
    int database = 0;
};

/// Reads redis://host[:port][/database]. Throws RedisError.
Address parse_url(std::string_view url);

/// The address that ORVEX_REDIS_URL names.
Address configured_address();

using Command = std::initializer_list<std::string_view>;

/// The texts of a reply: none for nil, one for a single value, several for a list.
using Reply = std::vector<std::string>;

/// One connection, for one thread at a time. Everything throws RedisError, after which it is of no further use.
class Connection {
public:
    explicit Connection(const Address& address);

    /// Blocks for the reply.
    Reply command(Command words);

    /// For replies that come late or unasked: `send` doesn't wait for one, and `receive` waits without holding up the
    /// loop and without a time limit. Cancelling it loses nothing.
    void send(Command words);
    Task<Reply> receive();

    /// Whether the server has hung up on a connection that awaits no reply.
    bool is_stale() const;

private:
    [[noreturn]] void fail(std::string_view reason) const;
    void read_more();
    std::optional<Reply> take_reply();

    std::string name_;
    std::unique_ptr<redisContext, void (*)(redisContext*)> context_;
};

/// A connection that any thread may use, opened on demand and again after a failure. A command is never repeated.
class Client {
public:
    explicit Client(Address address) : address_(std::move(address)) {}

    /// Blocks for the reply. Throws RedisError.
    Reply command(Command words);

private:
    Address address_;
    std::mutex mutex_;
    std::optional<Connection> connection_;
};

}  // namespace redis
}  // namespace orvex
