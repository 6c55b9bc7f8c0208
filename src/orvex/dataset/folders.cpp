/*
 * Works out a dataset's folders from the arguments, and uses flock to let one holder at a time
 * change such a folder. take_folder gets the exclusive hold and share_folder a shared one for
 * readers, while a training holds the layout mark inside, which take_folder checks once it has the
 * folder itself. Their waits poll and sleep on the loop, so other tasks go on. The rethrow
 * functions belong inside a catch block: they wrap the current exception in one that tells the
 * user the cause, and pass on what they don't recognise.
 */
#include "orvex/dataset/detail/folders.hpp"

#include <optional>
#include <system_error>

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "orvex/base/log.hpp"
#include "orvex/data/config.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/paths.hpp"
#include "orvex/loop/loop.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

constexpr Seconds TURN_INTERVAL{1};

// Returns the view it was given, so the result lives no longer than the caller's text.
std::string_view plain(std::string_view what, std::string_view name) {
    if (!paths::is_plain_component(name)) {
        throw DatasetError(fmt::format("the {} \"{}\" can't be a folder's name", what, name));
    }
    return name;
}

/// The system's error that tells of the full disk or quota, among the failure's causes.
std::error_code space_error(std::exception_ptr failure) {
    // Each round goes one cause deeper while that cause still tells of a want of space, so the
    // innermost such error gives the code.
    for (;;) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
            if (nested != nullptr && nested->nested_ptr() && is_out_of_space(nested->nested_ptr())) {
                failure = nested->nested_ptr();
                continue;
            }
            const auto* system = dynamic_cast<const std::system_error*>(&error);
            return system != nullptr ? system->code() : std::make_error_code(std::errc::no_space_on_device);
        }
    }
}

