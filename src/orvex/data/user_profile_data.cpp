#include "orvex/data/user_profile_data.hpp"

namespace orvex {

UserProfileData& user_profile_data() {
    static UserProfileData store;
    return store;
}

}  // namespace orvex
