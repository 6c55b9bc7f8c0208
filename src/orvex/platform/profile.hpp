#pragma once

#include "orvex/data/user_profile_data.hpp"

namespace orvex::profile {

/// Fetches the user's profile into the profile store, and returns that. Blocks, and tries once; throws RequestError or
/// HttpConnectionException. A reply that lacks a value throws KeyError and leaves the store as it was.
UserProfileData& get_and_save();

/// True when none of the store's three values is null.
bool is_loaded();

}  // namespace orvex::profile
