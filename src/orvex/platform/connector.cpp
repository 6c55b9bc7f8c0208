/*
 * Turns settings into base addresses, joins paths to them and sorts replies into data or errors.
 * Addresses lose their trailing slashes and paths bring a leading one, so the two can simply be
 * concatenated.
 */
#include "orvex/platform/connector.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvex/base/settings.hpp"

namespace orvex::connector {

namespace {

/// Paths are joined to an address with their own leading slash. An address of another scheme would only fail later,
/// and retried for ever, in words of the transport that don't name the setting.
std::string address(std::string_view name, std::string_view fallback, std::initializer_list<std::string_view> schemes) {
    auto url = settings::get(name, fallback);
    // The comparison is case-sensitive and looks at the prefix alone.
    if (std::ranges::none_of(schemes, [&](auto scheme) { return url.starts_with(scheme); })) {
        throw Error(fmt::format("ORVEX_{} is {}, which is no address: it must begin with {}", name, url,
                                fmt::join(schemes, " or ")));
    }
    while (url.ends_with('/')) {
        url.pop_back();
    }
    return url;
}

}  // namespace

std::string api_base_url() {
    return address("API_BASE_URL", "http://127.0.0.1:8700", {"http://", "https://"});
}

std::string ws_api_base_url() {
    return address("WS_API_BASE_URL", "ws://127.0.0.1:8700", {"ws://", "wss://"});
}

bool is_local() {
    // Asked without the fallback, so setting either address makes this false, even to the same
    // value as the default.
    return settings::get("API_BASE_URL").empty() && settings::get("WS_API_BASE_URL").empty();
}

std::string path(std::initializer_list<std::string> pieces) {
    // Each piece brings its closing slash, and an empty list gives just "/".
    std::string result = "/";
    for (const auto& piece : pieces) {
        result += piece + "/";
    }
    return result;
}

http::HttpRequest request(std::initializer_list<std::string> pieces, Json data, http::RequestOptions options) {
    // These three assignments override whatever the caller put in the same fields of the options.
    options.data = std::move(data);
    options.with_auth = true;
    options.retry = true;
    return http::HttpRequest(api_base_url() + path(pieces), std::move(options));
}

void raise_request_errors_if_present(int status_code, const Json& response_data) {
    // Redirects pass as well: a 302 does not throw here.
    if (status_code < 400) {
        return;
    }
    // A missing or falsy detail falls through to the general message, which names the status and
    // appends the body if that is truthy.
    if (const Json* detail = json::find(response_data, "detail"); detail != nullptr && json::is_truthy(*detail)) {
        throw RequestError(status_code, json::to_text(*detail));
    }
    const auto explanation = json::is_truthy(response_data) ? ": " + json::to_text(response_data) : "";
    throw RequestError(status_code, fmt::format("the platform answered with status {}{}", status_code, explanation));
}

Json checked(http::Reply reply) {
    // The check reads the data, so the move has to follow it.
    raise_request_errors_if_present(reply.status_code, reply.data);
    return std::move(reply.data);
}

}  // namespace orvex::connector
