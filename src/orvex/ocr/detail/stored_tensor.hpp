#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::ocr::detail {

using Shape = std::vector<std::int64_t>;

enum class ElementType { float32, float16, bfloat16, int32, int64 };

constexpr std::int64_t size_of(ElementType type) {
    return type == ElementType::int64 ? 8 : type == ElementType::float32 || type == ElementType::int32 ? 4 : 2;
}

/// A tensor as it lies in a file. Every element is known to be inside `bytes`, which need not be aligned.
struct StoredTensor {
    ElementType type = ElementType::float32;
    Shape shape;
    /// In elements.
    Shape strides;
    std::string_view bytes;
};

/// Tensors by name. They point into the bytes that they were parsed from.
using Weights = std::map<std::string, StoredTensor>;

/// The tensor that fills `bytes` exactly, row by row. Throws ModelError.
StoredTensor dense_tensor(ElementType type, Shape shape, std::string_view bytes);

/// The tensor that begins `offset` elements into `storage`. Throws ModelError.
StoredTensor strided_tensor(ElementType type, Shape shape, Shape strides, std::string_view storage,
                            std::int64_t offset);

/// Reads a safetensors file. Throws ModelError.
Weights parse_safetensors(std::string_view file);

/// Reads a dictionary of tensors that PyTorch saved, as a zip archive or as the older stream. Its pickle is never run:
/// one that names anything but tensors and their storages is refused. Throws ModelError.
Weights parse_checkpoint(std::string_view file);

}  // namespace orvex::ocr::detail
