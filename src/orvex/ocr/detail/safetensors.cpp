/*
 * Reads a safetensors file from memory into named tensors. `parse_safetensors` takes the size of
 * the header and then its JSON off the front, and what remains is the data. `read_entry` cuts each
 * tensor out of that by its offsets.
 */
#include "orvex/base/json.hpp"
#include "orvex/ocr/detail/byte_reader.hpp"
#include "orvex/ocr/detail/stored_tensor.hpp"

namespace orvex::ocr::detail {
namespace {

/// The format's own limit.
constexpr std::uint64_t MAX_HEADER_SIZE = 100'000'000;

ElementType element_type(const std::string& name) {
    static const std::map<std::string, ElementType> TYPES{{"F32", ElementType::float32},
                                                          {"F16", ElementType::float16},
                                                          {"BF16", ElementType::bfloat16},
                                                          {"I32", ElementType::int32},
                                                          {"I64", ElementType::int64}};
    const auto found = TYPES.find(name);
    if (found == TYPES.end()) {
        throw ModelError("unsupported element type " + name);
    }
    return found->second;
}

Shape integers_at(const Json& entry, std::string_view key) {
    Shape integers;
    for (const auto& item : json::list_at(entry, key)) {
        // Shapes and offsets both pass through here, so later code can count on their not being
        // negative.
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0) {
            throw ModelError(json::dump(item) + " is no size");
        }
        integers.push_back(item.get<std::int64_t>());
    }
    return integers;
}

StoredTensor read_entry(const Json& entry, std::string_view data) {
    const auto offsets = integers_at(entry, "data_offsets");
    // Offsets count from the start of the data, not of the file: 8 and 24 mean 16 bytes after the
    // first 8. Equal offsets are allowed and give no bytes.
    if (offsets.size() != 2 || offsets[0] > offsets[1]) {
        throw ModelError("its offsets are no range");
    }
    return dense_tensor(element_type(json::text_at(entry, "dtype")), integers_at(entry, "shape"),
                        ByteReader(data, offsets[0]).take(offsets[1] - offsets[0]));
}

}  // namespace

Weights parse_safetensors(std::string_view file) {
    ByteReader reader(file);
    const auto header_size = reader.take<std::uint64_t>();
    // The size is checked before that many bytes are taken. Too large a size and unreadable JSON
    // end in the same error.
    const auto header = header_size > MAX_HEADER_SIZE ? std::nullopt : json::try_parse(reader.take(header_size));
    if (!header || !header->is_object()) {
        throw ModelError("it is not a safetensors file");
    }
    Weights weights;
    for (const auto& item : header->items()) {
        try {
            // This key describes the file and has no tensor behind it.
            if (item.key() != "__metadata__") {
                weights.emplace(item.key(), read_entry(item.value(), reader.rest()));
            }
        } catch (const Error&) {
            // The outer error names the tensor, and the nested one keeps the reason.
            std::throw_with_nested(ModelError("bad tensor " + item.key()));
        }
    }
    return weights;
}

}  // namespace orvex::ocr::detail
