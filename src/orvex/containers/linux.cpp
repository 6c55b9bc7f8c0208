#include "orvex/containers/linux.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvex/base/assertions.hpp"
#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/settings.hpp"
#include "orvex/data/config.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"

namespace orvex::linux {
namespace {

using Commands = std::vector<std::string>;

constexpr auto ENGINE_PROGRAM = "docker";
constexpr auto GPU_RUNTIME_PROGRAM = "nvidia-container-runtime";

// The distribution's name and version are quoted in the commands below: with the checks off they may hold blanks.

Commands get_docker_linux_installation_commands(const std::string& distro_name) {
    const auto base = settings::get("DOCKER_REPOSITORY_BASE_URL", "https://download.docker.com");
    const auto name = process::quote(distro_name);
    return {
        "sudo apt update -y",
        "sudo apt upgrade -y",
        "sudo apt-get install -y curl apt-transport-https ca-certificates software-properties-common",
        fmt::format("curl -fsSL {}/linux/{}/gpg | sudo apt-key add -", base, name),
        fmt::format(R"(sudo add-apt-repository "deb [arch=amd64] {}/linux/"{}" $(lsb_release -cs) stable")", base,
                    name),
        "sudo apt update -y",
        "apt-cache policy docker-ce",
        "sudo apt install -y docker-ce docker-ce-cli containerd.io",
        "sudo groupadd docker",
        "sudo usermod -aG docker $USER",
    };
}

Commands get_nvidia_container_toolkit_linux_installation_commands(const system::Distribution& distro) {
    const auto base = settings::get("NVIDIA_CONTAINER_RUNTIME_REPOSITORY_BASE_URL", "https://nvidia.github.io");
    return {
        fmt::format("curl -s -L {}/nvidia-container-runtime/gpgkey | sudo apt-key add -", base),
        fmt::format("curl -s -L {}/nvidia-container-runtime/{}/nvidia-container-runtime.list | "
                    "sudo tee /etc/apt/sources.list.d/nvidia-container-runtime.list",
                    base, process::quote(distro.name + distro.version)),
        "sudo apt-get update -y",
        "sudo apt-get install -y nvidia-container-runtime",
        "sudo systemctl stop docker",
        "sudo systemctl start docker",
    };
}

Commands get_opencv_linux_installation_commands() {
    return {"sudo apt-get install -y libgl1-mesa-glx"};
}

/// Empty for a distribution that is not supported.
std::span<const std::string_view> get_supported_linux_versions(const std::string& distro_name) {
    if (distro_name == "debian") {
        return SUPPORTED_DEBIAN_VERSIONS;
    }
    if (distro_name == "ubuntu") {
        return SUPPORTED_UBUNTU_VERSIONS;
    }
    return {};
}

void assert_can_run_linux_setup(const system::Distribution& distro) {
    const auto versions = get_supported_linux_versions(distro.name);
    const auto packages = fmt::format(
        "docker-ce, docker-ce-cli, containerd.io, nvidia-container-runtime, libgl1-mesa-glx. "
        "(If you have any problems installing them, please contact us at {})",
        settings::get("SUPPORT_CONTACT_ADDRESS", "support@example.com"));
    const auto way_out = "However, you can try installing the required packages by yourself: " + packages;

    assertions::check([&] { return !versions.empty(); },
                      "for non Ubuntu/Debian, you will have to install the required packages by yourself before "
                      "using Orvex: " +
                          packages);
    assertions::check([&] { return std::ranges::count(versions, distro.version) > 0; },
                      fmt::format("the official {} supported versions for Orvex are: {}. {}", distro.name,
                                  fmt::join(versions, ", "), way_out));
    assertions::check(system::is_64bits, "32 bit systems are not officially supported by Orvex. " + way_out);
}

/// Returns whether it was missing.
bool install_if_missing(const std::string& program, const Commands& commands) {
    const bool missing = !system::program_exists(program);
    if (missing) {
        system::run_commands(commands);
    }
    return missing;
}

/// Some commands fail harmlessly, as when the group exists already, so it is their outcome that is checked.
void check_installed() {
    std::vector<std::string> missing{ENGINE_PROGRAM, GPU_RUNTIME_PROGRAM};
    std::erase_if(missing, system::program_exists);
    if (!missing.empty()) {
        throw SetupError(fmt::format("{} could not be installed; see the output above", fmt::join(missing, " and ")));
    }
}

}  // namespace

void run_setup() {
    const auto distro = system::get_linux_distribution_info();
    assert_can_run_linux_setup(distro);
    system::chown(config::get_system_folder_path(), system::get_os_user_name(), {.recursive = true});

    bool executed_something = install_if_missing(ENGINE_PROGRAM, get_docker_linux_installation_commands(distro.name));
    executed_something |=
        install_if_missing(GPU_RUNTIME_PROGRAM, get_nvidia_container_toolkit_linux_installation_commands(distro));

    console::print_line();
    system::run_commands(get_opencv_linux_installation_commands());
    console::print_line();

    check_installed();
    log::info("done");
    if (executed_something) {
        system::run_commands({"newgrp docker"});
    }
}

}  // namespace orvex::linux
