#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

/// The Hugging Face hub, set up by the usual HF_* variables.
namespace orvex::ocr::detail::hub {

bool is_offline();

/// The folder of `repository` in the cache that the hub's clients share.
std::filesystem::path cache_folder(const std::string& repository);

/// The address of a file, at a commit or a branch.
std::string address(const std::string& repository, const std::string& revision, const std::string& name);

/// True for a SHA-1 or a SHA-256 in hexadecimal. The hub's names for commits and contents end up in paths.
bool is_hash(std::string_view text);

struct Blob {
    /// The SHA-256 of a large file, or Git's SHA-1 of a small one.
    std::string hash;
    std::optional<std::int64_t> size;
};

struct Entry {
    /// Empty when the hub said only that the file is missing.
    std::string commit;
    /// Nothing when the commit has no such file.
    std::optional<Blob> blob;
};

/// Asks what lies at `url`. Blocks.
Entry look_up(const std::string& url);

/// Blocks until `destination` holds `blob`. The file appears only once it is whole and has the right hash; until then
/// it grows beside it, where a later call carries on. Processes that want the same file take turns.
void download(const std::string& url, const Blob& blob, const std::filesystem::path& destination);

}  // namespace orvex::ocr::detail::hub
