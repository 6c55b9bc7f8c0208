/*
 * Finds programs and runs them through the system shell. Shell text from the caller goes to it
 * unchanged, while commands built here from words are quoted first. Some actions depend on the
 * name of the system and do nothing on one they don't list.
 */
#include <algorithm>

#include <unistd.h>

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/system/process.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

namespace fs = std::filesystem;

// Stands in when PATH is not set.
constexpr std::string_view DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

bool is_executable_file(const fs::path& path) {
    std::error_code ignored;
    // Folders usually carry the execute permission too, hence the check for a regular file. Links
    // are followed, and a path that can't be examined counts as no.
    return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

/// Through the shell, so that a program that is missing is a complaint on the console like any other failure.
void run_words(const process::Command& words) {
    // Quoting keeps each word whole: open and "/a b" become 'open' '/a b', two arguments and not
    // three.
    process::run(process::shell(process::command_line(words)));
}

}  // namespace

bool program_exists(const std::string& program_name) {
    // As in a shell, a name with a slash is taken as a path and PATH is not searched.
    if (program_name.find('/') != std::string::npos) {
        return is_executable_file(program_name);
    }
    const auto search_path = settings::variable("PATH").value_or(std::string(DEFAULT_SEARCH_PATH));
    return std::ranges::any_of(text::split(search_path, ':'),
                               [&](auto folder) { return is_executable_file(fs::path(folder) / program_name); });
}

CompletedCommand run_command(const std::string& command) {
    return {.command = command, .status = process::run(process::shell(command), process::Output::DISCARDED)};
}

void run_commands(const std::vector<std::string>& commands) {
    for (const auto& command : commands) {
        // The status is dropped, so a failing command doesn't stop the rest. An exception does,
        // such as when the shell can't be started.
        process::run(process::shell(command));
    }
}

void run_executable_file(const fs::path& path, bool priviliged) {
    using process::Command;
    const auto os = get_os_name();
    if (os == "Linux") {
        run_words(priviliged ? Command{"sudo", path} : Command{path});
    } else if (os == "Windows") {
        // The wish for privileges has no effect in this branch.
        run_words({path});
    } else if (os == "Darwin") {
        run_words(priviliged ? Command{"sudo", "open", path} : Command{"open", path});
    }
}

void hide_folder(const fs::path& path) {
    const auto os = get_os_name();
    if (os == "Windows") {
        run_words({"attrib", "+H", path});
    } else if (os == "Darwin") {
        run_words({"chflags", "hidden", path});
    }
}

void delete_gcloud_vm() {
    const auto name = settings::required_variable("GCLOUD_VM_NAME");
    const auto zone = settings::required_variable("GCLOUD_VM_ZONE");
    // Both variables have been read by now, so a missing one throws before anything runs. With
    // --quiet, gcloud doesn't ask for confirmation. Its exit status is dropped, so a normal return
    // doesn't prove that the machine is gone.
    run_words({"gcloud", "--quiet", "compute", "instances", "delete", name, "--zone=" + zone});
}

}  // namespace orvex::system
