#pragma once

#include <functional>

#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>

#include "orvex/ocr/detail/runtime.hpp"
#include "orvex/ocr/detail/single_threaded.hpp"
#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::neural {

using namespace detail;
using at::Tensor;

/// Copies, on the CPU.
Tensor to_tensor(const StoredTensor& stored);
Tensor to_tensor(const Array& array);
Array to_array(const Tensor& tensor);

/// Runs `work` without the bookkeeping for gradients, and turns libtorch's errors into ours.
template <typename Work>
auto infer(Work work) {
    try {
        const c10::InferenceMode inference;
        return work();
    } catch (const c10::Error& failure) {
        throw ModelError(failure.what_without_backtrace());
    } catch (const std::exception& failure) {
        throw ModelError(failure.what());
    }
}

/// As `infer`, for work of many small steps.
template <typename Work>
auto infer_on_this_thread(Work work) {
    at::get_num_threads();  // libtorch sets OpenMP up at a thread's first call, which would undo the limit.
    const SingleThreaded single_threaded;
    return infer(work);
}

/// An input that is left out is an undefined tensor. A kernel may overwrite an input that nobody else holds.
using Inputs = std::vector<Tensor>;
using Kernel = std::function<Tensor(Inputs&)>;

/// Throws ModelError for an operator, an attribute or a number of inputs that we don't handle.
Kernel compile(const Node& node);

std::unique_ptr<Network> make_network(const Graph& graph);
std::unique_ptr<EncoderDecoder> make_trocr(const TrOCRConfig& config, const Weights& weights,
                                           const Checkpoint& between_tensors);

}  // namespace orvex::ocr::neural