/// A training holds the mark of the layout that it reads, shared, until it has ended. `folder` is taken.
bool is_read_by_training(const files::Folder& folder) {
    if (folder.type(LAYOUT_MARK) != fs::file_type::regular) {
        return false;  // No layout, or one that no translation wrote, which the translation refuses.
    }
    const auto mark = folder.open(LAYOUT_MARK, O_RDONLY | O_NONBLOCK);
    // The exclusive lock is only a probe: it fails with EWOULDBLOCK while anyone shares the mark,
    // and is let go at once when it succeeds.
    if (::flock(mark.descriptor(), LOCK_EX | LOCK_NB) == 0) {
        ::flock(mark.descriptor(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

void rename_file(const files::Folder& from, std::string_view name, const files::Folder& to, std::string_view new_name) {
    try {
        from.rename(name, to, new_name);
    } catch (const std::exception&) {
        // The cause stays nested, since rethrow_naming_place looks for the system's code down the
        // chain.
        std::throw_with_nested(FileRenameError(
            fmt::format("couldn't rename {} to {}", (from.path() / name).string(), (to.path() / new_name).string())));
    }
}

bool is_own_name(std::string_view name) {
    return name == MANIFEST || name == OLD_MANIFEST || name == CONFIGURATION || name == PARTIAL_FOLDER ||
           name == UNSYNCED || name == LAYOUT_MARK || files::is_draft_name(name);
}

// Gives <system folder>/<field>/<subfield>/datasets/<dataset>/formats/<format>. Each part from the
// arguments must be a plain component, so none can add levels or climb out.
std::filesystem::path dataset_folder(const Json& args, std::string_view format) {
    return config::get_system_folder_path() / plain("field", json::text_at(args, "field_path_name")) /
           plain("subfield", json::text_at(args, "subfield_path_name")) / "datasets" /
           plain("dataset name", json::text_at(args, "dataset")) / "formats" / plain("label format", format);
}

std::filesystem::path dataset_own_folder(const Json& args) {
    // Going up twice drops the format and "formats", which leaves the folder named after the
    // dataset.
    return dataset_folder(args, config::dataset_format_path_name).parent_path().parent_path();
}

std::filesystem::path pulled_folder(const Json& args) {
    return dataset_folder(args, config::dataset_format_path_name);
}

void rethrow_naming_limits(const std::filesystem::path& folder, long needed) {
    if (is_out_of_files(std::current_exception())) {
        std::throw_with_nested(DatasetError(
            fmt::format("the pull ran out of open files: the process may have {} open at once (ulimit -n), and the "
                        "pull needs up to {}",
                        open_files_limit(), needed)));
    }
    // Anything else goes on to the check for a full disk, which rethrows it unchanged if it isn't
    // that either.
    rethrow_naming_full_disk(folder);
}

void rethrow_naming_full_disk(const std::filesystem::path& folder) {
    if (!is_out_of_space(std::current_exception())) {
        throw;
    }
    // The causes would name the folder, or a file in it, over and over: only the system's own word stays.
    const auto cause = space_error(std::current_exception());
    // Thrown and caught at once to make it the current exception, which is the one that
    // throw_with_nested attaches as the cause.
    try {
        throw std::system_error(cause);
    } catch (const std::system_error&) {
        std::throw_with_nested(NoSpaceError("there is no space left for the dataset in " + folder.string()));
    }
}

// The hold passes to the caller, who has to unlock it. `work` is only a view, so its text must
// outlast the wait.
Task<TakenFolder> take_folder(fs::path folder, std::string_view work, fs::path owner) {
    // Only EWOULDBLOCK means taken. After any other failure, as on a file system without locks,
    // the work goes ahead with no hold.
    const auto is_taken = [](int lock) { return ::flock(lock, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK; };
    // Fails with ENOENT where the one that had the folder removed it between making and opening it.
    const auto open = [&](bool& is_new) {
        std::optional<files::Folder> made;
        try {
            if (owner.empty()) {
                is_new = fs::create_directories(folder);
            } else {
                fs::create_directories(owner);
                const files::Folder above(owner);
                const auto below = folder.lexically_relative(owner).native();
                // Looked up before make, after which a new folder can't be told from an old one.
                is_new = above.type(below) == fs::file_type::not_found;
                made = above.make(below);
            }
        } catch (const std::exception&) {
            std::throw_with_nested(FolderCreationError("couldn't create " + folder.string()));
        }
        return made ? std::move(*made) : files::Folder(folder);
    };
    std::string told;
    // Logs a wait only when its text changes: a long wait gives one line, not one a second, but a
    // change from a pull to readers is told.
    const auto tell = [&](std::string waiting) {
        if (waiting != told) {
            log::info(waiting);
            told = std::move(waiting);
        }
    };
    for (;;) {
        bool is_new = false;
        std::optional<files::Folder> taken;
        try {
            taken.emplace(open(is_new));
        } catch (const std::system_error& failure) {
            if (failure.code() == std::errc::no_such_file_or_directory) {
                continue;
            }
            throw;
        }
        const auto lock = taken->file().descriptor();
        while (is_taken(lock)) {
            // Those that read it share their hold, and so let another reader in.
            const bool is_read = ::flock(lock, LOCK_SH | LOCK_NB) == 0;
            // Kept through the sleep, this shared hold would itself shut out others that want the
            // folder exclusively.
            if (is_read) {
                ::flock(lock, LOCK_UN);
            }
            tell(is_read ? fmt::format("waiting for the translations that read {} to end...", folder.string())
                         : fmt::format("waiting for another {} into {} to end...", work, folder.string()));
            co_await loop::sleep(TURN_INTERVAL);
        }
        // Whoever had the folder may have removed it during the wait. A lock on a removed folder
        // guards nothing, as others would lock the new one at the same path, so the folder is made
        // again.
        if (struct stat status{}; ::fstat(lock, &status) == 0 && status.st_nlink == 0) {
            ::flock(lock, LOCK_UN);
            continue;
        }
        bool is_trained_on = false;
        // Unlocked explicitly on failure too, because a forked child that shares the descriptor
        // would keep the lock after it is closed here.
        try {
            is_trained_on = work == "translation" && is_read_by_training(*taken);
        } catch (...) {
            ::flock(lock, LOCK_UN);
            throw;
        }
        if (!is_trained_on) {
            co_return TakenFolder{std::move(*taken), is_new};
        }
        // Held by nobody meanwhile, as in the other waits, so that the translations that only read the layout go on.
        ::flock(lock, LOCK_UN);
        tell(fmt::format("waiting for the training that reads {} to end...", folder.string()));
        // Then everything starts over, since without the lock the folder may have been changed,
        // taken or removed.
        co_await loop::sleep(TURN_INTERVAL);
    }
}

// This shared hold is what is_read_by_training runs into, and it lasts as long as the object.
MarkHold::MarkHold(const files::Folder& folder) : mark_(folder.open(LAYOUT_MARK, O_RDONLY | O_NONBLOCK)) {
    ::flock(mark_.descriptor(), LOCK_SH | LOCK_NB);
}

MarkHold::~MarkHold() {
    ::flock(mark_.descriptor(), LOCK_UN);
}

// The lock lives in the returned file, so the caller must keep that for as long as it reads.
// Readers don't keep each other waiting.
Task<files::File> share_folder(fs::path folder, std::string_view work) {
    files::File hold(folder, O_RDONLY | O_DIRECTORY);
    bool told = false;
    while (::flock(hold.descriptor(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        if (!std::exchange(told, true)) {
            log::info(fmt::format("waiting for the {} into {} to end...", work, folder.string()));
        }
        co_await loop::sleep(TURN_INTERVAL);
    }
    if (struct stat status{}; ::fstat(hold.descriptor(), &status) == 0 && status.st_nlink == 0) {
        ::flock(hold.descriptor(), LOCK_UN);
        // Unlike take_folder, this makes no new folder, as a reader would find nothing in it.
        throw DatasetError("there is no dataset folder at " + folder.string() + " any longer");
    }
    co_return hold;
}

void rethrow_naming_place(std::string_view path, bool in_folder) {
    std::error_code code;
    // Walks from the outermost exception to its causes and stops at the first system code, such as
    // the one beneath a FileRenameError.
    for (auto failure = std::current_exception(); failure && !code;) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
                code = system->code();
            }
            const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
            failure = nested != nullptr ? nested->nested_ptr() : nullptr;
        } catch (...) {
            failure = nullptr;
        }
    }
    std::string_view reason;
    if (code == std::errc::filename_too_long) {
        reason =
            in_folder ? "a folder's name is too long for the file system" : "its name is too long for the file system";
    } else if (in_folder && (code == std::errc::file_exists || code == std::errc::not_a_directory)) {
        // For "train/1.jpg", a file named "train" makes creating the folder fail this way.
        reason = "a file is in the place of its folder";
    } else if (!in_folder && (code == std::errc::is_a_directory || code == std::errc::directory_not_empty ||
                              code == std::errc::file_exists)) {
        reason = "a folder that the pull didn't make is in its place";
    } else {
        // The inner handlers have ended, so this rethrows the exception that the caller caught.
        throw;
    }
    std::throw_with_nested(DatasetError(fmt::format("couldn't put {} in the dataset: {}", path, reason)));
}

}  // namespace orvex::setup::detail
