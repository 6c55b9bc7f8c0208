#include "orvex/dataset/detail/sync.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <fmt/format.h>

#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/thread.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

/// What stays of a folder whose files have all left the dataset.
bool is_hollow_folder(const files::Folder& folder, const std::string& path) {
    return std::ranges::all_of(folder.list(path), [&](const auto& entry) {
        return entry.second == fs::file_type::directory && is_hollow_folder(folder, path + '/' + entry.first);
    });
}

/// Removes the file or link at `path` in the dataset, if that is what is there, and tells whether it was a file of the
/// dataset's: a link is none, and goes without what it leads to.
bool remove_file_at(const files::Folder& folder, std::string_view path) {
    const auto type = folder.type(path);
    if (type == fs::file_type::not_found || type == fs::file_type::directory) {
        return false;
    }
    folder.remove_file(path);
    return type == fs::file_type::regular;
}

/// Clears the way for a download to `path`: removes a file or a link there, or a folder that holds no file. Tells
/// whether it removed a file of the dataset's.
bool make_room(const files::Folder& folder, std::string_view path) {
    if (folder.type(path) == fs::file_type::directory) {
        if (is_hollow_folder(folder, std::string(path))) {
            folder.remove(path);
        }
        return false;
    }
    return remove_file_at(folder, path);
}

/// Which boot of the machine this is; nothing where the system doesn't tell.
std::string boot_id() {
    try {
        return std::string(text::trim(files::read("/proc/sys/kernel/random/boot_id")));
    } catch (const std::system_error&) {
        return "";
    }
}

/// Tells which files are there from a listing of each folder, read once: a look at each file took most of the time of a
/// pull that finds nothing changed.
class FileLooks {
public:
    explicit FileLooks(files::Folder folder) : folder_(std::move(folder)) {}

    /// Whether a file that is no link is at the path in the dataset, in folders that are no links.
    bool is_file(std::string_view path) {
        const auto end = path.rfind('/');
        const auto within = end == std::string_view::npos ? std::string_view() : path.substr(0, end);
        if (folders_.size() >= MOST_FOLDERS) {
            folders_.clear();
        }
        const auto [place, is_new] = folders_.try_emplace(within);
        if (is_new) {
            place->second = files_in(within);
        }
        return place->second.contains(std::string(path.substr(end + 1)));
    }

private:
    static constexpr std::size_t MOST_FOLDERS = 256;

    /// None where no folder is.
    std::unordered_set<std::string> files_in(std::string_view within) const {
        std::unordered_set<std::string> names;
        try {
            for (auto& [name, type] : folder_.list(within)) {
                if (type == fs::file_type::regular) {
                    names.emplace(std::move(name));
                }
            }
        } catch (const std::system_error& failure) {
            if (const auto code = failure.code().value(); code != ENOENT && code != ENOTDIR && code != ELOOP) {
                throw;
            }
        }
        return names;
    }

    files::Folder folder_;
    std::unordered_map<std::string_view, std::unordered_set<std::string>> folders_;
};

/// Once the system has written out the files that the record lists, the manifest alone vouches for them.
Task<> let_go_of_record(files::Folder folder) {
    co_await loop::to_thread([folder] { files::sync_file_system(folder.file()); });
    folder.remove(UNSYNCED);
}

/// Lists as unsynced those of `files` that `is_synced` does not mark, through a draft and a rename, so that a power cut
/// leaves this record or the one before. Only paths are listed, which is all that a later pull needs of them.
void write_record(const files::Folder& folder, const std::vector<const ManifestFile*>& files,
                  const std::vector<bool>& is_synced = {}) {
    // Written piece by piece, since a record of millions of files would take much memory at once.
    constexpr std::size_t PIECE = 64 * 1024;
    folder.replace(UNSYNCED, [&](files::File& draft) {
        std::string record = R"({"boot": )";
        json::append_text(record, boot_id());
        record += R"(, "files": [)";
        bool is_first = true;
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (is_synced.empty() || !is_synced[i]) {
                record += is_first ? "" : ", ";
                json::append_text(record, files[i]->path);
                is_first = false;
            }
            if (record.size() >= PIECE) {
                draft.write(record);
                record.clear();
            }
        }
        record += "]}";
        draft.write(record);
    });
}

