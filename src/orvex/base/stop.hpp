#pragma once

#include <stop_token>

#include "orvex/base/error.hpp"

namespace orvex {

/// Throws Cancelled once `stop` has been asked to stop: for work on a thread, which heeds it between two steps.
inline void throw_if_stopped(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw Cancelled{};
    }
}

}  // namespace orvex
