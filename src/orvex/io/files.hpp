#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "orvex/base/file_descriptor.hpp"

/// Bytes in and out of files. Everything here blocks, and throws `std::system_error` naming the file.
namespace orvex::files {

/// An open file whose every failure is reported.
class File {
public:
    /// `flags` and `mode` are those of open(2). The file is not inherited by other programs.
    File(std::filesystem::path path, int flags, mode_t mode = 0666);

    /// The file `name` in the open `folder`, which saves the system looking up the folder's path again.
    File(const File& folder, const std::string& name, int flags, mode_t mode = 0666);

    /// A new file in the open `folder`, open for writing, that has no name until `link` gives it one, and is gone once
    /// closed without. Nothing where the file system can't make such files.
    static std::optional<File> unnamed(const File& folder);

    /// Fills `buffer` as far as the file allows and returns the count, which is zero at the end.
    std::size_t read(char* buffer, std::size_t size);

    /// Writes all of `bytes`.
    void write(std::string_view bytes);

    /// Returns once what was written is on the disk.
    void sync();

    std::uintmax_t size() const;

    /// Unlike the destructor, reports a write that failed late.
    void close();

    /// Empties the file, and writes from its start again.
    void clear();

    /// Gives a file made by `unnamed` the free name `name` in the open `folder`, on the same file system.
    void link(const File& folder, const std::string& name) const;

    int descriptor() const { return descriptor_.get(); }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class Folder;

    File(std::filesystem::path path, FileDescriptor descriptor);

    std::filesystem::path path_;
    FileDescriptor descriptor_;
};

std::string read(const std::filesystem::path& path);

/// An open folder below which paths are resolved without following a link, so that nothing found below it, a link
/// included, leads a read, a write or a removal outside: for the folders that Orvex keeps, whose contents are input all
/// the same. The folder itself may be reached through links. A path below it is relative, plain names between "/"s;
/// where a folder on its way is missing, a link or a file, nothing is there. Copies share the open folder, and any
/// thread may call.
class Folder {
public:
    /// The folder at `path`, or where a link there leads.
    explicit Folder(const std::filesystem::path& path);

    const std::filesystem::path& path() const { return folder_->path(); }
    /// Open for reading, so that it can be locked and listed.
    const File& file() const { return *folder_; }

    /// What is at `relative`: the link itself for a link.
    std::filesystem::file_type type(std::string_view relative) const;

    /// The file at `relative`, opened with open(2)'s `flags`. A link there fails with ELOOP.
    File open(std::string_view relative, int flags, mode_t mode = 0666) const;

    /// The contents of the regular file at `relative`. Anything else, a pipe included, fails without waiting.
    std::string read(std::string_view relative) const;

    /// The folder at `relative`, making those on its way that are missing. A link on its way is removed, never
    /// followed, and gives way to a new folder; so does anything else but a folder, with `clear_way`, and otherwise it
    /// fails with ENOTDIR.
    Folder make(std::string_view relative, bool clear_way = false) const;

    /// A new folder below this one that only its owner can enter, whose name begins with `prefix`.
    Folder make_unique(std::string_view prefix) const;

    /// The names in the folder at `relative`, with what each is; the link itself for a link.
    std::vector<std::pair<std::string, std::filesystem::file_type>> list(std::string_view relative = {}) const;

    /// Removes the file or link at `relative`, and tells whether there was one. Fails for a folder.
    bool remove_file(std::string_view relative) const;

    /// Removes whatever is at `relative`, a folder with everything below it, and tells whether anything was there.
    bool remove(std::string_view relative) const;

    /// Removes the folder at `relative` if it is empty, and tells whether it did. Never fails.
    bool remove_if_empty(std::string_view relative) const noexcept;

    /// Renames `relative` to `new_relative` in `folder`, replacing a file or a link there, never what a link leads to.
    void rename(std::string_view relative, const Folder& folder, std::string_view new_relative) const;
    void rename(std::string_view relative, std::string_view new_relative) const {
        rename(relative, *this, new_relative);
    }

    /// As `replace` of a path, where a link at `relative` is replaced rather than followed. A failure names the file
    /// at `relative`, never the draft.
    void replace(std::string_view relative, const std::function<void(File& draft)>& write) const;
    void replace(std::string_view relative, std::string_view bytes) const;

private:
    explicit Folder(File folder);

    std::shared_ptr<const File> folder_;
};

/// Returns once all that has been written to the file system that holds `path` is on the disk. Takes as long as the
/// busiest writer makes it.
void sync_file_system(const std::filesystem::path& path);

/// As above, for the file system of the open `file`. A write-out that failed since the file was opened, or since the
/// last call through it, fails the call, once.
void sync_file_system(const File& file);

/// Creates or empties the file and writes `bytes`. For files that can be made again; others want `replace`.
void write(const std::filesystem::path& path, std::string_view bytes);

/// Writes beside `path`, syncs and renames, so that whatever happens the file holds the old bytes or the new. An
/// existing file keeps its permissions and a link is followed; a new file gets `mode`, less the process's mask. A
/// failure to make, write or rename the draft is told as `path`'s, with the system's error.
void replace(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0666);

/// As `replace`, with what `write` writes to the open draft: for contents too large to hold at once.
void replace(const std::filesystem::path& path, const std::function<void(File& draft)>& write, mode_t mode = 0666);

/// As the `replace` above, for a writer that opens the draft again by its name, `draft.path()`, and tells the format
/// that it writes by the extension, which the draft's name shares with `path`.
void replace_by_name(const std::filesystem::path& path, const std::function<void(File& draft)>& write,
                     mode_t mode = 0666);

/// Whether `name` is one that `replace` gives the draft that it writes beside the file. A draft stays behind when the
/// process dies before the rename, or when the disk fails the draft's removal too.
bool is_draft_name(std::string_view name);

/// A new name of the form that `is_draft_name` knows.
std::string new_draft_name();

/// Removes the drafts that `replace` has left in `folder`, and nothing else; a link that has a draft's name is removed
/// as a link. Only for a folder in which no `replace` runs meanwhile.
void remove_drafts(const std::filesystem::path& folder);
void remove_drafts(const Folder& folder);

/// Copies the contents alone, creating or overwriting `destination`. Fails when both name the same file.
void copy(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Removes a file or a link. Fails for a folder, and when nothing is there.
void remove(const std::filesystem::path& path);

/// The SHA-256 of the file's contents, in lower-case hexadecimal.
std::string sha256(const std::filesystem::path& path);

/// The same of `bytes`.
std::string sha256_of(std::string_view bytes);

/// A new folder with a unique name that only its owner can enter, removed with its contents on destruction.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TemporaryFolder();

    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvex::files
