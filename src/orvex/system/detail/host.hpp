#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

/// Where the facts about the host come from.
namespace orvex::system::detail {

/// While one exists the host passes for another. This is how tests reach the branches for other systems.
class Disguise {
public:
    /// `root` stands for "/" as the parent of etc, proc and sys.
    explicit Disguise(std::string os_name, std::filesystem::path root = "/");
    ~Disguise();

    Disguise(const Disguise&) = delete;
    Disguise& operator=(const Disguise&) = delete;
};

struct Platform {
    std::string name;
    std::string node;
    std::string release;
    std::string version;
    std::string machine;
};

Platform describe_platform();

/// The place of a file such as "proc/stat".
std::filesystem::path host_file(const std::filesystem::path& relative);

/// The trimmed values of all lines of the form "<key><separator><value>".
std::vector<std::string> values_of(std::string_view table, std::string_view key, char separator);

struct User {
    uid_t id = 0;
    std::string name;
};

std::optional<User> find_current_user();
std::optional<User> find_user(const std::string& name);
std::optional<gid_t> find_group(const std::string& name);

}  // namespace orvex::system::detail