/// The paths that a record lists: in a list, or as the keys of an object, as records once held them.
std::vector<std::string> recorded_paths(const Json& record) {
    std::vector<std::string> paths;
    const auto& files = json::at(record, "files");
    if (files.is_array()) {
        for (const auto& path : files) {
            if (!path.is_string()) {
                throw JsonError("a recorded path is not a text");
            }
            paths.push_back(checked_path(path.get_ref<const std::string&>()));
        }
    } else {
        for (const auto& [path, _] : json::object_at(record, "files").get_ref<const Json::object_t&>()) {
            paths.push_back(checked_path(path));
        }
    }
    return paths;
}

}  // namespace

JSONFileParseError unreadable_manifest(const fs::path& folder) {
    return JSONFileParseError("couldn't parse json data from " + (folder / MANIFEST).string());
}

void refuse_what_is_in_place_of_records(const files::Folder& folder) {
    const auto refuse_other_than_a_file = [&](std::string_view name, std::string_view what, bool may_be_link) {
        const auto type = folder.type(name);
        if (type == fs::file_type::not_found || type == fs::file_type::regular ||
            (may_be_link && type == fs::file_type::symlink)) {
            return;
        }
        const auto* kind = type == fs::file_type::directory ? "a folder"
                           : type == fs::file_type::symlink ? "a link"
                           : type == fs::file_type::fifo    ? "a pipe"
                                                            : "no file";
        throw DatasetError(fmt::format("{} is {}, where the pull keeps {}: move it or remove it, then pull again",
                                       (folder.path() / name).string(), kind, what));
    };
    refuse_other_than_a_file(MANIFEST, "the dataset's manifest", false);
    refuse_other_than_a_file(OLD_MANIFEST, "the manifest of the pull before", false);
    // A link there is replaced, as the pull replaces the file.
    refuse_other_than_a_file(CONFIGURATION, "the dataset's configuration", true);
}

ManifestFiles read_previous_manifest(const files::Folder& folder) {
    const auto name = folder.type(MANIFEST) != fs::file_type::not_found ? MANIFEST : OLD_MANIFEST;
    if (folder.type(name) == fs::file_type::not_found) {
        return {};
    }
    auto text = folder.read(name);
    try {
        return ManifestFiles(std::move(text));
    } catch (const Error&) {
        forget_manifests(folder);
        std::throw_with_nested(JSONFileParseError("couldn't parse json data from " + (folder.path() / name).string()));
    }
}

void forget_manifests(const files::Folder& folder) {
    // Nothing could tell later which of these have left the dataset.
    for (const auto split : SPLITS) {
        folder.remove(split);
    }
    remove_file_at(folder, OLD_MANIFEST);
    remove_file_at(folder, MANIFEST);
}

Task<> settle_unsynced_files(files::Folder folder) {
    const auto type = folder.type(UNSYNCED);
    if (type == fs::file_type::not_found) {
        co_return;
    }
    // Nothing tells which files may be torn where the record can't be read, or is not the pull's.
    try {
        if (type != fs::file_type::regular) {
            throw DatasetError("the record of unsynced files is no file");
        }
        const auto recorded = json::parse(folder.read(UNSYNCED));
        const auto listed = recorded_paths(recorded);
        // In another boot, the system may have gone down before writing them out.
        if (const auto& boot = json::text_at(recorded, "boot"); boot.empty() || boot != boot_id()) {
            for (const auto& path : listed) {
                remove_file_at(folder, path);
            }
        }
    } catch (const Error&) {
        forget_manifests(folder);
    }
    co_await let_go_of_record(folder);
}

