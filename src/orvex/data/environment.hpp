#pragma once

#include <string>

#include "orvex/base/settings.hpp"

namespace orvex::environment {

/// The platform environment that this installation works against, fixed when the process starts.
inline const std::string NAME = settings::variable("ORVEX_ENVIRONMENT").value_or("production");

}  // namespace orvex::environment
