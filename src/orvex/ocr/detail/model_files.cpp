/*
 * Finds a model's files on disk and fetches missing ones into the hub's cache. `get` and `find`
 * look for every name locally before they turn to the hub. The commit is settled once, by
 * `refs/main` or by the first answer of the hub that names one, and the snapshot, the records of
 * absence and the download addresses follow from it. A fetched file lies in `blobs` under its
 * hash, and the snapshot links to it.
 */
#include "orvex/ocr/detail/model_files.hpp"

#include <fmt/format.h>

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/ocr/detail/hub.hpp"

namespace orvex::ocr::detail {

namespace fs = std::filesystem;

ModelFiles::ModelFiles(std::string repository, std::string subfolder)
    : repository_(std::move(repository)),
      subfolder_(std::move(subfolder)),
      models_folder_(settings::get("OCR_MODELS_FOLDER")) {
    // With a folder of models, `cache_` and `commit_` stay empty; `find` returns before the code
    // that fetches.
    if (!models_folder_.empty()) {
        return;
    }
    cache_ = hub::cache_folder(repository_);
    const auto reference = fs::exists(cache_ / "refs/main") ? files::read(cache_ / "refs/main") : "";
    // The text becomes part of paths, so anything but a hash counts as no commit, just as a
    // missing file does.
    if (hub::is_hash(text::trim(reference))) {
        commit_ = text::trim(reference);
    }
}

fs::path ModelFiles::get(const std::vector<std::string>& alternatives) {
    if (const auto file = find(alternatives)) {
        return *file;
    }
    throw unavailable(alternatives);
}

std::optional<fs::path> ModelFiles::find(const std::vector<std::string>& alternatives) {
    // If only the second name is on disk, it wins without a request, even where the hub has the
    // first.
    for (const auto& name : alternatives) {
        if (auto file = at_hand(name)) {
            return file;
        }
    }
    if (!models_folder_.empty() || hub::is_offline()) {
        return std::nullopt;
    }
    try {
        for (const auto& name : alternatives) {
            if (auto file = fetch(name)) {
                return file;
            }
        }
    } catch (const std::exception&) {
        // Nothing is returned only when no alternative exists; a failure to find out must not look
        // the same.
        std::throw_with_nested(unavailable(alternatives));
    }
    return std::nullopt;
}

std::optional<fs::path> ModelFiles::at_hand(const std::string& name) const {
    const auto file = (models_folder_.empty() ? cache_ / "snapshots" / commit_ : models_folder_ / subfolder_) / name;
    // `exists` follows links, so one whose blob is gone counts as missing and is fetched again.
    return fs::exists(file) ? std::optional(file) : std::nullopt;
}

std::optional<fs::path> ModelFiles::fetch(const std::string& name) {
    // Worked out at each use, because `pin` may set `commit_` in between.
    const auto absence = [&] { return cache_ / ".no_exist" / commit_ / name; };
    if (fs::exists(absence())) {
        return std::nullopt;
    }
    const auto entry = hub::look_up(hub::address(repository_, commit_.empty() ? "main" : commit_, name));
    if (commit_.empty() && !entry.commit.empty()) {
        // Comes before the download, so that this file and all later ones are taken from the same
        // commit.
        pin(entry.commit);
    }
    if (!entry.blob) {
        // An absence holds for one commit only, so without a commit there is nothing to record.
        if (!commit_.empty()) {
            fs::create_directories(absence().parent_path());
            files::write(absence(), "");
        }
        return std::nullopt;
    }
    hub::download(hub::address(repository_, commit_, name), *entry.blob, cache_ / "blobs" / entry.blob->hash);

    // Renaming gets past a link that dangles, and past a process that is making the same one.
    const auto snapshot = cache_ / "snapshots" / commit_;
    fs::create_directories(snapshot);
    const files::TemporaryFolder beside(snapshot.parent_path());
    fs::create_symlink("../../blobs/" + entry.blob->hash, beside.path() / name);
    fs::rename(beside.path() / name, snapshot / name);
    return snapshot / name;
}

void ModelFiles::pin(const std::string& commit) {
    fs::create_directories(cache_ / "refs");
    // A later `ModelFiles` for this repository reads the commit back from here.
    files::replace(cache_ / "refs/main", commit);
    commit_ = commit;
}

ModelError ModelFiles::unavailable(const std::vector<std::string>& alternatives) const {
    const auto folder = (models_folder_.empty() ? "$ORVEX_OCR_MODELS_FOLDER" : models_folder_) / subfolder_;
    // Offline, a model that was never fetched is missing from the cache alone, which the user may not expect.
    const auto* offline = models_folder_.empty() && hub::is_offline()
                              ? ": offline mode is on (HF_HUB_OFFLINE), and the cache lacks it"
                              : "";
    return ModelError(
        fmt::format("cannot get {} of the model {}{} (to work without the hub, put the files of "
                    "https://huggingface.co/{} into {})",
                    fmt::join(alternatives, " or "), repository_, offline, repository_, folder.string()));
}

}  // namespace orvex::ocr::detail
