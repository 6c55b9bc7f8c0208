/*
 * Readies addresses for the wire and takes them apart. `parse_websocket_address` checks the scheme
 * first, then passes the rest through `sendable`, so the authority, host and target it cuts out
 * hold printable ASCII only.
 */
#include "orvex/net/detail/url.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "orvex/base/text.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::net::detail {

std::string sendable(std::string_view url) {
    std::string result;
    for (const char byte : url) {
        // "%" passes, so what is already encoded isn't encoded twice: "a b%20c" becomes
        // "a%20b%20c".
        if (const auto code = static_cast<unsigned char>(byte); code <= ' ' || code > '~') {
            result += percent_encode({&byte, 1});
        } else {
            result += byte;
        }
    }
    return result;
}

std::string percent_decode(std::string_view text) {
    std::string result;
    while (!text.empty()) {
        unsigned char code = 0;
        // Both digits must parse: "%41" gives "A", but in "%4G" the scan stops early, so "%" is
        // copied alone and reading goes on at "4".
        const bool is_escape = text.size() >= 3 && text[0] == '%' &&
                               std::from_chars(text.data() + 1, text.data() + 3, code, 16).ptr == text.data() + 3;
        result += is_escape ? static_cast<char>(code) : text[0];
        text.remove_prefix(is_escape ? 3 : 1);
    }
    return result;
}

WebSocketAddress parse_websocket_address(std::string_view url) {
    const auto scheme_end = url.find("://");
    const auto scheme = text::lower(url.substr(0, scheme_end));
    if (scheme_end == std::string_view::npos || (scheme != "ws" && scheme != "wss")) {
        throw TransferError("a WebSocket address begins with ws:// or wss://");
    }
    const auto rest = sendable(url.substr(scheme_end + 3));
    const auto authority_end = std::min(rest.find_first_of("/?"), rest.size());

    WebSocketAddress address{.secure = scheme == "wss", .authority = rest.substr(0, authority_end)};
    address.target = (rest[authority_end] == '/' ? "" : "/") + rest.substr(authority_end);
    address.host = address.authority;
    address.port = address.secure ? "443" : "80";
    // A final "]" means that the last colon belongs to an IPv6 address: "[::1]" keeps the default
    // port, while "[::1]:8080" is split.
    if (const auto colon = address.host.rfind(':'); colon != std::string::npos && !address.host.ends_with(']')) {
        address.port = address.host.substr(colon + 1);
        address.host.resize(colon);
    }
    if (address.host.starts_with('[') && address.host.ends_with(']')) {
        address.host = address.host.substr(1, address.host.size() - 2);
    }
    if (address.host.empty() || !text::to_number<std::uint16_t>(address.port)) {
        throw TransferError("the WebSocket address has no valid host and port");
    }
    return address;
}

}  // namespace orvex::net::detail
