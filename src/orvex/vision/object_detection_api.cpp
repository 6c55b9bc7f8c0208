/*
 * Sends one blocking POST with a fresh client and returns the parsed reply together with its
 * status.
 */
#include "orvex/vision/object_detection_api.hpp"

#include <fmt/core.h>

#include "orvex/net/http_client.hpp"

namespace orvex {

DeepLearningAPI::Reply DeepLearningAPI::call_api(const std::string& address, const std::optional<Json>& data) {
    // No stall limit, because the server may stay silent while the algorithm works.
    net::HttpCall call{.method = "POST", .url = address, .limits = {.stall = std::nullopt}};
    if (data) {
        call.headers = {{"Content-Type", "application/json"}};
        call.body = json::dump(*data);
    }
    const auto reply = net::HttpClient().send(std::move(call));
    try {
        // The status isn't judged here: an error reply with a JSON body returns normally, and the
        // caller must check it.
        return {.data = json::parse(reply.body), .status_code = reply.status};
    } catch (const JsonError&) {
        std::throw_with_nested(JsonError(fmt::format("{} answered with status {} and no JSON", address, reply.status)));
    }
}

}  // namespace orvex
