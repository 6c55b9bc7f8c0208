/*
 * Turns each call into one request to the platform, whose path starts with the project, and passes
 * the reply through checked, so that an error reply throws instead of being returned.
 */
#include "orvex/agent/machines.hpp"
#include "orvex/platform/connector.hpp"

namespace orvex::machines {

using connector::checked;
using connector::request;

std::string register_(const std::string& project_key, const Json& specifications) {
    const auto reply = checked(
        request({"projects", project_key, "machines", "register"}, {{"specifications", specifications}}).post());
    // The pointer leads into reply, which must outlive it. A null value counts as missing, so it
    // is never returned as an identifier.
    const Json* uuid = json::find(reply, "uuid");
    if (uuid == nullptr || uuid->is_null()) {
        throw KeyError("the platform's reply has no \"uuid\"");
    }
    return json::to_text(*uuid);
}

void unregister(const std::string& machine_uuid, const std::string& project_key) {
    // The reply's content is dropped; checked is called for what it throws.
    checked(request({"projects", project_key, "machines", machine_uuid, "unregister"}).post());
}

Json get_all(const std::string& project_key) {
    return checked(request({"projects", project_key, "machines", "all"}).get());
}

Json get(const std::string& machine_uuid, const std::string& project_key) {
    return checked(request({"projects", project_key, "machines", machine_uuid}).get());
}

}  // namespace orvex::machines
