#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvex/base/error.hpp"

namespace orvex::net::detail {

using Tcp = boost::asio::ip::tcp;

/// Blocks while a name is looked up. Throws `boost::system::system_error`.
inline std::vector<Tcp::endpoint> resolve(const std::string& host, const std::string& port) {
    boost::asio::io_context context;
    const auto found = Tcp::resolver(context).resolve(host, port, Tcp::resolver::numeric_service);
    return {found.begin(), found.end()};
}

/// Asio's own `open` leaves the socket to every program that is started later, which would keep it from closing.
void open_uninherited(auto& socket, const Tcp& protocol) {
    const int descriptor = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        throw_errno("socket");
    }
    socket.assign(protocol, descriptor);
}

}  // namespace orvex::net::detail
