#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/clock.hpp"
#include "orvex/loop/loop.hpp"

/// Keeps a dataset folder true to its manifest, which is "manifest.json", or "old_manifest.json" while that is absent.
/// At every moment, and after a power cut, each listed file has the content of its tag or is not there. So a pull can
/// end anywhere, and the next need only fetch what is missing. The caller has the folder's lock.
///
/// A pull puts its files in their places without waiting for the disk, and syncs the file system beside the downloads,
/// one sync after another. A record beside the manifest lists the files that may not be on the disk yet, with the
/// machine's boot. A process that dies leaves what it wrote to the system, which writes it out, so the next pull in the
/// same boot finds those files whole; after a power cut or a crash of the system they may be torn, and a pull in
/// another boot fetches them again. Now and then the record is cut down to what no finished sync had written out, so a
/// power cut costs only what landed since, and what was in flight.
namespace orvex::setup::detail {

/// The record is cut down whenever this much time has passed, or this many bytes have landed, since it last was.
inline constexpr Seconds CHECKPOINT_INTERVAL{30};
inline constexpr std::uintmax_t CHECKPOINT_BYTES = 2'000'000'000;

/// Throws DatasetError, having touched nothing, when something other than a file stands where the pull keeps one of
/// its records, which only the user can have put there: the pull can't tell what it holds.
void refuse_what_is_in_place_of_records(const files::Folder& folder);

/// What the folder's manifest lists; nothing before the first pull. A damaged one is an error, and is forgotten so
/// that it fails no later pull.
ManifestFiles read_previous_manifest(const files::Folder& folder);

/// Removes the manifests and the splits that they describe, so that the next pull fetches everything.
void forget_manifests(const files::Folder& folder);

/// Settles the files that an earlier pull had not synced: in the same boot they are synced, after another they are
/// removed. Nothing of that pull may land any longer.
Task<> settle_unsynced_files(files::Folder folder);

struct Changes {
    /// The files of the new manifest that are not on disk, in its order.
    std::vector<const ManifestFile*> missing;
    int new_files_count = 0;
    int deleted_files_count = 0;
    int modified_files_count = 0;
    /// Of the missing files that the previous manifest listed, which were deleted or never landed.
    int refetched_files_count = 0;
};

/// Removes the files that `wanted` outdates and whatever is in the place of a missing one, records the missing ones as
/// unsynced, syncs the file system, and only then makes its manifest, the file `draft` in `drafts`, the folder's. Only
/// a file that is no link counts as there. The sync holds no thread of the loop; cancelling it leaves the previous
/// manifest.
Task<Changes> adopt_manifest(files::Folder folder, files::Folder drafts, std::string draft,
                             const ManifestFiles& previous, const ManifestFiles& wanted);

/// Keeps the disk writing out the files of a pull while they land, and the record of those not yet on it short. Belongs
/// to the loop's thread. Destroying it cancels what it does, which leaves the record true.
class WriteOut {
public:
    /// For the `missing` files of `manifest` that `adopt_manifest` has listed in the record.
    WriteOut(files::Folder folder, std::shared_ptr<const ManifestFiles> manifest,
             std::vector<const ManifestFile*> missing);
    ~WriteOut();

    WriteOut(const WriteOut&) = delete;
    WriteOut& operator=(const WriteOut&) = delete;

    /// The missing files.
    const std::vector<const ManifestFile*>& files() const;

    /// Notes that the file at `index` of the missing ones is in its place and holds `bytes`. For the downloads, which
    /// may outlive the object: a note after its end does nothing.
    std::function<void(std::uintmax_t bytes)> note_landing(std::size_t index) const;

    /// Once every file is in its place: waits for a sync that begins after the last, after which the manifest alone
    /// vouches for them, and lets go of the record. Throws the failure of any sync, which may be the only one told of
    /// a write-out that failed.
    Task<> finish();

private:
    struct State;

    static Task<> keep_syncing(std::shared_ptr<State> state);
    static Task<> checkpoint(std::shared_ptr<State> state);
    static Task<> wake_for_checkpoints(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    loop::TaskHandle syncs_;
    loop::TaskHandle clock_;
};

/// The error for a manifest that is not there or can't be understood.
JSONFileParseError unreadable_manifest(const std::filesystem::path& folder);

}  // namespace orvex::setup::detail
