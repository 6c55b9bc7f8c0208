/*
 * Works below an open folder through descriptors, so that a path resolved once stays bound to the
 * folder it led to, whatever is renamed meanwhile. A relative path is first checked to be plain
 * names. It is then opened whole, or split into the open folder that holds it and a last name, on
 * which the "at" system calls act. The openers leave their error in errno; the functions above
 * them read it at once and either throw or, where nothing can be at the path, answer that nothing
 * is there.
 */
#include <atomic>
#include <cerrno>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::files {
namespace {

namespace fs = std::filesystem;

/// Where the kernel can't resolve a path beneath a folder in one call, as before Linux 5.6 or under a filter of system
/// calls that doesn't know it, the path is walked a name at a time.
std::atomic<bool> can_resolve_beneath{true};

// For failures that the code finds itself, with a code of its choice; throw_errno is for those
// that a system call has just reported.
[[noreturn]] void fail(int code, const fs::path& path) {
    throw std::system_error(code, std::generic_category(), path.string());
}

/// Of a path below the folder, as a later call wants it: every part a plain name.
void check_relative(std::string_view relative, const fs::path& folder) {
    for (std::size_t start = 0;;) {
        const auto end = relative.find('/', start);
        // Without a further slash, end - start is far too large a count, which substr cuts to what
        // is left. "a/b" gives "a" from 0 and then "b" from 2.
        if (!paths::is_plain_component(relative.substr(start, end - start))) {
            fail(EINVAL, folder / relative);
        }
        if (end == std::string_view::npos) {
            return;
        }
        start = end + 1;
    }
}

// Opens each folder from the one before it with O_NOFOLLOW, so that a link fails at whatever place
// it stands. Only the last name gets the caller's flags and mode. A failure comes back as an empty
// descriptor, with errno from openat.
FileDescriptor walk_beneath(int folder, std::string_view relative, int flags, mode_t mode) {
    FileDescriptor current;
    int at = folder;
    for (std::size_t start = 0;;) {
        const auto end = relative.find('/', start);
        const std::string part(relative.substr(start, end - start));
        if (end == std::string_view::npos) {
            return FileDescriptor(::openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
        }
        // O_PATH asks for no permission to read the folder, only to pass through it. The next
        // folder is opened before the assignment replaces the previous one, which `at` still names
        // until then.
        current = FileDescriptor(::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!current) {
            return current;
        }
        at = current.get();
        start = end + 1;
    }
}

/// Opens `relative` below the open `folder` without following a link. Fails as open(2) does, with errno set.
FileDescriptor open_beneath(int folder, std::string_view relative, int flags, mode_t mode = 0) {
    // A fresh open of "." has a read position of its own. A duplicate of `folder` would share one,
    // and listings would disturb each other.
    if (relative.empty()) {
        return FileDescriptor(::openat(folder, ".", flags | O_CLOEXEC, mode));
    }
    // Relaxed order is enough: the flag guards no other data, and a thread that sees the old value
    // merely makes one more refused call.
    if (can_resolve_beneath.load(std::memory_order_relaxed)) {
        const std::string path(relative);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
        // openat2 rejects a mode when nothing is to be created. O_TMPFILE contains the bit of
        // O_DIRECTORY, so the whole pattern is compared; a test for any common bit would take
        // every folder for a nameless file.
        how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
        // O_NOFOLLOW covers the last name alone; these flags refuse links in the names before it
        // as well.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        const auto descriptor = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
        // Other errors are the answer about the path itself. These two can mean that the call is
        // not to be had, so the walk decides, and meets the same EPERM again if it was the file's.
        if (descriptor >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return FileDescriptor(static_cast<int>(descriptor));
        }
        can_resolve_beneath.store(false, std::memory_order_relaxed);
    }
    return walk_beneath(folder, relative, flags, mode);
}

/// Nothing can be at a path whose name is too long.
bool is_absent(int code) {
    // A link before the last name shows as ELOOP from openat2 but as ENOTDIR from the walk, so
    // both are needed for the two ways to agree.
    return code == ENOENT || code == ENOTDIR || code == ELOOP || code == ENAMETOOLONG;
}

/// The folder that holds `relative`, and its name there. No folder where one on its way is missing, a link or a file.
struct Entry {
    // Empty when the entry lies directly in the folder. `at` then borrows the folder's own
    // descriptor, so an Entry must not outlive the File it was made from.
    FileDescriptor holder;
    int at = -1;
    std::string name;
};

std::optional<Entry> entry_of(const File& folder, std::string_view relative) {
    check_relative(relative, folder.path());
    const auto end = relative.rfind('/');
    // "a/b/c" gives the name "c" and the holder "a/b". Without a slash, rfind gives npos, and npos
    // + 1 wraps to 0, so the whole text is the name.
    Entry entry{.name = std::string(relative.substr(end + 1))};
    if (end == std::string_view::npos) {
        entry.at = folder.descriptor();
        return entry;
    }
    entry.holder = open_beneath(folder.descriptor(), relative.substr(0, end), O_PATH | O_DIRECTORY);
    if (!entry.holder) {
        if (is_absent(errno)) {
            return std::nullopt;
        }
        throw_errno((folder.path() / relative.substr(0, end)).string());
    }
    entry.at = entry.holder.get();
    return entry;
}

fs::file_type type_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return fs::file_type::regular;
        case S_IFDIR:
            return fs::file_type::directory;
        case S_IFLNK:
            return fs::file_type::symlink;
        case S_IFBLK:
            return fs::file_type::block;
        case S_IFCHR:
            return fs::file_type::character;
        case S_IFIFO:
            return fs::file_type::fifo;
        case S_IFSOCK:
            return fs::file_type::socket;
        default:
            return fs::file_type::unknown;
    }
}

