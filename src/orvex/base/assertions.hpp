#pragma once

#include <concepts>
#include <string>

#include "orvex/base/error.hpp"

namespace orvex::assertions {

/// False when the process was started with ORVEX_DISABLE_ASSERTIONS=1.
bool enabled();

/// Throws AssertionError with `message` unless `condition` holds. With assertions disabled it is not evaluated.
void check(std::predicate auto&& condition, const std::string& message) {
    if (enabled() && !condition()) {
        throw AssertionError(message);
    }
}

}  // namespace orvex::assertions
