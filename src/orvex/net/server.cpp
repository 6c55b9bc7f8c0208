/*
 * Accepts TCP connections on the loop of the thread that makes the server, and runs one task for
 * each. The listener binds in its constructor and is started afterwards, because the accept task
 * is handed a shared pointer to it, which doesn't exist during construction. One flag decides
 * whether new sockets are served, and clearing it also cancels the open connections. The
 * background variant makes, changes and destroys its server on a thread of its own.
 */
#include "orvex/net/server.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>
#include <netinet/tcp.h>

#include "orvex/base/text.hpp"
#include "orvex/net/detail/server_connection.hpp"
#include "orvex/net/detail/tcp.hpp"
#include "orvex/net/detail/url.hpp"

namespace orvex::net {

std::string Request::path() const {
    // The query is cut off before decoding, so an encoded question mark stays in the path:
    // "/a%3Fb?c=1" gives "/a?b".
    return detail::percent_decode(std::string_view(target).substr(0, target.find('?')));
}

std::optional<std::string> Request::parameter(std::string_view name) const {
    if (const auto mark = target.find('?'); mark != std::string::npos) {
        for (const auto pair : text::split(std::string_view(target).substr(mark + 1), '&')) {
            // Names are compared as sent, without decoding, and a parameter without "=" is passed
            // over. For "a" in "?ab=1&a=2", the first pair fails since "b=1" follows the name, and
            // the second gives "2".
            if (pair.starts_with(name) && pair.substr(name.size()).starts_with('=')) {
                return detail::percent_decode(pair.substr(name.size() + 1));
            }
        }
    }
    return std::nullopt;
}

bool Request::wants_websocket() const {
    return text::lower(header("upgrade").value_or("")) == "websocket";
}

Response json_response(const Json& value, int status) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = json::dump(value)};
}

namespace detail {

class Listener {
public:
    Listener(Handler handler, const ServerOptions& options)
        : handler_(std::make_shared<const Handler>(std::move(handler))) {
        const auto endpoint = resolve(options.host, std::to_string(options.port)).at(0);
        open_uninherited(acceptor_, endpoint.protocol());
        // Has to come before `bind`. It lets a restarted server take its port while old
        // connections still linger in the kernel.
        acceptor_.set_option(Tcp::acceptor::reuse_address(true));
        // `accept_all` relies on this: a blocking accept would hold up the whole loop.
        acceptor_.non_blocking(true);
        acceptor_.bind(endpoint);
        acceptor_.listen();
        // Read back after binding, since port zero is replaced by the one that the system chose.
        // The copy also serves after the acceptor is closed.
        endpoint_ = acceptor_.local_endpoint();
    }

    static void start(const std::shared_ptr<Listener>& listener) {
        listener->accepting_ = loop::create_task([listener] { return listener->accept_all(); });
    }

    // Runs from the server's destructor, hence the form of `close` that reports an error instead
    // of throwing it.
    void stop() {
        accepting_.cancel();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        set_reachable(false);
    }

    void set_reachable(bool reachable) {
        reachable_ = reachable;
        // Turning it on again needs no more than the flag: `admit` then serves new sockets, and
        // cancelled connections stay cancelled.
        if (!reachable) {
            std::ranges::for_each(connections_, &loop::TaskHandle::cancel);
        }
    }

    const Tcp::endpoint& endpoint() const { return endpoint_; }

private:
    /// The wait before trying again when the process has run out of descriptors.
    static constexpr Seconds SHORTAGE_PAUSE{0.1};

    Task<> accept_all() {
        while (true) {
            // The flags take effect together with the accept, so no program started by another
            // thread in between can inherit the socket.
            FileDescriptor socket(::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (socket) {
                admit(std::move(socket));
            } else if (errno == EAGAIN) {
                // The queue is empty. This waits only for readability and accepts nothing itself;
                // the loop then accepts until the queue is empty again.
                co_await loop::suspend([&](loop::Waker wake) {
                    acceptor_.async_wait(Tcp::acceptor::wait_read, [wake](auto) { wake(); });
                });
            } else {
                // A connection that couldn't be accepted stays queued and keeps the acceptor
                // readable, so waiting for readability would return at once and spin.
                co_await loop::sleep(SHORTAGE_PAUSE);
            }
        }
    }

    void admit(FileDescriptor socket) {
        // Otherwise the socket is dropped on return, so the peer sees a connection that opens and
        // then ends.
        if (reachable_) {
            // Sends small writes at once instead of holding them back to be merged.
            const int on = 1;
            ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // Ended tasks are cleared out only here, so the list may hold some until the next
            // connection comes.
            std::erase_if(connections_, std::mem_fn(&loop::TaskHandle::done));
            connections_.push_back(loop::create_task(serve_connection(std::move(socket), handler_)));
        }
    }

    std::shared_ptr<const Handler> handler_;
    Tcp::acceptor acceptor_{loop::context()};
    Tcp::endpoint endpoint_;
    loop::TaskHandle accepting_;
    std::vector<loop::TaskHandle> connections_;
    bool reachable_ = true;
};

}  // namespace detail

Server::Server(Handler handler, const ServerOptions& options) {
    try {
        listener_ = std::make_shared<detail::Listener>(std::move(handler), options);
    } catch (const boost::system::system_error& failure) {
        const Error refusal(
            fmt::format("couldn't listen on {} port {}: {}", options.host, options.port, failure.code().message()));
        // A failed name lookup has a category of its own, whose codes would mean something else as
        // system errors, so it gets no cause.
        if (failure.code().category() != boost::system::system_category()) {
            throw refusal;
        }
        // The system's own error as the cause, which a want of descriptors is known by, and whose text the message
        // already ends with.
        throw_with_cause(refusal,
                         std::make_exception_ptr(std::system_error(failure.code().value(), std::system_category())));
    }
    detail::Listener::start(listener_);
}

Server::~Server() {
    listener_->stop();
}

std::uint16_t Server::port() const {
    return listener_->endpoint().port();
}

std::string Server::url(std::string_view scheme) const {
    const auto address = listener_->endpoint().address();
    const auto host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return fmt::format("{}://{}:{}", scheme, host, port());
}

void Server::set_reachable(bool reachable) {
    listener_->set_reachable(reachable);
}

// `thread_` is declared before `server_`, so it exists when the server is made on it.
BackgroundServer::BackgroundServer(Handler handler, const ServerOptions& options)
    : server_(thread_.call([&] { return std::make_unique<Server>(std::move(handler), options); })) {}

BackgroundServer::~BackgroundServer() {
    // The server has to end on the thread whose loop it uses, and while `thread_` still exists.
    thread_.call([this] { server_.reset(); });
}

void BackgroundServer::set_reachable(bool reachable) {
    thread_.call([&] { server_->set_reachable(reachable); });
}

}  // namespace orvex::net
