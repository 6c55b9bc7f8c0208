#pragma once

#include <stdexcept>

#include "orvex/ocr/detail/stored_tensor.hpp"

/// The runtime trusts that a tensor's last element is inside its bytes, and that those can be read.
inline void check_bounds(const orvex::ocr::detail::StoredTensor& tensor) {
    std::int64_t last = 0;
    for (std::size_t axis = 0; axis < tensor.shape.size(); ++axis) {
        if (tensor.shape[axis] == 0) {
            return;
        }
        last += (tensor.shape[axis] - 1) * tensor.strides.at(axis);
    }
    if ((last + 1) * size_of(tensor.type) > std::ssize(std::string(tensor.bytes))) {
        throw std::logic_error("a tensor reaches beyond its bytes");
    }
}
