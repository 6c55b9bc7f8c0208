#pragma once

#include <array>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/task.hpp"

/// Where datasets lie, and what their folders hold.
namespace orvex::setup::detail {

inline constexpr std::string_view MANIFEST = "manifest.json";
inline constexpr std::string_view OLD_MANIFEST = "old_manifest.json";
inline constexpr std::string_view CONFIGURATION = "configuration.yaml";

/// Holds what a pull is still fetching.
inline constexpr std::string_view PARTIAL_FOLDER = ".orvex-partial";
/// Lists the files that a pull has fetched, or is fetching, and that may not be on the disk yet.
inline constexpr std::string_view UNSYNCED = ".orvex-unsynced";
/// Marks a folder as a layout that a translation wrote, which a later one may therefore replace. It is written before
/// anything else, so that even what a translation killed half-way leaves is known for one.
inline constexpr std::string_view LAYOUT_MARK = ".orvex-layout";

/// In the order in which they are converted.
inline constexpr std::array<std::string_view, 3> SPLITS{"train", "test", "valid"};

/// True for the names that a pull keeps for itself at the top of the dataset folder.
bool is_own_name(std::string_view name);

/// The folder of one format of the dataset that the installation arguments name. Throws DatasetError for a name that
/// is not one plain path component.
std::filesystem::path dataset_folder(const Json& args, std::string_view format);

/// The folder of the dataset that holds its formats. It may be a link, as may the folders above it, but below it the
/// system keeps real folders alone, and follows no link: `files::Folder` resolves paths there.
std::filesystem::path dataset_own_folder(const Json& args);

/// The dataset folder that pulls fill.
std::filesystem::path pulled_folder(const Json& args);

/// Throws the failure being handled, within a NoSpaceError that names `folder` when the disk or the quota is full.
[[noreturn]] void rethrow_naming_full_disk(const std::filesystem::path& folder);

/// The same, and within a DatasetError that names the limit on open files when the process had no descriptor to spare,
/// and the `needed` descriptors that the pull may take at most.
[[noreturn]] void rethrow_naming_limits(const std::filesystem::path& folder, long needed);

struct TakenFolder {
    /// Holds the lock through its descriptor. It must be given back with LOCK_UN: a process forked meanwhile shares it.
    files::Folder folder;
    /// The folder was made for the taker.
    bool is_new = false;

    int lock() const { return folder.file().descriptor(); }
};

/// Waits until no other `work` ("pull", "translation") has the folder, nor any translation reads it, nor, for a
/// translation, any training reads the layout in it, making it when it is missing, and takes it. One that removed the
/// folder as it ended leaves a new one to be made. On a file system that has no locks, it goes on without. Given the
/// folder `owner` that `folder` lies below, as a dataset's own folder, the folders from there down are made and opened
/// without following a link: one in their way is removed, never followed, and gives way to a folder.
Task<TakenFolder> take_folder(std::filesystem::path folder, std::string_view work, std::filesystem::path owner = {});

/// A share in the hold on a layout that a training reads, which each of the training's parts keeps for as long as it
/// reads. While one is left, translations into the layout's folder wait: they take the folder only once nobody holds
/// its mark, which only a translation that has the folder to itself replaces. Any thread may let go of one.
class MarkHold {
public:
    /// Holds the mark of the whole layout in `folder`, which the caller has taken. On a file system that has no locks,
    /// it holds nothing.
    explicit MarkHold(const files::Folder& folder);
    /// Gives the hold back before the mark is closed, since children that a training forked share it.
    ~MarkHold();

    MarkHold(const MarkHold&) = delete;
    MarkHold& operator=(const MarkHold&) = delete;

private:
    files::File mark_;
};

/// Waits until no `work` ("pull", "translation") has the existing folder, and takes a hold on it that readers share, so
/// that no work can take it meanwhile. The hold must be given back with LOCK_UN, as a taken folder's. Throws
/// DatasetError when the folder is gone, as a pull that failed before anything was there removes it.
Task<files::File> share_folder(std::filesystem::path folder, std::string_view work);

/// Throws the failure being handled anew, in words that name `path` in the dataset, when it tells why the file, or if
/// `in_folder` its folder, can't be put there; the failure stays as the cause. Throws any other failure as it is.
[[noreturn]] void rethrow_naming_place(std::string_view path, bool in_folder);

/// As `operations::rename_file`, from `name` in the open folder `from` to `new_name` in `to`: FileRenameError names
/// both.
void rename_file(const files::Folder& from, std::string_view name, const files::Folder& to, std::string_view new_name);

/// As the public `create_configuration_file`, into the open folder.
void create_configuration_file(const Json& manifest, const std::string& dataset_name, const files::Folder& folder);

/// Throws `failure` with `cause` as its cause: for what a look found wrong before a try, which would have told less.
template <typename E>
[[noreturn]] void throw_with_cause(E failure, const std::string& cause) {
    try {
        throw DatasetError(cause);
    } catch (const DatasetError&) {
        std::throw_with_nested(std::move(failure));
    }
}

}  // namespace orvex::setup::detail
