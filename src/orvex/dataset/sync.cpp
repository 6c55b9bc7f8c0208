#include "orvex/dataset/detail/sync.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>

#include "orvex/base/text.hpp"
#include "orvex/dataset/detail/folders.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/thread.hpp"

namespace orvex::setup::detail {
namespace {

namespace fs = std::filesystem;

/// What stays of a folder whose files have all left the dataset.
bool is_hollow_folder(const fs::path& path) {
    std::error_code absent;
    return fs::is_directory(fs::symlink_status(path, absent)) &&
           std::ranges::all_of(fs::directory_iterator(path), [](const auto& entry) { return is_hollow_folder(entry); });
}

/// Clears the way for a download to `path`: removes a file there, or a folder that holds none. Tells whether it removed
/// a file. Most new files find nothing, which one look tells.
bool make_room(const fs::path& path) {
    std::error_code absent;
    if (fs::symlink_status(path, absent).type() == fs::file_type::not_found) {
        return false;
    }
    const bool removed = remove_if_present(path);
    if (is_hollow_folder(path)) {
        operations::remove_folder(path);
    }
    return removed;
}

/// Which boot of the machine this is; nothing where the system doesn't tell.
std::string boot_id() {
    try {
        return std::string(text::trim(files::read("/proc/sys/kernel/random/boot_id")));
    } catch (const std::system_error&) {
        return "";
    }
}

/// Once the system has written out the files that the record lists, the manifest alone vouches for them.
Task<> let_go_of_record(fs::path folder) {
    co_await loop::to_thread([folder] { files::sync_file_system(folder); });
    operations::remove_file(folder / UNSYNCED);
}

/// Lists `files` as unsynced, through a draft and a rename, so that a power cut leaves this record or the one before.
void write_record(const fs::path& folder, const std::vector<const ManifestFile*>& files) {
    // Appended as they come, which the manifest's paths allow: they are unique, and a lookup of each would take time in
    // the square of their number.
    Json::object_t listed;
    listed.reserve(files.size());
    for (const auto* file : files) {
        listed.emplace_back(file->path, Json{{"url", file->url}, {"etag", file->etag}});
    }
    files::replace(folder / UNSYNCED, json::dump({{"boot", boot_id()}, {"files", std::move(listed)}}));
}

}  // namespace

JSONFileParseError unreadable_manifest(const fs::path& folder) {
    return JSONFileParseError("couldn't parse json data from " + (folder / MANIFEST).string());
}

ManifestFiles read_previous_manifest(const fs::path& folder) {
    const auto manifest = folder / (fs::exists(folder / MANIFEST) ? MANIFEST : OLD_MANIFEST);
    if (!fs::exists(manifest)) {
        return {};
    }
    const auto text = files::read(manifest);
    try {
        return ManifestFiles(json::parse(text));
    } catch (const Error&) {
        forget_manifests(folder);
        std::throw_with_nested(unreadable_manifest(folder));
    }
}

void forget_manifests(const fs::path& folder) {
    // Nothing could tell later which of these have left the dataset.
    for (const auto split : SPLITS) {
        fs::remove_all(folder / split);
    }
    remove_if_present(folder / OLD_MANIFEST);
    remove_if_present(folder / MANIFEST);
}

Task<> settle_unsynced_files(fs::path folder) {
    const auto record = folder / UNSYNCED;
    if (!io_info::file_exists(record)) {
        co_return;
    }
    try {
        const auto recorded = json::parse(files::read(record));
        const ManifestFiles listed(recorded);
        // In another boot, the system may have gone down before writing them out.
        if (const auto& boot = json::text_at(recorded, "boot"); boot.empty() || boot != boot_id()) {
            for (const auto& file : listed.all()) {
                remove_if_present(folder / file.path);
            }
        }
    } catch (const Error&) {
        forget_manifests(folder);  // Nothing tells which files may be torn.
    }
    co_await let_go_of_record(folder);
}

Task<Changes> adopt_manifest(fs::path folder, fs::path draft, const ManifestFiles& previous,
                             const ManifestFiles& wanted) {
    if (fs::exists(folder / MANIFEST)) {
        operations::rename_file(folder / MANIFEST, folder / OLD_MANIFEST);
    }
    Changes changes;
    for (const auto& file : previous.all()) {
        if (wanted.find(file.path) == nullptr && remove_if_present(folder / file.path)) {
            ++changes.deleted_files_count;
        }
    }
    // Nothing can be in the way in a folder that isn't there, as none is before the first pull.
    std::unordered_map<std::string_view, bool> is_folder;
    const auto may_hold = [&](const std::string& path) {
        const auto within = std::string_view(path).substr(0, path.rfind('/') + 1);
        const auto [place, is_new] = is_folder.try_emplace(within);
        if (is_new) {
            place->second = io_info::folder_exists(folder / within);
        }
        return place->second;
    };
    for (const auto& file : wanted.all()) {
        const auto* earlier = previous.find(file.path);
        if (earlier == nullptr) {
            ++changes.new_files_count;
            if (may_hold(file.path)) {
                make_room(folder / file.path);  // Whatever it is, the next pull must not take it for this file.
            }
        } else if (!json::equal(earlier->etag, file.etag)) {
            changes.modified_files_count += make_room(folder / file.path) ? 1 : 0;
        } else if (io_info::file_exists(folder / file.path)) {
            continue;
        } else {
            make_room(folder / file.path);
        }
        changes.missing.push_back(&file);
    }
    if (!changes.missing.empty()) {
        write_record(folder, changes.missing);
    }
    // The manifest vouches for the files that stay and for the absence of those removed, even after a power cut, and
    // the record is there before any file that it lists.
    co_await loop::to_thread([folder] { files::sync_file_system(folder); });
    operations::rename_file(draft, folder / MANIFEST);
    co_return changes;
}

struct WriteOut::State {
    fs::path folder;
    /// Every sync goes through it, so that none misses a failed write-out that the system told an earlier one of.
    std::shared_ptr<const files::File> file_system;
    std::vector<const ManifestFile*> missing;
    /// Places in `missing`, in the order of landing, and the bytes of all.
    std::vector<std::size_t> landed;
    std::uintmax_t landed_bytes = 0;
    /// How many of `landed` a finished sync has written out, and how many the record leaves out; with their bytes.
    std::size_t synced = 0;
    std::uintmax_t synced_bytes = 0;
    std::size_t recorded = 0;
    std::uintmax_t recorded_bytes = 0;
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

