#pragma once

#include <array>
#include <string_view>

#include "orvex/base/error.hpp"

#undef linux  // A macro wherever compiler extensions are on.

/// Prepares a Debian or Ubuntu host for algorithm containers.
namespace orvex::linux {

inline constexpr std::array<std::string_view, 2> SUPPORTED_DEBIAN_VERSIONS{"9", "10"};
inline constexpr std::array<std::string_view, 8> SUPPORTED_UBUNTU_VERSIONS{"16.04", "16.10", "18.04", "18.10",
                                                                           "19.04", "19.10", "20.04", "20.10"};

/// A program is still missing after the commands that should have installed it.
struct SetupError : Error {
    using Error::Error;
};

/// Hands the system folder to the login user, and installs the container engine and the NVIDIA container runtime
/// where they are missing, and the library that OpenCV needs. The commands run on the console, through `sudo`. If
/// anything was missing it ends by opening a shell in the group "docker", and returns when that is left.
///
/// Throws AssertionError on a host that is not supported, before anything is changed, and SetupError.
void run_setup();

}  // namespace orvex::linux
