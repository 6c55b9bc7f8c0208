#pragma once

#include <optional>
#include <string>

#include "orvex/loop/clock.hpp"

namespace orvex::dataset {

/// The pause after each look at a manifest's build, the last included.
inline constexpr Seconds MANIFEST_POLL_INTERVAL{5};

/// Has the platform build a dataset's manifest, and blocks until it has, showing its progress. Returns the manifest's
/// address; the empty text when the build did not succeed; nothing when an interrupt, which is then used up, ended
/// the polling. Throws RequestError when the build is refused, KeyError or JsonError for a reply of another form.
std::optional<std::string> get_dataset_manifest_url(const std::string& project_id, const std::string& dataset);

}  // namespace orvex::dataset