    /// Lists only the files that no finished sync has written out. The record is there before any file that it lists,
    /// and those that it no longer lists are on the disk.
    void checkpoint() {
        std::vector<bool> is_synced(missing.size());
        for (std::size_t i = 0; i < synced; ++i) {
            is_synced[landed[i]] = true;
        }
        std::vector<const ManifestFile*> unsynced;
        unsynced.reserve(missing.size() - synced);
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (!is_synced[i]) {
                unsynced.push_back(missing[i]);
            }
        }
        write_record(folder, unsynced);
        recorded = synced;
        recorded_bytes = synced_bytes;
        last_checkpoint = loop::now();
    }
};

/// One sync after another, each of what landed before it began, while anything has; the disk then works beside the
/// downloads, and the last sync waits only for what the one before could not write out.
Task<> WriteOut::keep_syncing(std::shared_ptr<State> state) {
    try {
        while (!state->is_finishing || state->synced < state->landed.size()) {
            if (state->is_checkpoint_due()) {
                state->checkpoint();
            } else if (state->synced < state->landed.size()) {
                const auto landed = state->landed.size();
                const auto bytes = state->landed_bytes;
                co_await loop::to_thread([file_system = state->file_system] { files::sync_file_system(*file_system); });
                state->synced = landed;
                state->synced_bytes = bytes;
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

WriteOut::WriteOut(fs::path folder, const std::vector<const ManifestFile*>& missing)
    : state_(std::make_shared<State>(State{
          .folder = folder,
          .file_system = std::make_shared<const files::File>(folder, O_RDONLY | O_DIRECTORY),
          .missing = missing,
      })) {
    state_->landed.reserve(missing.size());
    syncs_ = loop::create_task(keep_syncing(state_));
    clock_ = loop::create_task(wake_for_checkpoints(state_));
}

WriteOut::~WriteOut() {
    syncs_.cancel();
    clock_.cancel();
}

std::function<void(std::uintmax_t)> WriteOut::note_landing(std::size_t index) const {
    return [state = std::weak_ptr(state_), index](std::uintmax_t bytes) {
        if (const auto noted = state.lock()) {
            noted->landed.push_back(index);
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
    remove_if_present(state_->folder / UNSYNCED);
}

}  // namespace orvex::setup::detail
