#pragma once

#include <filesystem>
#include <vector>

#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/loop/task.hpp"

/// Keeps a dataset folder true to its manifest, which is "manifest.json", or "old_manifest.json" while that is absent.
/// At every moment, and after a power cut, each listed file has the content of its tag or is not there. So a pull can
/// end anywhere, and the next need only fetch what is missing. The caller has the folder's lock.
///
/// A pull puts its files in their places without waiting for the disk, and syncs the file system once, after the last.
/// Until then a record beside the manifest lists the files that it fetches, with the machine's boot. A process that
/// dies leaves what it wrote to the system, which writes it out, so the next pull in the same boot finds those files
/// whole; after a power cut or a crash of the system they may be torn, and a pull in another boot fetches them again.
namespace orvex::setup::detail {

/// What the folder's manifest lists; nothing before the first pull. A damaged one is an error, and is forgotten so
/// that it fails no later pull.
ManifestFiles read_previous_manifest(const std::filesystem::path& folder);

/// Removes the manifests and the splits that they describe, so that the next pull fetches everything.
void forget_manifests(const std::filesystem::path& folder);

/// Settles the files that an earlier pull had not synced: in the same boot they are synced, after another they are
/// removed. Nothing of that pull may land any longer.
Task<> settle_unsynced_files(std::filesystem::path folder);

struct Changes {
    /// The files of the new manifest that are not on disk, in its order.
    std::vector<const ManifestFile*> missing;
    int new_files_count = 0;
    int deleted_files_count = 0;
    int modified_files_count = 0;
};

/// Removes the files that `wanted` outdates, records the missing ones as unsynced, syncs the file system, and only then
/// makes its manifest, which lies at `draft`, the folder's. The sync holds no thread of the loop; cancelling it leaves
/// the previous manifest.
Task<Changes> adopt_manifest(std::filesystem::path folder, std::filesystem::path draft, const ManifestFiles& previous,
                             const ManifestFiles& wanted);

/// Once the missing files are all in their places: syncs the file system, after which the manifest alone vouches for
/// them.
Task<> vouch_for_fetched_files(std::filesystem::path folder);

/// The error for a manifest that is not there or can't be understood.
JSONFileParseError unreadable_manifest(const std::filesystem::path& folder);

}  // namespace orvex::setup::detail