Task<Changes> adopt_manifest(files::Folder folder, files::Folder drafts, std::string draft,
                             const ManifestFiles& previous, const ManifestFiles& wanted) {
    if (folder.type(MANIFEST) != fs::file_type::not_found) {
        rename_file(folder, MANIFEST, folder, OLD_MANIFEST);
    }
    Changes changes;
    // A manifest mostly lists what the one before did, in the same order, which a look at the same place finds.
    const auto find = [](const ManifestFiles& files, std::size_t place, std::string_view path) {
        const auto& all = files.all();
        return place < all.size() && all[place].path == path ? &all[place] : files.find(path);
    };
    for (std::size_t place = 0; place < previous.all().size(); ++place) {
        const auto& file = previous.all()[place];
        if (find(wanted, place, file.path) == nullptr && remove_file_at(folder, file.path)) {
            ++changes.deleted_files_count;
        }
    }
    // Nothing can be in the way in a folder that isn't there, as none is before the first pull.
    std::unordered_map<std::string_view, bool> is_folder;
    const auto may_hold = [&](std::string_view path) {
        const auto end = path.rfind('/');
        if (end == std::string_view::npos) {
            return true;
        }
        const auto within = path.substr(0, end);
        const auto [place, is_new] = is_folder.try_emplace(within);
        if (is_new) {
            place->second = folder.type(within) == fs::file_type::directory;
        }
        return place->second;
    };
    FileLooks looks(folder);
    for (std::size_t place = 0; place < wanted.all().size(); ++place) {
        const auto& file = wanted.all()[place];
        const auto* earlier = find(previous, place, file.path);
        if (earlier == nullptr) {
            ++changes.new_files_count;
            if (may_hold(file.path)) {
                make_room(folder, file.path);  // Whatever it is, the next pull must not take it for this file.
            }
        } else if (!is_same_tag(earlier->etag, file.etag)) {
            const bool modified = make_room(folder, file.path);
            ++(modified ? changes.modified_files_count : changes.refetched_files_count);
        } else if (looks.is_file(file.path)) {
            continue;
        } else {
            make_room(folder, file.path);
            ++changes.refetched_files_count;
        }
        changes.missing.push_back(&file);
    }
    if (!changes.missing.empty()) {
        write_record(folder, changes.missing);
    }
    // The manifest vouches for the files that stay and for the absence of those removed, even after a power cut, and
    // the record is there before any file that it lists.
    co_await loop::to_thread([folder] { files::sync_file_system(folder.file()); });
    rename_file(drafts, draft, folder, MANIFEST);
    co_return changes;
}

struct WriteOut::State {
    files::Folder folder;
    /// Every sync goes through it, so that none misses a failed write-out that the system told an earlier one of.
    std::shared_ptr<const files::File> file_system;
    /// What `missing` points into.
    std::shared_ptr<const ManifestFiles> manifest;
    /// Shared with the checkpoints' threads, as `manifest` is.
    std::shared_ptr<const std::vector<const ManifestFile*>> missing;
    /// Places in `missing`, in the order of landing, and the bytes of all.
    std::vector<std::uint32_t> landed;
    std::uintmax_t landed_bytes = 0;
    /// How many of `landed` a finished sync has written out, and how many the record leaves out; with their bytes.
    std::size_t synced = 0;
    std::uintmax_t synced_bytes = 0;
    std::size_t recorded = 0;
    std::uintmax_t recorded_bytes = 0;
    /// Marks the places in `missing` of the first `synced` of `landed`.
    std::vector<bool> is_synced;
    Seconds last_checkpoint = loop::now();
    /// Set once every file has landed.
    bool is_finishing = false;
    /// Of a landing, of a checkpoint that falls due and of the finish.
    loop::Event news;
    std::exception_ptr failure;

    bool is_checkpoint_due() const {
        return !is_finishing && recorded < synced &&
               (loop::now() - last_checkpoint >= CHECKPOINT_INTERVAL ||
                synced_bytes - recorded_bytes >= CHECKPOINT_BYTES);
    }

