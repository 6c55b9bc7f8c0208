/*
 * Checks a tensor's shape, strides and offset against the bytes that should hold it, and returns a
 * view of just those bytes. Dense tensors get their strides computed and then pass through the
 * same checks as strided ones.
 */
#include "orvex/ocr/detail/stored_tensor.hpp"

#include <algorithm>

#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {
namespace {

constexpr std::size_t MAX_RANK = 8;

/// Beyond any real tensor, and small enough that sums and sizes in bytes can't overflow.
constexpr std::int64_t MAX_ELEMENTS = std::int64_t{1} << 40;

// Dividing first keeps the multiplication itself from overflowing. Negative factors are refused,
// and so are negative strides and offsets.
std::int64_t product(std::int64_t a, std::int64_t b) {
    if (a < 0 || b < 0 || std::max(a, b) > MAX_ELEMENTS || (b != 0 && a > MAX_ELEMENTS / b)) {
        throw ModelError("a tensor has an impossible shape");
    }
    return a * b;
}

}  // namespace

StoredTensor dense_tensor(ElementType type, Shape shape, std::string_view bytes) {
    Shape strides(shape.size(), 1);
    for (auto axis = shape.size(); axis > 1; --axis) {
        // Filled from the last axis back: shape {2, 3, 4} gives strides {12, 4, 1}.
        strides[axis - 2] = product(strides[axis - 1], shape[axis - 1]);
    }
    auto tensor = strided_tensor(type, std::move(shape), std::move(strides), bytes, 0);
    if (tensor.bytes.size() != bytes.size()) {
        throw ModelError("a tensor has more data than its shape holds");
    }
    return tensor;
}

StoredTensor strided_tensor(ElementType type, Shape shape, Shape strides, std::string_view storage,
                            std::int64_t offset) {
    if (shape.size() > MAX_RANK || strides.size() != shape.size()) {
        throw ModelError("a tensor has an impossible shape");
    }
    std::int64_t count = 1;
    // One more than the index of the last element: shape {2, 3} with strides {3, 1} reaches 1 + 3
    // + 2 = 6. An empty tensor needs no bytes at all.
    std::int64_t reach = 1;
    for (std::size_t axis = 0; axis < shape.size(); ++axis) {
        count = product(count, shape[axis]);
        reach += product(std::max<std::int64_t>(shape[axis] - 1, 0), strides[axis]);
    }
    const auto start = static_cast<std::size_t>(product(offset, size_of(type)));
    const auto length = static_cast<std::size_t>(count == 0 ? 0 : product(reach, size_of(type)));
    // Elements that overlap would let a few bytes ask for any amount of memory.
    if (count > reach || start + length > storage.size()) {
        throw ModelError("a tensor has less data than its shape needs");
    }
    return {type, std::move(shape), std::move(strides), storage.substr(start, length)};
}

}  // namespace orvex::ocr::detail
