#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvex/base/json.hpp"

/// The services of the host. Everything here blocks, reads the host anew at each call and never logs; failures of
/// system calls are `std::system_error`s. Loading code and installing packages are in runtime/runtime.hpp.
namespace orvex::system {

/// The host knows no such user or group.
struct LookupError : Error {
    using Error::Error;
};

// What the machine is

/// The record that a machine is registered with: "name", "os", "private_ip", "public_ip", "cpu", "gpus" and "disk".
/// A failing GPU query only leaves "gpus" empty.
Json get_machine_specifications();

/// The five records below as one, keyed by display texts. Empty when the memory or boot figures can't be read.
Json get_all_information();

/// These three are empty in place of failing. The CPU usage covers the span since the previous reading.
Json get_os_information();
Json get_cpu_information();
Json get_gpu_information();

Json get_memory_information();
Json get_boot_information();

/// "Linux", "Darwin" or "Windows".
std::string get_os_name();

/// The login name, from the environment or else from the user database. Throws LookupError.
std::string get_os_user_name();

struct Distribution {
    /// "debian", "ubuntu", or any other long name in lower case.
    std::string name;
    std::string version;
};

/// Both texts are empty on a host that doesn't say what it is.
Distribution get_linux_distribution_info();

/// Describes this build, not the processor.
bool is_64bits();

bool is_inside_google_colab();
bool is_inside_gcloud_vm();
bool is_inside_container();

/// True, as at first, when algorithms run from their code in this process; false when they run in containers.
bool is_using_raw_code();
void set_using_raw_code(bool value);

// Addresses

/// Asks the echo service until it has answered once, and keeps that answer for the life of the process. Nothing
/// while the address is not known.
std::optional<std::string> get_public_ip();

/// The local IPv4 address, or "127.0.0.1" on a host without a route. Sends nothing.
std::string get_private_ip();

/// A port that was free a moment ago.
std::uint16_t get_free_tcp_port();

/// The last part of the address's path, with its escapes as they are. Throws Error for an unsplittable address.
std::string get_filename_from_url(std::string_view url);

// Programs. An interrupt ends the program that is being waited for; process.hpp has the quoting of words.

struct CompletedCommand {
    std::string command;
    int status = 0;
};

/// Whether the shell would find an executable file by this name.
bool program_exists(const std::string& program_name);

/// Runs shell text with both outputs discarded. A status other than zero is returned, not thrown.
CompletedCommand run_command(const std::string& command);

/// Runs each shell text in turn on the console, whatever became of the one before.
void run_commands(const std::vector<std::string>& commands);

/// Runs the file on the console, through `sudo` when `priviliged` is set. Its exit status is ignored.
void run_executable_file(const std::filesystem::path& path, bool priviliged = false);

/// Sets the hidden flag on the systems that have one.
void hide_folder(const std::filesystem::path& path);

/// Deletes the cloud machine that GCLOUD_VM_NAME and GCLOUD_VM_ZONE name. Throws KeyError when one is not set.
void delete_gcloud_vm();

// Paths

/// An absolute part replaces what came before it, an empty one leaves a trailing "/", and nothing is normalised.
template <typename... Parts>
std::filesystem::path join_paths(std::filesystem::path first, const Parts&... rest) {
    return (first /= ... /= rest);
}

/// "~" when the user has no home folder.
std::filesystem::path get_home_path();

/// Absolute and normalised by its text alone: links are not resolved and nothing has to exist.
std::filesystem::path get_absolute_path(const std::filesystem::path& relative_path);

/// Removes a file or a link, never a folder.
void delete_file(const std::filesystem::path& path);

/// Makes `destination` a link to `source`, which need not exist.
void create_file_symlink(const std::filesystem::path& source, const std::filesystem::path& destination);
void create_folder_symlink(const std::filesystem::path& source, const std::filesystem::path& destination);

struct ChownOptions {
    /// By default the group that is named like the user.
    std::optional<std::string> group;
    /// Change a whole tree. Links in it are changed themselves, never followed; a folder that can't be listed is
    /// passed over, and so is a missing tree.
    bool recursive = false;
};

/// Users and groups are names or numbers. Throws LookupError before anything is changed, and otherwise stops at the
/// first change that fails.
void chown(const std::filesystem::path& path, const std::string& user, const ChownOptions& options = {});

}  // namespace orvex::system