    void note_synced(std::size_t count, std::uintmax_t bytes) {
        for (; synced < count; ++synced) {
            is_synced[landed[synced]] = true;
        }
        synced_bytes = bytes;
    }
};

/// Lists only the files that no finished sync has written out. The record is there before any file that it lists, and
/// those that it no longer lists are on the disk. A record of a million files takes a while to write, on a thread of
/// its own, and what lands meanwhile stays listed.
Task<> WriteOut::checkpoint(std::shared_ptr<State> state) {
    const auto synced = state->synced;
    const auto bytes = state->synced_bytes;
    co_await loop::to_thread([folder = state->folder, manifest = state->manifest, missing = state->missing,
                              is_synced = state->is_synced] { write_record(folder, *missing, is_synced); });
    state->recorded = synced;
    state->recorded_bytes = bytes;
    state->last_checkpoint = loop::now();
}

/// One sync after another, each of what landed before it began, while anything has; the disk then works beside the
/// downloads, and the last sync waits only for what the one before could not write out.
Task<> WriteOut::keep_syncing(std::shared_ptr<State> state) {
    try {
        while (!state->is_finishing || state->synced < state->landed.size()) {
            if (state->is_checkpoint_due()) {
                co_await checkpoint(state);
            } else if (state->synced < state->landed.size()) {
                const auto landed = state->landed.size();
                const auto bytes = state->landed_bytes;
                co_await loop::to_thread([file_system = state->file_system] { files::sync_file_system(*file_system); });
                state->note_synced(landed, bytes);
            } else {
                co_await state->news.wait();
            }
        }
    } catch (const std::exception&) {
        state->failure = std::current_exception();  // For the end of the pull, which the downloads don't wait for.
    }
}

/// Wakes the syncs when a checkpoint falls due by the clock, in case nothing lands meanwhile.
Task<> WriteOut::wake_for_checkpoints(std::shared_ptr<State> state) {
    for (;;) {
        const auto left = state->last_checkpoint + CHECKPOINT_INTERVAL - loop::now();
        co_await loop::sleep(left > Seconds(0) ? left : CHECKPOINT_INTERVAL);
        state->news.notify();
    }
}

WriteOut::WriteOut(files::Folder folder, std::shared_ptr<const ManifestFiles> manifest,
                   std::vector<const ManifestFile*> missing)
    : state_(std::make_shared<State>(State{
          .folder = folder,
          .file_system = std::make_shared<const files::File>(folder.open({}, O_RDONLY | O_DIRECTORY)),
          .manifest = std::move(manifest),
          .is_synced = std::vector<bool>(missing.size()),
      })) {
    state_->missing = std::make_shared<const std::vector<const ManifestFile*>>(std::move(missing));
    state_->landed.reserve(state_->missing->size());
    syncs_ = loop::create_task(keep_syncing(state_));
    clock_ = loop::create_task(wake_for_checkpoints(state_));
}

WriteOut::~WriteOut() {
    syncs_.cancel();
    clock_.cancel();
}

const std::vector<const ManifestFile*>& WriteOut::files() const {
    return *state_->missing;
}

std::function<void(std::uintmax_t)> WriteOut::note_landing(std::size_t index) const {
    return [state = std::weak_ptr(state_), index](std::uintmax_t bytes) {
        if (const auto noted = state.lock()) {
            noted->landed.push_back(static_cast<std::uint32_t>(index));
            noted->landed_bytes += bytes;
            noted->news.notify();
        }
    };
}

Task<> WriteOut::finish() {
    clock_.cancel();
    state_->is_finishing = true;
    state_->news.notify();
    co_await syncs_.join();
    if (state_->failure) {
        std::rethrow_exception(state_->failure);
    }
    remove_file_at(state_->folder, UNSYNCED);
}

}  // namespace orvex::setup::detail