// Looks at a link itself, never at its target. `path` only serves the error message.
fs::file_type type_at(int folder, const char* name, const fs::path& path) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_absent(errno)) {
            return fs::file_type::not_found;
        }
        throw_errno(path.string());
    }
    return type_of(status.st_mode);
}

fs::file_type type_of_entry(int folder, const dirent& entry, const fs::path& path) {
    switch (entry.d_type) {
        case DT_REG:
            return fs::file_type::regular;
        case DT_DIR:
            return fs::file_type::directory;
        case DT_LNK:
            return fs::file_type::symlink;
        // Some file systems leave the type unknown, so the entry itself is asked. One removed
        // since it was listed comes out as not_found.
        default:
            return type_at(folder, entry.d_name, path / entry.d_name);
    }
}

/// Calls `found` with each name in the open `folder`, and what it is.
void for_each_entry(FileDescriptor folder, const fs::path& path,
                    const std::function<void(const char* name, fs::file_type type)>& found) {
    DIR* listing = ::fdopendir(folder.get());
    if (listing == nullptr) {
        throw_errno(path.string());
    }
    // A successful fdopendir has taken over the descriptor, which closedir will close. Released
    // any earlier, it would leak when fdopendir fails.
    folder.release();
    const ScopeExit close([&] { ::closedir(listing); });
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, since `found` may have left something in it.
    errno = 0;
    while (const auto* entry = ::readdir(listing)) {
        if (std::string_view name = entry->d_name; name != "." && name != "..") {
            found(entry->d_name, type_of_entry(::dirfd(listing), *entry, path));
        }
        errno = 0;
    }
    if (errno != 0) {
        throw_errno(path.string());
    }
}

/// Removes the folder `name` in the open `folder` with everything below it, through descriptors alone.
void remove_tree_at(int folder, const std::string& name, const fs::path& path) {
    FileDescriptor tree(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!tree) {
        if (errno == ENOTDIR || errno == ELOOP) {  // No longer a folder.
            if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) {
                return;
            }
        }
        // After a failed removal above, errno is that of unlinkat rather than of openat, and is
        // the one thrown.
        if (errno == ENOENT) {
            return;
        }
        throw_errno(path.string());
    }
    const int at = tree.get();  // Open until the listing ends.
    // Something that vanishes meanwhile counts as removed. Each level stays open while those below
    // it are emptied, so the tree takes a descriptor for each level of its depth.
    for_each_entry(std::move(tree), path, [&](const char* entry, fs::file_type type) {
        if (type == fs::file_type::directory) {
            remove_tree_at(at, entry, path / entry);
        } else if (::unlinkat(at, entry, 0) != 0 && errno != ENOENT) {
            throw_errno((path / entry).string());
        }
    });
    // Removes only an empty folder: an entry added since the listing makes this fail with
    // ENOTEMPTY.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw_errno(path.string());
    }
}

fs::path below(const fs::path& folder, std::string_view relative) {
    // Appending an empty path would add a slash: "a" would become "a/".
    return relative.empty() ? folder : folder / relative;
}

