/*
 * Carries out local file and folder operations. Most public functions run their work inside
 * guarded, which wraps a failure in the error type of that operation and keeps the cause nested.
 * move_files_to_folder and copy_files_to_folder skip that wrapper and share for_each_target to
 * work out where each file goes. copy_folder relies on copy_tree, which copies a folder's files in
 * parallel, then recurses into its sub-folders, and reports the collected failures at the end. The
 * functions that take a list of paths handle it in order and leave the finished items as they are
 * when a later one fails.
 */
#include "orvex/io/operations.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "orvex/base/parallel.hpp"
#include "orvex/base/stop.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::operations {
namespace {

namespace fs = std::filesystem;

constexpr int JSON_INDENT = 4;

/// On a full disk, every file of a folder fails.
constexpr std::size_t MOST_FAILURES_TOLD = 4;

/// Runs `step` and turns its failure into an `E` whose text is `prefix` followed by the paths.
template <typename E>
auto guarded(const auto& step, std::string_view prefix, const auto&... paths) {
    try {
        // This also serves steps that return nothing, since a void function may return a void
        // expression.
        return step();
    } catch (const std::exception&) {
        const std::array<std::string_view, sizeof...(paths)> names{paths.native()...};
        // Must be called inside the handler, because it nests the exception being handled. Two
        // paths a and b give "couldn't rename a to b".
        std::throw_with_nested(E(fmt::format("{} {}", prefix, fmt::join(names, " to "))));
    }
}

[[noreturn]] void fail(std::errc code, const Path& path) {
    throw std::system_error(std::make_error_code(code), path);
}

void copy_permissions_and_times(const Path& source, const Path& destination) {
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        throw_errno(source);
    }
    // utimensat expects the access time first and the modification time second.
    const std::array times{status.st_atim, status.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times.data(), 0) != 0 ||
        ::chmod(destination.c_str(), status.st_mode & ALLPERMS) != 0) {
        throw_errno(destination);
    }
}

void copy_with_permissions_and_times(const Path& source, const Path& destination) {
    if (fs::is_fifo(source)) {
        fail(std::errc::not_supported, source);  // Opening a pipe could wait for ever.
    }
    files::copy(source, destination);
    // Comes after the contents, since writing them would set a new modification time.
    copy_permissions_and_times(source, destination);
}

void copy_tree(const Path& source, const Path& destination, const std::stop_token& stop) {
    throw_if_stopped(stop);
    std::vector<fs::directory_entry> entries(fs::directory_iterator(source), {});
    std::ranges::sort(entries, {}, [](const auto& entry) -> std::string_view { return entry.path().native(); });
    // create_directories returns false when the folder is already there, so a copy is never merged
    // into an existing one.
    if (!fs::create_directories(destination)) {
        fail(std::errc::file_exists, destination);
    }

    // Files are copied on all cores, and folders one after another, so that the threads don't multiply.
    const auto try_copy = [&](const fs::directory_entry& entry, bool folders) -> std::exception_ptr {
        // Stands outside the try, so that a stop seen here isn't returned as a failure of this
        // entry.
        throw_if_stopped(stop);
        try {
            // Each entry is offered twice, once per value of folders, and the pass that doesn't
            // match it returns no failure. is_directory follows links, so a link to a folder is
            // copied as a folder.
            if (entry.is_directory() == folders) {
                const auto target = destination / entry.path().filename();
                folders ? copy_tree(entry.path(), target, stop) : copy_with_permissions_and_times(entry.path(), target);
            }
            return nullptr;
        } catch (const std::exception&) {
            return std::current_exception();
        }
    };
    // note changes failures and shortage without a lock, so it must not run on two threads at
    // once.
    std::vector<std::string> failures;
    std::exception_ptr shortage;
    const auto note = [&](const fs::directory_entry& /*entry*/, const std::exception_ptr& failure) {
        if (failure) {
            failures.push_back(message_of(failure));
        }
        if (failure && !shortage && is_out_of_resources(failure)) {
            shortage = failure;
        }
    };
    parallel::in_order(
        entries, [&](const auto& entry) { return try_copy(entry, false); }, note);
    for (const auto& entry : entries) {
        // A sub-folder's failures arrive joined in one exception and count as a single failure
        // here.
        note(entry, try_copy(entry, true));
    }
    if (shortage) {
        // A full disk, or a want of descriptors, accounts for the other failures, and must not be taken for them.
        std::rethrow_exception(shortage);
    }
    // Comes after all entries, because adding them changes the folder's modification time, and a
    // read-only mode set earlier could block the copying. It is done even when some entries
    // failed.
    copy_permissions_and_times(source, destination);
    if (!failures.empty()) {
        if (failures.size() > MOST_FAILURES_TOLD) {
            // With 6 failures the first three stay, and the fourth becomes "and 3 more" (6 - 4 +
            // 1).
            failures[MOST_FAILURES_TOLD - 1] = fmt::format("and {} more", failures.size() - MOST_FAILURES_TOLD + 1);
            failures.resize(MOST_FAILURES_TOLD);
        }
        throw Error(fmt::format("{}", fmt::join(failures, "; ")));
    }
}

