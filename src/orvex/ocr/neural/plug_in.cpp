/*
 * Gives the rest of the library its libtorch backend through the `Runtime` interface, and converts
 * between the library's own arrays and libtorch's tensors. Both `load` methods build their network
 * inside `infer`, so a failure in libtorch reaches the caller as a ModelError.
 */
#include <ATen/Context.h>
#include <ATen/ops/empty.h>
#include <c10/util/Logging.h>

#include "orvex/ocr/neural/neural.hpp"

namespace orvex::ocr::neural {
namespace {

constexpr int FATAL_LOG_LEVEL = 3;

at::ScalarType scalar_type(ElementType type) {
    switch (type) {
        case ElementType::float16:
            return at::kHalf;
        case ElementType::bfloat16:
            return at::kBFloat16;
        case ElementType::int32:
            return at::kInt;
        case ElementType::int64:
            return at::kLong;
        // Types without a case of their own are taken as 32-bit floats.
        default:
            return at::kFloat;
    }
}

class TorchRuntime final : public Runtime {
public:
    std::unique_ptr<Network> load(const Graph& graph) const override {
        return infer([&] { return make_network(graph); });
    }

    std::unique_ptr<EncoderDecoder> load(const TrOCRConfig& config, const Weights& weights,
                                         const Checkpoint& between_tensors) const override {
        return infer([&] { return make_trocr(config, weights, between_tensors); });
    }

    // Each is false without the device, and also in a libtorch that was built without support for it.
    bool has_cuda() const override { return at::hasCUDA(); }
    bool has_mps() const override { return at::hasMPS(); }

    // Sets libtorch's process-wide threshold, so it affects all its users in the program.
    void log_only_critical() const override { FLAGS_minloglevel = FATAL_LOG_LEVEL; }
};

}  // namespace

Tensor to_tensor(const StoredTensor& stored) {
    const auto elements = static_cast<std::int64_t>(stored.bytes.size()) / size_of(stored.type);
    const auto storage = at::empty({elements}, scalar_type(stored.type));
    stored.bytes.copy(static_cast<char*>(storage.data_ptr()), stored.bytes.size());
    // The bytes may be laid out in another order than the shape suggests, as in a transposed
    // matrix with the strides {1, 2}. `contiguous` rearranges them where needed, so the result is
    // in plain row order.
    return storage.as_strided(stored.shape, stored.strides).contiguous();
}

Tensor to_tensor(const Array& array) {
    const auto tensor = at::empty({static_cast<std::int64_t>(array.values.size())}, at::kFloat);
    std::copy(array.values.begin(), array.values.end(), tensor.data_ptr<float>());
    // Throws if the number of values doesn't fit the shape.
    return tensor.view(array.shape);
}

Array to_array(const Tensor& tensor) {
    // The copy out below reads one block of floats in main memory, so device, type and layout are
    // all settled first.
    const auto dense = tensor.to(at::kCPU, at::kFloat).contiguous();
    const auto* const values = dense.data_ptr<float>();
    return {dense.sizes().vec(), {values, values + dense.numel()}};
}

}  // namespace orvex::ocr::neural

const orvex::ocr::detail::Runtime* orvex::ocr::detail::orvex_ocr_neural() {
    // Made at the first call and kept until the program ends. The caller gets a pointer that it
    // must not delete.
    static const neural::TorchRuntime runtime;
    return &runtime;
}
