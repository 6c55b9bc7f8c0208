#pragma once

#include <cstdint>

#include "orvex/base/progress_bar.hpp"
#include "orvex/system/system.hpp"

namespace orvex::http::detail {

/// The look of a download's progress bar.
inline ProgressBarOptions byte_bar(std::int64_t total) {
    return {.total = total, .unit = "B", .scale = true, .ascii = system::get_os_name() == "Windows"};
}

}  // namespace orvex::http::detail
