#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "orvex/ocr/detail/stored_tensor.hpp"

namespace orvex::ocr::detail {

using Attribute = std::variant<std::int64_t, double, std::string, Shape>;

/// Values are numbered. A node reads only values that are set before it, and sets one new value.
struct Node {
    std::string operation;
    /// Nothing for an optional input that is left out.
    std::vector<std::optional<std::size_t>> inputs;
    std::size_t output = 0;
    std::map<std::string, Attribute> attributes;
};

/// A network with one input, which is value 0, and one output.
struct Graph {
    std::size_t value_count = 0;
    std::map<std::size_t, StoredTensor> constants;
    /// In the order of evaluation.
    std::vector<Node> nodes;
    std::size_t output = 0;
    /// What the constants point into.
    std::shared_ptr<const void> storage;
};

/// Reads an ONNX model. Which operators exist is for the runtime to say. Throws ModelError.
Graph parse_onnx(std::string_view file);

}  // namespace orvex::ocr::detail
