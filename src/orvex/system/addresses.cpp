#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

constexpr std::string_view DEFAULT_PUBLIC_IP_CHECK_URL = "https://checkip.amazonaws.com/";
constexpr Seconds PUBLIC_IP_TIME_LIMIT{3};

/// Any address off this host would do: it is only there to make the kernel choose a route.
constexpr in_addr_t PROBE_ADDRESS = 0x0AFFFFFF;  // 10.255.255.255

bool is_ip_address(const std::string& text) {
    std::array<unsigned char, sizeof(in6_addr)> address{};
    return ::inet_pton(AF_INET, text.c_str(), address.data()) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), address.data()) == 1;
}

/// A page of an error, a portal or a service that answers in JSON is no address, and would be kept as one.
std::optional<std::string> ask_echo_service() {
    try {
        const auto reply =
            net::HttpClient().send({.url = settings::get("PUBLIC_IP_CHECK_URL", DEFAULT_PUBLIC_IP_CHECK_URL),
                                    .limits = {.total = PUBLIC_IP_TIME_LIMIT}});
        auto answer = std::string(text::trim(reply.body));
        return reply.ok() && is_ip_address(answer) ? std::optional(std::move(answer)) : std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

FileDescriptor open_socket(int type) {
    return {::socket(AF_INET, type | SOCK_CLOEXEC, 0), "socket"};
}

/// Applies `bind` or `connect`, and returns the local address that the socket got by it.
std::optional<sockaddr_in> local_address_after(decltype(::connect) attach, const FileDescriptor& socket, in_addr_t host,
                                               std::uint16_t port) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {htonl(host)}};
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof address;
    const bool attached = attach(socket.get(), generic, size) == 0 && ::getsockname(socket.get(), generic, &size) == 0;
    return attached ? std::optional(address) : std::nullopt;
}

/// Takes the scheme and its colon off the front of `url`, if it has one.
std::string take_scheme(std::string_view& url) {
    const auto scheme = url.substr(0, url.find(':'));
    const auto is_allowed = [](unsigned char c) { return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.'; };
    if (scheme.empty() || scheme == url || std::isalpha(static_cast<unsigned char>(scheme.front())) == 0 ||
        !std::ranges::all_of(scheme, is_allowed)) {
        return {};
    }
    url.remove_prefix(scheme.size() + 1);
    return text::lower(scheme);
}

}  // namespace

std::optional<std::string> get_public_ip() {
    static std::mutex mutex;
    static std::optional<std::string> public_ip;
    const std::scoped_lock lock(mutex);
    if (!public_ip) {
        public_ip = ask_echo_service();
    }
    return public_ip;
}

std::string get_private_ip() {
    const auto address = local_address_after(::connect, open_socket(SOCK_DGRAM), PROBE_ADDRESS, 1);
    std::array<char, INET_ADDRSTRLEN> dotted{};
    return address ? ::inet_ntop(AF_INET, &address->sin_addr, dotted.data(), dotted.size()) : "127.0.0.1";
}

std::uint16_t get_free_tcp_port() {
    const auto socket = open_socket(SOCK_STREAM);
    const auto address = local_address_after(::bind, socket, INADDR_ANY, 0);
    if (!address) {
        throw_errno("bind");
    }
    return ntohs(address->sin_port);
}

std::string get_filename_from_url(std::string_view url) {
    auto path = url.substr(0, url.find_first_of("?#"));
    const auto scheme = take_scheme(path);
    if (path.starts_with("//")) {
        const auto location = path.substr(0, path.find('/', 2));
        if ((location.find('[') == std::string_view::npos) != (location.find(']') == std::string_view::npos)) {
            throw Error("invalid URL: unmatched bracket in its host");
        }
        path.remove_prefix(location.size());
    }
    const auto name = path.substr(path.rfind('/') + 1);
    const bool has_parameters = scheme.empty() || scheme == "http" || scheme == "https" || scheme == "ftp";
    return std::string(has_parameters ? name.substr(0, name.find(';')) : name);
}

}  // namespace orvex::system
