#include "orvex/platform/profile.hpp"

#include "orvex/platform/connector.hpp"

namespace orvex::profile {

UserProfileData& get_and_save() {
    http::HttpRequest request(connector::api_base_url() + "/profile/", {.with_auth = true});
    const auto reply = connector::checked(request.get());
    const auto& user_id = json::at(reply, "id");
    const auto& plan_name = json::at(reply, "plan_name");
    const auto& error_logging = json::at(reply, "error_logging");

    auto& store = user_profile_data();
    store.set_id(user_id);
    store.set_plan_name(plan_name);
    store.set_error_logging(error_logging);
    return store;
}

bool is_loaded() {
    const auto& store = user_profile_data();
    return !store.user_id.is_null() && !store.plan_name.is_null() && !store.error_logging.is_null();
}

}  // namespace orvex::profile
