#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {

/// The files of one model. They come from ORVEX_OCR_MODELS_FOLDER when that is set, and otherwise from the Hugging Face
/// cache, into which those that are missing are fetched. What the cache holds is used without asking the hub, and all
/// files are of one commit. Fetching blocks, shows its progress, resumes and checks the hash.
class ModelFiles {
public:
    /// `subfolder` is the model's place inside ORVEX_OCR_MODELS_FOLDER.
    ModelFiles(std::string repository, std::string subfolder);

    /// The first of the alternatives that is at hand or, failing that, that the hub has. Throws a ModelError that says
    /// what to put where.
    std::filesystem::path get(const std::vector<std::string>& alternatives);

    /// As `get`, with nothing for a file that the model does without.
    std::optional<std::filesystem::path> find(const std::vector<std::string>& alternatives);

private:
    std::optional<std::filesystem::path> at_hand(const std::string& name) const;
    std::optional<std::filesystem::path> fetch(const std::string& name);
    void pin(const std::string& commit);
    ModelError unavailable(const std::vector<std::string>& alternatives) const;

    std::string repository_;
    std::string subfolder_;
    std::filesystem::path models_folder_;
    std::filesystem::path cache_;
    /// Empty until the cache or the hub has named one.
    std::string commit_;
};

/// Runs `load`, and names `file` in any failure.
template <typename Load>
auto loading(const std::filesystem::path& file, Load load) {
    try {
        return load();
    } catch (const std::exception&) {
        std::throw_with_nested(ModelError("cannot load " + file.string()));
    }
}

}  // namespace orvex::ocr::detail