/// A folder is listed before its copy is made, so only a destination below one of its sub-folders gets in the way.
bool would_copy_itself(const Path& source, const Path& destination) {
    // For source a and destination a/b/c, the first step of the relative path is b. If a/b exists,
    // it would be listed and the copy would descend into its own output; if it doesn't, the
    // listing is made too early to include it.
    return paths::contains(source, destination) && fs::exists(source / *fs::relative(destination, source).begin());
}

void remove_tree(const Path& path) {
    // With a trailing separator the test would look through a link.
    const auto entry = path.has_filename() ? path : path.parent_path();
    // symlink_status describes a link itself, so a link to a folder is refused as not_a_directory.
    // The test is needed because remove_all would accept a plain file or a missing path without an
    // error.
    if (const auto status = fs::symlink_status(entry); !fs::is_directory(status)) {
        fail(fs::exists(status) ? std::errc::not_a_directory : std::errc::no_such_file_or_directory, path);
    }
    fs::remove_all(entry);
}

/// Calls `transfer` with each file and its target, and whether that target lies inside `folder`.
void for_each_target(const std::vector<Path>& files, const Path& folder, const auto& transfer) {
    const bool is_folder = fs::is_directory(folder);
    if (!is_folder && files.size() > 1) {
        fail(std::errc::not_a_directory, folder);  // Each file would overwrite the one before.
    }
    for (const auto& file : files) {
        // When folder is no folder, it is itself the target of the single file.
        transfer(file, is_folder ? folder / file.filename() : folder, is_folder);
    }
}

}  // namespace

void create_folder_if_it_doesnt_exist(const Path& path) {
    // create_directories doesn't fail for a folder that already exists, so no test is needed
    // first.
    guarded<FolderCreationError>([&] { fs::create_directories(path); }, "couldn't create", path);
}

void create_folders_if_they_dont_exist(const std::vector<Path>& paths) {
    for (const auto& path : paths) {
        create_folder_if_it_doesnt_exist(path);
    }
}

void copy_folder(const Path& source, const Path& destination, const std::stop_token& stop) {
    const auto copy = [&] {
        // Tested inside the guarded step, so that this refusal too becomes a FolderCopyError.
        if (would_copy_itself(source, destination)) {
            throw Error("the copy would have to hold itself");
        }
        copy_tree(source, destination, stop);
    };
    guarded<FolderCopyError>(copy, "couldn't copy folder from", source, destination);
}

void copy_file(const Path& source, const Path& destination) {
    guarded<FileCopyError>([&] { files::copy(source, destination); }, "couldn't copy file from", source, destination);
}

void rename_file(const Path& path, const Path& new_path) {
    // There is no fallback to copying, so unlike move_files_to_folder this fails between two file
    // systems.
    guarded<FileRenameError>([&] { fs::rename(path, new_path); }, "couldn't rename", path, new_path);
}

