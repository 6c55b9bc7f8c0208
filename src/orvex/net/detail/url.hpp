#pragma once

#include <string>
#include <string_view>

namespace orvex::net::detail {

/// `url` with the bytes that no request line can hold percent-encoded.
std::string sendable(std::string_view url);

/// A "%" that no two hexadecimal digits follow stays as it is.
std::string percent_decode(std::string_view text);

struct WebSocketAddress {
    bool secure = false;
    /// The host and the port as they were written.
    std::string authority;
    std::string host;
    std::string port;
    std::string target;
};

/// Throws TransferError for anything but a "ws" or "wss" address.
WebSocketAddress parse_websocket_address(std::string_view url);

}  // namespace orvex::net::detail
