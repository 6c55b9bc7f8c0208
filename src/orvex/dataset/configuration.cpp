#include "orvex/dataset/detail/folders.hpp"
#include "orvex/dataset/detail/manifest.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/io/operations.hpp"

namespace orvex::setup {
namespace {

namespace fs = std::filesystem;
using namespace detail;

/// Adds the entries that both forms have.
void save_configuration(yaml::Mapping entries, const fs::path& folder) {
    entries.insert(entries.end(), {{"train", "train/images"}, {"val", "valid/images"}, {"test", "test/images"}});
    remove_if_present(folder / CONFIGURATION);
    operations::save_data_to_yaml_file(folder / CONFIGURATION, entries);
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
    yaml::List classes;
    for (const auto& record : trained_classes(manifest)) {
        classes.emplace_back(yaml::Mapping{{"name", field(record, "name")}, {"color", field(record, "color")}});
    }
    save_configuration({{"name", dataset_name}, {"nc", std::ssize(classes)}, {"classes", classes}},
                       target_dataset_path);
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
                       target_dataset_path);
}

}  // namespace orvex::setup
