#include <fmt/format.h>

#include "orvex/base/console.hpp"
#include "orvex/runtime/runtime.hpp"

namespace orvex::system {
namespace {

constexpr auto INSTALLER_MODULE = "pip";

process::Command install_command(const std::string& arguments) {
    const auto install = process::command_line({python::executable(), "-m", INSTALLER_MODULE, "install"});
    return process::shell(install + " " + arguments);
}

}  // namespace

CommandError::CommandError(int exit_status, process::Command command)
    : Error(fmt::format("{} ended with status {}", fmt::join(command, " "), exit_status)),
      status(exit_status),
      arguments(std::move(command)) {}

void package_install(const std::string& packages) {
    console::print_line();
    process::run(install_command(packages));
    console::print_line();
}

Task<process::Captured> install_packages(std::filesystem::path requirements_path) {
    co_return co_await process::capture_async(install_command("-r " + process::quote(requirements_path.string())));
}

Task<process::Captured> install_package_list(std::vector<std::string> packages) {
    co_return co_await process::capture_async(install_command(fmt::format("{}", fmt::join(packages, " "))));
}

void uninstall_packages(const std::filesystem::path& requirements_path) {
    const process::Command command{python::executable(), "-m", INSTALLER_MODULE, "uninstall", "-r",
                                   requirements_path,    "-y"};
    if (const int status = process::run(command); status != 0) {
        throw CommandError(status, command);
    }
}

}  // namespace orvex::system
