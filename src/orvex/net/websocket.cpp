#include "orvex/net/websocket.hpp"

#include "orvex/base/scope_exit.hpp"
#include "orvex/net/detail/link.hpp"

namespace orvex::net {
namespace {

using Kind = detail::Link::Outgoing::Kind;

constexpr auto CLOSED_HERE = "closed at this end";

}  // namespace

Task<WebSocket> WebSocket::connect(std::string url) {
    co_return WebSocket(co_await detail::connect_link(std::move(url)));
}

// The read under way owns the link too, so its users are counted apart.
WebSocket::WebSocket(std::shared_ptr<detail::Link> link)
    : link_(link.get(), [link](detail::Link*) { link->end(CLOSED_HERE); }) {
    link_->read_ahead();
}

// Each operation holds its own share, so that the caller's may be replaced while it waits.

Task<std::string> WebSocket::receive() const {
    const auto link = link_;
    co_return co_await link->receive();
}

void WebSocket::post(std::string text) const {
    link_->post({Kind::TEXT, std::move(text)});
}

Task<> WebSocket::send(std::string text) const {
    const auto link = link_;
    co_await link->await_written(link->post({Kind::TEXT, std::move(text)}));
}

Task<> WebSocket::ping() const {
    const auto link = link_;
    co_await link->ping();
}

Task<> WebSocket::close(Seconds limit) const {
    const auto link = link_;
    const ScopeExit end([&] { link->end(CLOSED_HERE); });
    co_await loop::with_timeout(link->close(), limit);
}

void WebSocket::abort() const {
    link_->end(CLOSED_HERE);
}

bool WebSocket::is_closed() const {
    return link_->is_closed();
}

}  // namespace orvex::net
