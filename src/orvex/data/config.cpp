#include "orvex/data/config.hpp"

#include <array>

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

fs::path home_path() {
    if (const auto chosen = settings::get("HOME"); !chosen.empty()) {
        return fs::absolute(chosen);
    }
    const auto user_home = user_home_path();
    if (!user_home) {
        throw Error("this user has no home folder. Please set ORVEX_HOME");
    }
    return fs::absolute(*user_home / ".orvex");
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
