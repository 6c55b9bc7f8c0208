/*
 * Reads the setting once, during static initialisation, so later changes don't affect enabled().
 */
#include "orvex/base/assertions.hpp"

#include "orvex/base/settings.hpp"

namespace orvex::assertions {
namespace {

const bool DISABLED = settings::get("DISABLE_ASSERTIONS") == "1";

}  // namespace

bool enabled() {
    return !DISABLED;
}

}  // namespace orvex::assertions
