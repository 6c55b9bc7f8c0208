#include "orvex/dataset/detail/folders.hpp"

#include <fmt/core.h>

#include "orvex/data/config.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/io/operations.hpp"
#include "orvex/io/paths.hpp"

namespace orvex::setup::detail {
namespace {

std::string_view plain(std::string_view what, std::string_view name) {
    if (!paths::is_plain_component(name)) {
        throw DatasetError(fmt::format("the {} \"{}\" can't be a folder's name", what, name));
    }
    return name;
}

}  // namespace

bool is_own_name(std::string_view name) {
    return name == MANIFEST || name == OLD_MANIFEST || name == CONFIGURATION || name == PARTIAL_FOLDER ||
           name == UNSYNCED || files::is_draft_name(name);
}

std::filesystem::path dataset_folder(const Json& args, std::string_view format) {
    return config::get_system_folder_path() / plain("field", json::text_at(args, "field_path_name")) /
           plain("subfield", json::text_at(args, "subfield_path_name")) / "datasets" /
           plain("dataset name", json::text_at(args, "dataset")) / "formats" / plain("label format", format);
}

std::filesystem::path pulled_folder(const Json& args) {
    return dataset_folder(args, config::dataset_format_path_name);
}

void rethrow_naming_full_disk(const std::filesystem::path& folder) {
    if (is_out_of_space(std::current_exception())) {
        std::throw_with_nested(NoSpaceError("there is no space left for the dataset in " + folder.string()));
    }
    throw;
}

bool remove_if_present(const std::filesystem::path& file) {
    const bool present = io_info::file_exists(file);
    if (present) {
        operations::remove_file(file);
    }
    return present;
}

}  // namespace orvex::setup::detail
