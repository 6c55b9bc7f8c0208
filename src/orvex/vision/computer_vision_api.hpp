#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "orvex/vision/errors.hpp"

namespace orvex {

/// Where one algorithm's code, versions, trainings and weights lie, and the datasets that it trains on:
///
///     <system folder>/computer-vision/<subfield>/algorithms/<name>/code
///                                                                 /versions/<version>/training/<dataset>
///                                               /datasets/<dataset>/formats/<label format>
///
/// It only builds paths and tests folders; nothing is created. A name, version, dataset or part of a tag that would
/// lead out of its folder is refused with the error that the operation gives for a missing one.
class ComputerVisionAPI {
public:
    /// Tests no folder. Throws AlgorithmVersionNotFound for a name or version that leads out.
    ComputerVisionAPI(std::string_view algorithm_name, std::string subfield_name,
                      const std::string& version = "default");
    virtual ~ComputerVisionAPI() = default;

    const std::string& field_name() const { return field_name_; }
    const std::string& subfield_name() const { return subfield_name_; }

    /// The name as given, in lower case and with "-" for each blank.
    const std::string& algorithm_name() const { return algorithm_name_; }

    const std::string& version() const { return version_; }
    const std::filesystem::path& version_path() const { return version_path_; }

    /// Throws AlgorithmVersionNotFound. A version that is merely not installed is selected all the same.
    void set_version(const std::string& version, bool check_existance = true);

    /// The weights with the tag `dataset[:experiment[:version]]`, whose folder must exist. Throws BadWeightsTagFormat
    /// and WeightsNotFound.
    std::filesystem::path get_weights_path(const std::string& weights) const;

    /// As `get_weights_path`, whether or not the folder exists: the place to put such weights.
    std::filesystem::path get_weights_destination(const std::string& weights) const;

    /// The dataset as it was pulled, or translated into `label_format`. Throws DatasetNotFound.
    std::filesystem::path get_dataset_path(const std::string& dataset) const;
    std::filesystem::path get_dataset_path(const std::string& dataset, const std::string& label_format) const;

    /// Need not exist. Throws DatasetNotFound for a name that leads out.
    std::filesystem::path get_training_path(const std::string& dataset) const;

    /// Shared by all versions. Need not exist.
    std::filesystem::path get_code_path() const;

private:
    std::filesystem::path subfield_folder() const;
    std::filesystem::path algorithm_folder() const;

    std::string field_name_ = "computer-vision";
    std::string subfield_name_;
    std::string algorithm_name_;
    std::string version_;
    std::filesystem::path version_path_;
};

}  // namespace orvex
