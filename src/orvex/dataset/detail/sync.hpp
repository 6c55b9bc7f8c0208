#pragma once

#include <filesystem>
#include <vector>

#include "orvex/dataset/detail/manifest.hpp"

namespace orvex::setup::detail {

struct Changes {
    /// The files of the new manifest that are not on disk, in its order.
    std::vector<const ManifestFile*> missing;
    int new_files_count = 0;
    int deleted_files_count = 0;
    int modified_files_count = 0;
};

/// Makes the manifest at `draft`, whose files are `wanted`, the folder's own, and removes the files that it outdates.
///
/// At every moment a file that is on disk has the content that the folder's manifest gives it: "manifest.json", or
/// "old_manifest.json" while that is absent. So a pull can end anywhere, and the next need only fetch what is missing.
Changes adopt_manifest(const std::filesystem::path& folder, const std::filesystem::path& draft,
                       const ManifestFiles& wanted);

}  // namespace orvex::setup::detail
