#include "orvex/net/detail/link.hpp"

#include <poll.h>

#include "orvex/base/text.hpp"

namespace orvex::net::detail {
namespace {

/// Reading stops while this much waits to be received.
constexpr std::size_t READ_AHEAD_LIMIT = MAX_MESSAGE_SIZE;

/// Counts the overhead too, or empty messages would pile up without limit.
std::size_t footprint(const std::string& message) {
    return sizeof(std::string) + message.size();
}

bool has_hung_up(int socket) {
    pollfd watched{.fd = socket, .events = POLLRDHUP};
    return ::poll(&watched, 1, 0) > 0;
}

}  // namespace

void Link::read_ahead() {
    if (reading_ || end_reason_ || inbox_size_ >= READ_AHEAD_LIMIT) {
        return;
    }
    reading_ = true;
    start_read(arriving_, [this, alive = shared_from_this()](std::optional<std::string> failure) {
        reading_ = false;
        if (failure) {
            return end(std::move(*failure));
        }
        inbox_size_ += footprint(arriving_);
        inbox_.push_back(std::exchange(arriving_, {}));
        changed_.notify();
        read_ahead();
    });
}

Task<std::string> Link::receive() {
    while (inbox_.empty()) {
        throw_if_ended();
        co_await changed_.wait();
    }
    auto message = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_size_ -= footprint(message);
    read_ahead();
    co_return message;
}

std::uint64_t Link::post(Outgoing outgoing) {
    throw_if_ended();
    if (is_closed()) {
        throw ConnectionClosed("the connection is closing");
    }
    outbox_.push_back(std::move(outgoing));
    write_next();
    return ++posted_;
}

void Link::write_next() {
    if (writing_ || end_reason_ || outbox_.empty()) {
        return;
    }
    writing_ = true;
    start_write(outbox_.front(), [this, alive = shared_from_this()](std::optional<std::string> failure) {
        writing_ = false;
        changed_.notify();
        if (failure) {
            return end(std::move(*failure));
        }
        ++written_;
        outbox_.pop_front();
        write_next();
    });
}

Task<> Link::await_written(std::uint64_t place) {
    while (written_ < place) {
        // A write under way has the last word: a message that did go out must not be reported lost, and sent again.
        if (!writing_) {
            throw_if_ended();
        }
        co_await changed_.wait();
    }
}

Task<> Link::ping() {
    const auto number = ++last_ping_;
    post({Outgoing::Kind::PING, std::to_string(number)});
    while (last_pong_ < number) {
        throw_if_ended();
        co_await changed_.wait();
    }
}

void Link::on_pong(std::string_view payload) {
    if (const auto number = text::to_number<std::uint64_t>(payload); number && *number <= last_ping_) {
        last_pong_ = std::max(last_pong_, *number);
        changed_.notify();
    }
}

Task<> Link::close() {
    if (!std::exchange(closing_, true)) {
        outbox_.push_back({Outgoing::Kind::CLOSE});
        ++posted_;
        write_next();
    }
    while (!end_reason_ && written_ < posted_) {
        co_await changed_.wait();
    }
}

void Link::end(std::string reason) {
    if (!end_reason_) {
        end_reason_ = std::move(reason);
        close_socket();
        changed_.notify();
    }
}

bool Link::is_closed() {
    // If the peer left while the loop was blocked, the read hasn't noticed yet, and a write would seem to succeed.
    return closing_ || end_reason_ || has_hung_up(descriptor());
}

void Link::throw_if_ended() const {
    if (end_reason_) {
        throw ConnectionClosed("the connection has ended: " + *end_reason_);
    }
}

}  // namespace orvex::net::detail
