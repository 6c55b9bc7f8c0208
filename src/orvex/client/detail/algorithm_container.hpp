#pragma once

#include <string>

#include "orvex/vision/computer_vision_api.hpp"

/// The containers behind a client in container mode.
namespace orvex::detail {

/// True in container mode, and then only for object detection: no other subfield has a container's protocol.
bool runs_in_container(const ComputerVisionAPI& api);

struct AlgorithmContainer {
    std::string id;
    /// Of its server, which only this machine can reach.
    std::string base_url;
    bool cuda_available = false;
};

/// Runs the algorithm's image on this machine's media and system folders, and blocks until its server answers. A
/// failure or an interrupt leaves no container behind.
AlgorithmContainer start_container(const std::string& algorithm_name);

/// Blocks until the container is gone, which it may be already. An interrupt stays pending meanwhile.
void kill_container(const std::string& id);

/// As `kill_container`, for use while another failure is on its way: its own is only logged.
void abandon_container(const std::string& id) noexcept;

}  // namespace orvex::detail
