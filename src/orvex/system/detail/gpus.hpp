#pragma once

#include <string>
#include <vector>

#include "orvex/base/json.hpp"

namespace orvex::system::detail {

/// A figure that the card doesn't report is null.
struct Gpu {
    std::string index;
    std::string uuid;
    std::string name;
    Json load_percent;
    Json total_megabytes;
    Json used_megabytes;
    Json free_megabytes;
    Json temperature;
};

/// Asks `nvidia-smi`; a host without it has no NVIDIA GPU. Throws when it fails, hangs or answers something else.
std::vector<Gpu> query_gpus();

}  // namespace orvex::system::detail
