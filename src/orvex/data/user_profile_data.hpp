#pragma once

#include "orvex/base/json.hpp"

namespace orvex {

/// The user's profile, as the platform sent it. A field that has not been set is null.
struct UserProfileData {
    void set_id(Json value) { user_id = std::move(value); }
    void set_plan_name(Json value) { plan_name = std::move(value); }
    void set_error_logging(Json value) { error_logging = std::move(value); }

    Json user_id;
    Json plan_name;
    Json error_logging;
};

/// The profile store, which lasts as long as the process. For one thread at a time.
UserProfileData& user_profile_data();

}  // namespace orvex
