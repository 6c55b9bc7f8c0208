/*
 * Talks to Redis over a socket that hiredis opens and whose replies it parses, while commands are
 * written to it directly. `command` is a `send` followed by turns of `take_reply` and `read_more`
 * until a reply is whole; `receive` does the same but waits in the loop before it reads. `Client`
 * puts a lock around one such connection and replaces it once it is stale or has failed.
 */
#include "orvex/worker/redis.hpp"

#include <cerrno>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <fmt/core.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/loop/loop.hpp"

namespace orvex::redis {
namespace {

constexpr timeval SOCKET_TIME_LIMIT{.tv_sec = static_cast<time_t>(TIME_LIMIT.count())};

/// Cuts `text` off at `separator` and returns the number that stood behind it.
std::optional<int> take_number_after(char separator, std::string_view& text, int fallback) {
    // With '/', "db:7000/2" gives 2 and leaves "db:7000". A missing number, with or without the
    // separator, gives the fallback, and anything that is not a number gives nothing.
    const auto place = text.find(separator);
    if (place == std::string_view::npos) {
        return fallback;
    }
    const auto digits = text.substr(place + 1);
    text = text.substr(0, place);
    return digits.empty() ? fallback : text::to_number<int>(digits);
}

// Nested lists are flattened and nil adds no text, so a nil inside a list moves the later texts
// forward.
void append_texts(const redisReply& reply, Reply& texts) {
    if (reply.type == REDIS_REPLY_ARRAY) {
        for (const auto* element : std::span(reply.element, reply.elements)) {
            append_texts(*element, texts);
        }
    } else if (reply.type == REDIS_REPLY_INTEGER) {
        texts.push_back(std::to_string(reply.integer));
    } else if (reply.type != REDIS_REPLY_NIL) {
        texts.emplace_back(reply.str, reply.len);
    }
}

}  // namespace

Address parse_url(std::string_view url) {
    constexpr std::string_view SCHEME = "redis://";
    // An address with credentials is refused, since they would otherwise end up in the host name.
    if (url.starts_with(SCHEME) && url.find('@') == std::string_view::npos) {
        url.remove_prefix(SCHEME.size());
        const Address defaults;
        // The database has to come off first: in "db:7000/2" the text behind the colon would still
        // be "7000/2", which is no number.
        const auto database = take_number_after('/', url, defaults.database);
        const auto port = take_number_after(':', url, defaults.port);
        if (database && port && *port > 0 && *port <= UINT16_MAX && !url.empty()) {
            return {.host = std::string(url), .port = *port, .database = *database};
        }
    }
    // Without the address itself, which may hold a password.
    throw RedisError("the address of redis must have the form redis://host:port/database.");
}

Address configured_address() {
    return parse_url(settings::get("REDIS_URL", "redis://localhost:6379/0"));
}

Connection::Connection(const Address& address)
    : name_(fmt::format("{}:{}", address.host, address.port)),
      context_(redisConnectWithTimeout(address.host.c_str(), address.port, SOCKET_TIME_LIMIT), redisFree) {
    // hiredis returns null when it has no memory for the context; other failures are reported
    // inside it.
    if (!context_) {
        throw std::bad_alloc();
    }
    // `errno` is copied before later calls can change it. The system error goes along as the
    // cause, which tells a lack of descriptors from a server that is down.
    if (const int code = errno; context_->err == REDIS_ERR_IO && (code == EMFILE || code == ENFILE)) {
        throw_with_cause(RedisError(fmt::format("redis at {} is not available", name_)),
                         std::make_exception_ptr(std::system_error(code, std::generic_category(), "socket")));
    }
    if (context_->err != 0 || redisSetTimeout(context_.get(), SOCKET_TIME_LIMIT) != REDIS_OK) {
        fail(context_->errstr);
    }
    ::fcntl(context_->fd, F_SETFD, FD_CLOEXEC);
    // A new connection starts on database 0. Waiting for this reply also proves that the server
    // answers.
    command({"SELECT", std::to_string(address.database)});
}

Reply Connection::command(Command words) {
    send(words);
    while (true) {
        if (auto reply = take_reply()) {
            return std::move(*reply);
        }
        read_more();
    }
}

void Connection::send(Command words) {
    // hiredis would write in a way that raises SIGPIPE once the server has gone.
    std::string bytes = fmt::format("*{}\r\n", words.size());
    // Words are sent with their length in bytes, so they may hold spaces and line breaks.
    // {"SELECT", "0"} becomes *2, $6, SELECT, $1 and 0, with \r\n after each.
    for (const auto word : words) {
        bytes += fmt::format("${}\r\n{}\r\n", word.size(), word);
    }
    // The socket may take just a part of the bytes, and a signal may interrupt the call; both lead
    // to another round with what is left.
    for (std::string_view rest = bytes; !rest.empty();) {
        const auto sent = ::send(context_->fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(sent));
        } else if (errno != EINTR) {
            fail(std::generic_category().message(errno));
        }
    }
}

Task<Reply> Connection::receive() {
    while (true) {
        // Looked for before the wait, since an earlier read may have brought this reply too, and
        // then the socket might not become readable again.
        if (auto reply = take_reply()) {
            co_return std::move(*reply);
        }
        co_await loop::readable(context_->fd);
        read_more();
    }
}

bool Connection::is_stale() const {
    pollfd watched{.fd = context_->fd, .events = POLLIN};
    // No reply is owed here, so anything that poll reports, be it data, a hang-up or an error,
    // makes the connection unfit for a new command.
    return ::poll(&watched, 1, 0) != 0;
}

void Connection::fail(std::string_view reason) const {
    throw RedisError(fmt::format("redis at {} is not available: {}", name_, reason));
}

void Connection::read_more() {
    // The socket's own time limit can't be relied on: the loop's waits make it non-blocking.
    pollfd watched{.fd = context_->fd, .events = POLLIN};
    // Ten seconds become 10000 milliseconds, counted anew for each read. An interrupted poll
    // leaves `revents` at zero, so nothing is read and the caller's loop comes round again.
    if (::poll(&watched, 1, static_cast<int>(TIME_LIMIT / std::chrono::milliseconds(1))) == 0) {
        fail("no answer");
    }
    if (watched.revents != 0 && redisBufferRead(context_.get()) != REDIS_OK) {
        fail(context_->errstr);
    }
}

std::optional<Reply> Connection::take_reply() {
    void* taken = nullptr;
    if (redisGetReplyFromReader(context_.get(), &taken) != REDIS_OK) {
        fail(context_->errstr);
    }
    // The buffer holds no complete reply yet.
    if (taken == nullptr) {
        return std::nullopt;
    }
    const ScopeExit release([&] { freeReplyObject(taken); });
    const auto& reply = *static_cast<const redisReply*>(taken);
    // A refused command throws as well, so `Client` gives up the connection for that too.
    if (reply.type == REDIS_REPLY_ERROR) {
        fail({reply.str, reply.len});
    }
    Reply texts;
    append_texts(reply, texts);
    return texts;
}

Reply Client::command(Command words) {
    const std::lock_guard lock(mutex_);
    // Checked beforehand because a command is not repeated: on a connection that the server closed
    // while it was idle, it would be lost.
    if (!connection_ || connection_->is_stale()) {
        connection_.emplace(address_);
    }
    // Any exception drops the connection. Otherwise the late reply to this command could be taken
    // for the answer to the next one.
    ScopeExit drop([&] { connection_.reset(); });
    auto reply = connection_->command(words);
    drop.release();
    return reply;
}

}  // namespace orvex::redis
