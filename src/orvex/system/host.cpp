/*
 * Answers questions about the host from its os-release text, the environment and the user
 * database. The distribution lookup reads the text once and takes both fields from it. The mode
 * flag is the only state kept here.
 */
#include "orvex/system/detail/host.hpp"

#include <atomic>
#include <limits>

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

// Atomic, so that threads can set and read it without a lock.
std::atomic<bool> using_raw_code = true;

// The first file that exists wins and the two are never merged. With neither, the empty text leads
// to empty values further on.
std::string read_os_release() {
    for (const auto* name : {"etc/os-release", "usr/lib/os-release"}) {
        if (const auto path = detail::host_file(name); std::filesystem::exists(path)) {
            return files::read(path);
        }
    }
    return {};
}

// The last assignment of a key counts. VERSION_ID="22.04" gives 22.04. A lone quote mark is kept,
// because stripping needs two characters: with one, the length size() - 2 would wrap around.
std::string os_release_value(std::string_view os_release, std::string_view key) {
    const auto values = detail::values_of(os_release, key, '=');
    if (values.empty()) {
        return {};
    }
    const auto& value = values.back();
    const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'');
    return quoted ? value.substr(1, value.size() - 2) : value;
}

}  // namespace

std::string get_os_name() {
    return detail::describe_platform().name;
}

std::string get_os_user_name() {
    for (const auto* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        // A variable that is set but empty is passed over like one that is missing.
        if (auto name = settings::variable(variable).value_or(""); !name.empty()) {
            return name;
        }
    }
    if (const auto user = detail::find_current_user()) {
        return user->name;
    }
    throw LookupError("the current user has no login name");
}

Distribution get_linux_distribution_info() {
    const auto os_release = read_os_release();
    auto name = text::lower(os_release_value(os_release, "NAME"));
    for (const auto* family : {"debian", "ubuntu"}) {
        if (name.find(family) != std::string::npos) {
            name = family;
        }
    }
    return {.name = name, .version = os_release_value(os_release, "VERSION_ID")};
}

bool is_64bits() {
    // The sign bit isn't counted, so this compares 63 on a 64-bit build and 31 on a 32-bit one.
    return std::numeric_limits<std::ptrdiff_t>::digits > 32;
}

bool is_inside_google_colab() {
    return settings::variable("COLAB_GPU").has_value();
}

bool is_inside_gcloud_vm() {
    return settings::variable("GCLOUD_VM_NAME").has_value();
}

bool is_inside_container() {
    return settings::variable("ORVEX_ALGORITHM_CONTAINER").has_value();
}

bool is_using_raw_code() {
    return using_raw_code;
}

void set_using_raw_code(bool value) {
    using_raw_code = value;
}

}  // namespace orvex::system