/// `open_beneath`, which throws.
FileDescriptor open_checked(const File& folder, std::string_view relative, int flags, mode_t mode = 0) {
    // An empty path means the folder itself and has no names to check.
    if (!relative.empty()) {
        check_relative(relative, folder.path());
    }
    auto descriptor = open_beneath(folder.descriptor(), relative, flags, mode);
    if (!descriptor) {
        throw_errno(below(folder.path(), relative).string());
    }
    return descriptor;
}

std::string random_suffix() {
    // One generator for each thread needs no lock. Six of 62 letters make about 57 billion
    // suffixes; a repeated one is left to the caller, which tries again.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string suffix(6, ' ');
    for (auto& letter : suffix) {
        letter = LETTERS[random() % LETTERS.size()];
    }
    return suffix;
}

}  // namespace

// With O_DIRECTORY, a path that leads to a file fails here rather than at the first use.
Folder::Folder(const fs::path& path) : Folder(File(path, O_RDONLY | O_DIRECTORY)) {}

Folder::Folder(File folder) : folder_(std::make_shared<const File>(std::move(folder))) {}

fs::file_type Folder::type(std::string_view relative) const {
    const auto entry = entry_of(file(), relative);
    return entry ? type_at(entry->at, entry->name.c_str(), path() / relative) : fs::file_type::not_found;
}

File Folder::open(std::string_view relative, int flags, mode_t mode) const {
    return {below(path(), relative), open_checked(file(), relative, flags, mode)};
}