void rename_folder(const Path& path, const Path& new_path) {
    // A folder that can't be renamed is therefore reported as FileRenameError too.
    rename_file(path, new_path);
}

void remove_file(const Path& path) {
    guarded<FileRemovalError>([&] { files::remove(path); }, "couldn't remove", path);
}

void remove_files(const std::vector<Path>& paths) {
    for (const auto& path : paths) {
        remove_file(path);
    }
}

void remove_folder(const Path& path) {
    guarded<FolderRemovalError>([&] { remove_tree(path); }, "couldn't remove", path);
}

void remove_folder_if_it_exists(const Path& path) {
    // exists follows links, so a link whose target is gone counts as missing and is left in place.
    if (fs::exists(path)) {
        remove_folder(path);
    }
}

void save_json_to_new_file(const Path& path, const Json& data) {
    guarded<JSONFileCreationError>([&] { files::replace(path, json::dump(data, JSON_INDENT)); },
                                   "couldn't save json data to", path);
}

void save_data_to_yaml_file(const Path& path, const yaml::Value& data) {
    guarded<YAMLFileCreationError>([&] { files::replace(path, yaml::dump(data)); }, "couldn't save yaml data to", path);
}

void save_to_txt_file(const Path& path, std::string_view data) {
    guarded<TXTFileCreationError>([&] { files::replace(path, data); }, "couldn't save txt data to", path);
}

Json get_json_data_from_file(const Path& path) {
    // Reading happens inside the step as well, so a file that can't be read also gives
    // JSONFileParseError; the nested exception tells the two apart.
    return guarded<JSONFileParseError>([&] { return json::parse(files::read(path)); }, "couldn't parse json data from",
                                       path);
}

yaml::Value get_data_from_yaml_file(const Path& path) {
    return guarded<YAMLFileParseError>([&] { return yaml::parse(files::read(path)); }, "couldn't parse yaml data from",
                                       path);
}

void move_files_to_folder(const std::vector<Path>& files, const Path& folder) {
    for_each_target(files, folder, [](const Path& file, const Path& target, bool inside_folder) {
        // rename would silently replace an existing file. Looking at the link itself makes a
        // dangling link count as taken too. When the target is a new path rather than a place in a
        // folder, no such test is made.
        if (inside_folder && fs::exists(fs::symlink_status(target))) {
            fail(std::errc::file_exists, target);
        }
        // rename can't cross file systems, so a failure falls back to copying. The source is
        // removed only after the copy and its attributes have succeeded, so a failure before that
        // leaves it in place.
        if (std::rename(file.c_str(), target.c_str()) != 0) {
            copy_with_permissions_and_times(file, target);
            files::remove(file);
        }
    });
}

void copy_files_to_folder(const std::vector<Path>& files, const Path& folder) {
    for_each_target(files, folder, [](const Path& file, const Path& target, bool /*inside_folder*/) {
        files::copy(file, target);
        fs::permissions(target, fs::status(file).permissions());
    });
}

Chunks::Iterator Chunks::begin() {
    chunk_.resize(chunk_size_);
    stream_->read(chunk_.data(), static_cast<std::streamsize>(chunk_size_));
    // A read that meets the end sets both eofbit and failbit, so only a failure without eof is an
    // error.
    if (stream_->fail() && !stream_->eof()) {
        throw std::ios_base::failure("couldn't read the next chunk");
    }
    // An empty chunk marks the end of the range: 10 bytes in chunks of 4 give 4, 4, 2 and 0. The
    // buffer is reused, so advancing overwrites the string that an earlier dereference returned.
    chunk_.resize(stream_->gcount());
    return {this};
}

Chunks read_file_in_chunks(std::istream& file_object, std::size_t chunk_size) {
    // Only a pointer to the stream is kept, so the stream must outlive the returned range.
    return {file_object, chunk_size};
}

Shelve open_shelve(const Path& path) {
    return Shelve(path);
}

}  // namespace orvex::operations
