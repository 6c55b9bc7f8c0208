#pragma once

#include <optional>
#include <string>

#include "orvex/data/errors.hpp"

/// One local record for each installed algorithm. Every operation blocks for one transaction, and any thread may call.
namespace orvex::algorithms {

struct Algorithm {
    std::string name;
    std::string field_name;
    std::string subfield_name;
    /// The layout in which its datasets are prepared for training.
    std::string label_format;

    bool operator==(const Algorithm&) const = default;
};

std::optional<Algorithm> get(const std::string& name);

/// Adds the record, or replaces the one of that name.
void save(const std::string& name, const std::string& field_name, const std::string& subfield_name,
          const std::string& label_format);

/// Throws AlgorithmDoesNotExist.
void delete_(const std::string& name);

}  // namespace orvex::algorithms
