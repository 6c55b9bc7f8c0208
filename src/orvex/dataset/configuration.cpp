#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/errors.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/yaml.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;
using namespace detail;

/// Adds the entries that both forms have. A link in the file's place goes as a link.
void save_configuration(yaml::Mapping entries, const files::Folder& folder) {
    entries.insert(entries.end(), {{"train", "train/images"}, {"val", "valid/images"}, {"test", "test/images"}});
    const auto path = folder.path() / CONFIGURATION;
    try {
        if (folder.type(CONFIGURATION) != fs::file_type::not_found) {
            folder.remove_file(CONFIGURATION);
        }
        folder.replace(CONFIGURATION, yaml::dump(entries));
    } catch (const std::exception&) {
        std::throw_with_nested(YAMLFileCreationError("couldn't save yaml data to " + path.string()));
    }
}

yaml::Value field(const Json& record, std::string_view key) {
    return yaml::from_json(json::at(record, key));
}

yaml::FlowList flow_list(const std::vector<int>& numbers) {
    return {yaml::List(numbers.begin(), numbers.end())};
}

}  // namespace

void create_configuration_file(const Json& manifest, const std::string& dataset_name,
                               const fs::path& target_dataset_path) {
    detail::create_configuration_file(manifest, dataset_name, files::Folder(target_dataset_path));
}

void detail::create_configuration_file(const Json& manifest, const std::string& dataset_name,
                                       const files::Folder& folder) {
    yaml::List classes;
    for (const auto& record : trained_classes(manifest)) {
        classes.emplace_back(yaml::Mapping{{"name", field(record, "name")}, {"color", field(record, "color")}});
    }
    save_configuration({{"name", dataset_name}, {"nc", std::ssize(classes)}, {"classes", classes}}, folder);
}

void create_yolov8_configuration_file(const Json& manifest, const fs::path& target_dataset_path,
                                      const std::vector<int>& kpt_shape, const std::vector<int>& flip_idx) {
    yaml::Mapping names;
    for (const auto& record : trained_classes(manifest)) {
        names.emplace_back(std::ssize(names), field(record, "name"));
    }
    save_configuration({{"path", fs::canonical(target_dataset_path).string()},
                        {"names", names},
                        {"kpt_shape", flow_list(kpt_shape)},
                        {"flip_idx", flow_list(flip_idx)}},
                       files::Folder(target_dataset_path));
}

}  // namespace orvex::setup
