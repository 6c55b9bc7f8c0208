#include "orvex/system/detail/host.hpp"

#include <cerrno>
#include <mutex>

#include <grp.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "orvex/base/error.hpp"
#include "orvex/base/text.hpp"

namespace orvex::system::detail {
namespace {

struct Appearance {
    std::mutex mutex;
    std::optional<std::string> os_name;
    std::filesystem::path root = "/";
};

Appearance& appearance() {
    static Appearance instance;
    return instance;
}

void appear_as(std::optional<std::string> os_name, std::filesystem::path root) {
    const std::scoped_lock lock(appearance().mutex);
    appearance().os_name = std::move(os_name);
    appearance().root = std::move(root);
}

/// Calls one of the account databases' `get..._r` functions with as large a buffer as it asks for.
template <typename Entry, typename Key, typename Result>
std::optional<Result> look_up(int (*get)(Key, Entry*, char*, std::size_t, Entry**), std::type_identity_t<Key> key,
                              Result (*convert)(const Entry&)) {
    Entry entry{};
    Entry* found = nullptr;
    std::vector<char> buffer(1024);
    while (get(key, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr ? std::optional(convert(entry)) : std::nullopt;
}

User to_user(const passwd& entry) {
    return {.id = entry.pw_uid, .name = entry.pw_name};
}

gid_t to_id(const group& entry) {
    return entry.gr_gid;
}

}  // namespace

Disguise::Disguise(std::string os_name, std::filesystem::path root) {
    appear_as(std::move(os_name), std::move(root));
}

Disguise::~Disguise() {
    appear_as(std::nullopt, "/");
}

Platform describe_platform() {
    utsname names{};
    if (::uname(&names) != 0) {
        throw_errno("uname");
    }
    const std::scoped_lock lock(appearance().mutex);
    return {.name = appearance().os_name.value_or(names.sysname),
            .node = text::to_valid_utf8(names.nodename),
            .release = names.release,
            .version = names.version,
            .machine = names.machine};
}

std::filesystem::path host_file(const std::filesystem::path& relative) {
    const std::scoped_lock lock(appearance().mutex);
    return appearance().root / relative;
}

std::vector<std::string> values_of(std::string_view table, std::string_view key, char separator) {
    std::vector<std::string> values;
    for (const auto line : text::split(table, '\n')) {
        const auto end_of_key = line.find(separator);
        if (end_of_key != std::string_view::npos && text::trim(line.substr(0, end_of_key)) == key) {
            values.push_back(text::to_valid_utf8(text::trim(line.substr(end_of_key + 1))));
        }
    }
    return values;
}

std::optional<User> find_current_user() {
    return look_up(::getpwuid_r, ::getuid(), to_user);
}

std::optional<User> find_user(const std::string& name) {
    return look_up(::getpwnam_r, name.c_str(), to_user);
}

std::optional<gid_t> find_group(const std::string& name) {
    return look_up(::getgrnam_r, name.c_str(), to_id);
}

}  // namespace orvex::system::detail