std::string Folder::read(std::string_view relative) const {
    // Opening a pipe for reading would otherwise wait for a writer before its type could be
    // checked.
    auto opened = open(relative, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (::fstat(opened.descriptor(), &status) != 0) {
        throw_errno(opened.path().string());
    }
    if (!S_ISREG(status.st_mode)) {
        fail(S_ISDIR(status.st_mode) ? EISDIR : EINVAL, opened.path());
    }
    std::string bytes(status.st_size, '\0');
    // A file that shrank since fstat gives fewer bytes: with a size of 10 and 7 bytes read, the
    // text is cut to 7 and keeps no trailing zeros.
    bytes.resize(opened.read(bytes.data(), bytes.size()));
    // A file that grew meanwhile is read to its end.
    for (char block[4096]; const auto count = opened.read(block, sizeof block);) {
        bytes.append(block, count);
    }
    return bytes;
}

Folder Folder::make(std::string_view relative, bool clear_way) const {
    if (relative.empty()) {
        return *this;
    }
    check_relative(relative, path());
    FileDescriptor current;
    int at = file().descriptor();
    for (std::size_t start = 0;;) {
        const auto end = relative.find('/', start);
        const std::string part(relative.substr(start, end - start));
        const auto here = path() / relative.substr(0, end);
        const bool is_last = end == std::string_view::npos;
        // Tries again until the name opens as a folder: each round opens it, makes it, or clears
        // what stands there. Whatever another process does in between is met by the next round.
        for (;;) {
            // The last folder becomes a Folder, which must be readable to be listed; those before
            // it are only passed through.
            FileDescriptor next(
                ::openat(at, part.c_str(), (is_last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next) {
                current = std::move(next);
                break;
            }
            if (errno == ENOENT) {
                // EEXIST means that something has appeared since the open, and the next round
                // finds out what.
                if (::mkdirat(at, part.c_str(), 0777) != 0 && errno != EEXIST) {
                    throw_errno(here.string());
                }
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) {
                throw_errno(here.string());
            }
            // With these flags, a link and a file can give the same error, so the type has to be
            // asked for.
            const auto type = type_at(at, part.c_str(), here);
            if (type != fs::file_type::symlink && !clear_way) {
                fail(ENOTDIR, here);
            }
            // Without AT_REMOVEDIR this can't remove a folder that has taken the place meanwhile;
            // it throws instead.
            if (::unlinkat(at, part.c_str(), 0) != 0 && errno != ENOENT) {
                throw_errno(here.string());
            }
        }
        // The move above replaced the folder that `at` named, so it must be renewed before the
        // next name is opened.
        at = current.get();
        if (is_last) {
            return Folder(File(path() / relative, std::move(current)));
        }
        start = end + 1;
    }
}

Folder Folder::make_unique(std::string_view prefix) const {
    for (;;) {
        const auto name = std::string(prefix) + random_suffix();
        // Tests for the name and takes it in one step, so two callers can't get the same folder. A
        // taken name leads to another round.
        if (::mkdirat(file().descriptor(), name.c_str(), 0700) == 0) {
            return Folder(open(name, O_RDONLY | O_DIRECTORY));
        }
        if (errno != EEXIST) {
            throw_errno((path() / name).string());
        }
    }
}

std::vector<std::pair<std::string, fs::file_type>> Folder::list(std::string_view relative) const {
    // Collected in full before it is returned, so a caller may remove entries while going through
    // them.
    std::vector<std::pair<std::string, fs::file_type>> entries;
    for_each_entry(open_checked(file(), relative, O_RDONLY | O_DIRECTORY), below(path(), relative),
                   [&](const char* name, fs::file_type type) { entries.emplace_back(name, type); });
    return entries;
}

bool Folder::remove_file(std::string_view relative) const {
    const auto entry = entry_of(file(), relative);
    if (!entry) {
        return false;
    }
    if (::unlinkat(entry->at, entry->name.c_str(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    throw_errno((path() / relative).string());
}

bool Folder::remove(std::string_view relative) const {
    const auto entry = entry_of(file(), relative);
    if (!entry) {
        return false;
    }
    const auto type = type_at(entry->at, entry->name.c_str(), path() / relative);
    if (type == fs::file_type::directory) {
        remove_tree_at(entry->at, entry->name, path() / relative);
        return true;
    }
    // remove_file resolves the path anew and answers false if the entry has gone since its type
    // was read.
    return type != fs::file_type::not_found && remove_file(relative);
}

bool Folder::remove_if_empty(std::string_view relative) const noexcept {
    try {
        const auto entry = entry_of(file(), relative);
        // The system refuses a folder with contents, so there is no gap between a check and the
        // removal. entry_of may throw, hence the catch.
        return entry && ::unlinkat(entry->at, entry->name.c_str(), AT_REMOVEDIR) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

void Folder::rename(std::string_view relative, const Folder& folder, std::string_view new_relative) const {
    const auto from = entry_of(file(), relative);
    const auto to = entry_of(folder.file(), new_relative);
    if (!from || !to) {
        // Only a missing holder is found here, the source's being told first; a missing last name
        // is left to renameat.
        fail(ENOENT, !from ? path() / relative : folder.path() / new_relative);
    }
    if (::renameat(from->at, from->name.c_str(), to->at, to->name.c_str()) != 0) {
        throw_errno(fmt::format("{} to {}", (path() / relative).string(), (folder.path() / new_relative).string()));
    }
}

void Folder::replace(std::string_view relative, const std::function<void(File& draft)>& write) const {
    // The draft is known by the file's name, since its own would tell the user nothing.
    const auto target = path() / relative;
    // The draft is made in this same open holder, so the rename stays within one folder even if
    // the path to it changes during the write.
    const auto entry = entry_of(file(), relative);
    if (!entry) {
        fail(ENOENT, target.parent_path());
    }
    struct stat existing {};
    const bool is_file =
        ::fstatat(entry->at, entry->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode);
    const auto draft_name = new_draft_name();
    File draft(target, FileDescriptor(::openat(entry->at, draft_name.c_str(),
                                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)));
    if (draft.descriptor() < 0) {
        throw_errno(target.string());
    }
    // Set up only once O_EXCL has shown that the draft is new, so no file of another's is removed.
    // It covers every failure from here to the rename.
    ScopeExit discard([&] { ::unlinkat(entry->at, draft_name.c_str(), 0); });
    // Unlike the mode given to openat, this one is not reduced by the process's mask. ALLPERMS
    // drops the file type: 0100640 becomes 0640.
    if (is_file && ::fchmod(draft.descriptor(), existing.st_mode & ALLPERMS) != 0) {
        throw_errno(target.string());
    }
    write(draft);
    // The sync must come before the rename, or a crash could leave the name on contents that never
    // reached the disk. Closing first lets a late write error still keep the old file.
    draft.sync();
    draft.close();
    if (::renameat(entry->at, draft_name.c_str(), entry->at, entry->name.c_str()) != 0) {
        throw_errno(target.string());
    }
    discard.release();
}

void Folder::replace(std::string_view relative, std::string_view bytes) const {
    replace(relative, [&](File& draft) { draft.write(bytes); });
}

void remove_drafts(const Folder& folder) {
    for (const auto& [name, type] : folder.list()) {
        // remove_file would throw for a folder and so leave the drafts after it in place.
        if (is_draft_name(name) && type != fs::file_type::directory) {
            folder.remove_file(name);
        }
    }
}

}  // namespace orvex::files
