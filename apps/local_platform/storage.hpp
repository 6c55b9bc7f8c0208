#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "orvex/base/json.hpp"
#include "orvex/io/files.hpp"

namespace orvex::local_platform {

/// Turns the folders of `Options::folder` into the platform's replies. What isn't there is a Refusal.
class Storage {
public:
    Storage(std::filesystem::path folder, std::string base_url);

    /// The address of the dataset's manifest, as the dataset is now.
    std::string build_manifest(const std::string& dataset);

    Json algorithm(const std::string& name, const std::string& version);
    Json weights(const std::string& name, const std::string& tag);

    /// The file behind the path of an address that was handed out.
    std::filesystem::path locate(const std::string& path) const;

    std::string file_url(std::string_view relative) const;

private:
    /// The entry `name` of `parent`, a `kind` of thing. Both paths are relative to the folder.
    std::filesystem::path find(const std::filesystem::path& parent, const std::string& name,
                               const std::string& kind) const;

    /// {"url", "size", "sha256"} of the file, or of a zip of the folder.
    Json offer(const std::filesystem::path& relative);

    std::string zip(const std::filesystem::path& source);

    std::filesystem::path folder_;
    std::string base_url_;
    files::TemporaryFolder built_;
    int builds_ = 0;
    /// The zips' names by what they hold, so that a folder keeps its checksum until it changes.
    std::map<std::string, std::string> zips_;
};

}  // namespace orvex::local_platform
