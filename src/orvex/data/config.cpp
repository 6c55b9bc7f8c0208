#include "orvex/data/config.hpp"

#include <array>

#include <fmt/core.h>
#include <pwd.h>
#include <unistd.h>

#include "orvex/base/settings.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"

namespace orvex::config {

namespace fs = std::filesystem;

std::optional<fs::path> user_home_path() {
    if (const auto home = settings::variable("HOME")) {
        return home->empty() ? "/" : *home;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 16 * 1024> storage{};
    ::getpwuid_r(::getuid(), &entry, storage.data(), storage.size(), &found);
    return found != nullptr ? std::optional<fs::path>(entry.pw_dir) : std::nullopt;
}

namespace {

/// A file in the home's place, or on its way, would fail each store in it with a message about that store.
fs::path unless_a_file(fs::path home, std::string_view named_by) {
    std::error_code failure;
    const auto kind = fs::status(home, failure).type();
    if (failure == std::errc::not_a_directory) {
        throw Error(fmt::format("{} names {}, which can't be a folder: a file is on its way", named_by, home.string()));
    }
    if (kind != fs::file_type::not_found && kind != fs::file_type::none && kind != fs::file_type::directory) {
        throw Error(fmt::format("{} names {}, which is not a folder", named_by, home.string()));
    }
    return home;
}

}  // namespace

fs::path home_path() {
    if (const auto chosen = settings::get("HOME"); !chosen.empty()) {
        return unless_a_file(fs::absolute(chosen), "ORVEX_HOME");
    }
    const auto user_home = user_home_path();
    if (!user_home) {
        throw Error("this user has no home folder. Please set ORVEX_HOME");
    }
    return unless_a_file(fs::absolute(*user_home / ".orvex"), "the default of ORVEX_HOME");
}

fs::path create_home() {
    auto home = home_path();
    if (!io_info::folder_exists(home)) {
        operations::create_folder_if_it_doesnt_exist(home);
        fs::permissions(home, fs::perms::owner_all);
    }
    return home;
}

fs::path get_system_folder_path() {
    return home_path() / "system";
}

bool system_folder_exists() {
    return io_info::folder_exists(get_system_folder_path());
}

void create_system_folder() {
    create_home();
    operations::create_folder_if_it_doesnt_exist(get_system_folder_path());
}

fs::path algorithms_usage_shelve_path() {
    return home_path() / "usage.db";
}

}  // namespace orvex::config
