#pragma once

#include <filesystem>
#include <vector>

#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/loop/task.hpp"

/// Keeps a dataset folder true to its manifest, which is "manifest.json", or "old_manifest.json" while that is absent.
/// At every moment, and after a power cut, each listed file has the content of its tag or is not there. So a pull can
/// end anywhere, and the next need only fetch what is missing. The caller has the folder's lock.
namespace orvex::setup::detail {

/// What the folder's manifest lists; nothing before the first pull. A damaged one is an error, and is forgotten so
/// that it fails no later pull.
ManifestFiles read_previous_manifest(const std::filesystem::path& folder);

/// Removes the manifests and the splits that they describe, so that the next pull fetches everything.
void forget_manifests(const std::filesystem::path& folder);

struct Changes {
    /// The files of the new manifest that are not on disk, in its order.
    std::vector<const ManifestFile*> missing;
    int new_files_count = 0;
    int deleted_files_count = 0;
    int modified_files_count = 0;
};

/// Removes the files that `wanted` outdates, syncs the file system, and only then makes its manifest, which lies at
/// `draft`, the folder's. The sync holds no thread of the loop; cancelling it leaves the previous manifest.
Task<Changes> adopt_manifest(std::filesystem::path folder, std::filesystem::path draft, const ManifestFiles& previous,
                             const ManifestFiles& wanted);

/// The error for a manifest that is not there or can't be understood.
JSONFileParseError unreadable_manifest(const std::filesystem::path& folder);

}  // namespace orvex::setup::detail
