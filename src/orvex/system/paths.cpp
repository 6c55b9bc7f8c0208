/*
 * Resolves and links paths and changes their owners. Most functions hand over to the filesystem
 * library; the ownership change has steps of its own. It lists the folder, turns the names into
 * ids, changes the path itself and then goes down the tree level by level, so bad names are found
 * before the first change.
 */
#include <algorithm>

#include <unistd.h>

#include "orvex/base/text.hpp"
#include "orvex/data/config.hpp"
#include "orvex/io/files.hpp"
#include "orvex/system/detail/host.hpp"
#include "orvex/system/system.hpp"

namespace orvex::system {
namespace {

namespace fs = std::filesystem;

struct Owner {
    uid_t user;
    gid_t group;
};

// A name wins over a number: "1000" means the account of that name if there is one, and only
// otherwise the id 1000. Groups work the same way.
Owner look_up_owner(const std::string& user, const std::string& group) {
    const auto account = detail::find_user(user);
    const auto user_id = account ? account->id : text::to_number<uid_t>(user);
    if (!user_id) {
        throw LookupError("no such user: " + user);
    }
    const auto named_group = detail::find_group(group);
    const auto group_id = named_group ? named_group : text::to_number<gid_t>(group);
    if (!group_id) {
        throw LookupError("no such group: " + group);
    }
    return {.user = *user_id, .group = *group_id};
}

using Listing = std::vector<fs::directory_entry>;

/// Folders and links to folders first. Nothing for a folder that can't be listed.
std::optional<Listing> list(const fs::path& folder) {
    std::error_code error;
    const fs::directory_iterator first(folder, error);
    if (error) {
        return std::nullopt;
    }
    Listing entries(first, {});
    std::stable_partition(entries.begin(), entries.end(), [&](const auto& entry) { return entry.is_directory(error); });
    return entries;
}

// Changes all entries of a folder before going into any of its subfolders. A failure throws and
// leaves the earlier changes in place.
void chown_entries(const Listing& entries, Owner owner) {
    for (const auto& entry : entries) {
        if (::lchown(entry.path().c_str(), owner.user, owner.group) != 0) {
            throw_errno(entry.path());
        }
    }
    for (const auto& entry : entries) {
        // The status of the link itself is asked for, so a link to a folder isn't entered.
        // Otherwise the walk could leave the tree or go round in circles.
        if (fs::is_directory(fs::symlink_status(entry))) {
            chown_entries(list(entry).value_or(Listing()), owner);
        }
    }
}

}  // namespace

fs::path get_home_path() {
    return config::user_home_path().value_or("~");
}

fs::path get_absolute_path(const fs::path& relative_path) {
    auto path = (relative_path.is_absolute() ? relative_path : fs::current_path() / relative_path).lexically_normal();
    // A trailing slash leaves an empty last part, which is cut off: "/a/b/" becomes "/a/b". The
    // root stays "/", being its own parent.
    return path.has_filename() ? path : path.parent_path();
}

void delete_file(const fs::path& path) {
    files::remove(path);
}

void create_file_symlink(const fs::path& source, const fs::path& destination) {
    fs::create_symlink(source, destination);
}

void create_folder_symlink(const fs::path& source, const fs::path& destination) {
    fs::create_directory_symlink(source, destination);
}

void chown(const fs::path& path, const std::string& user, const ChownOptions& options) {
    std::error_code ignored;
    // A regular file gets an empty listing and is still changed below. A path that can't be listed
    // ends the call before the names are even looked up.
    const auto entries = options.recursive && !fs::is_regular_file(path, ignored) ? list(path) : Listing();
    if (!entries) {
        return;
    }
    const auto owner = look_up_owner(user, options.group.value_or(user));
    // Unlike the entries below it, the given path is followed when it is a link, so its target
    // changes owner.
    if (::chown(path.c_str(), owner.user, owner.group) != 0) {
        throw_errno(path);
    }
    chown_entries(*entries, owner);
}

}  // namespace orvex::system
