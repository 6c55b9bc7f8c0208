/*
 * Turns a node of a graph into a kernel, a function from input tensors to one output tensor.
 * `compile` finds the maker by the operator's name and hands it a `Definition`, through which the
 * maker reads the attributes and checks them while the network is loaded. What depends on the
 * tensors themselves is checked when the kernel runs, and several kernels work out the size of
 * their result before libtorch allocates it. Arithmetic is done in place where nobody else can see
 * the input.
 */
#include <algorithm>
#include <limits>

#include <ATen/ops/avg_pool2d.h>
#include <ATen/ops/cat.h>
#include <ATen/ops/convolution.h>
#include <ATen/ops/tensor.h>
#include <ATen/ops/upsample_nearest2d.h>

#include "orvex/ocr/neural/neural.hpp"

namespace orvex::ocr::neural {
namespace {

/// Bounds on what a few bytes of a graph can ask for. Real networks stay far below them.
constexpr std::int64_t MAX_WINDOW = 64;
// As floats, 268,435,456 elements take 1 GiB. The bound and the products compared with it are
// doubles, so that multiplying large sizes can't wrap around to a small number.
constexpr double MAX_ELEMENTS = 1 << 28;

/// A node while its kernel is made. An attribute that is never asked for is one that we don't handle.
class Definition {
public:
    // The node is held by reference and the attributes are copied, to be crossed off as they are
    // read. A kernel outlives this object, so it must capture the values that it needs and not the
    // definition.
    explicit Definition(const Node& node) : node_(node), unread_(node.attributes) {}

    void require(bool condition, const std::string& what) const {
        if (!condition) {
            throw ModelError(node_.operation + ": unsupported " + what);
        }
    }

    // Counts the inputs ahead of the first one that is left out. With two required and one
    // optional, {a, b, none} passes, but {a, none, b} counts as one and is refused.
    void expect_inputs(std::size_t required, std::size_t optional = 0) const {
        const auto& inputs = node_.inputs;
        const auto given =
            static_cast<std::size_t>(std::find(inputs.begin(), inputs.end(), std::nullopt) - inputs.begin());
        require(given >= required && inputs.size() <= required + optional, "inputs");
    }

    std::size_t input_count() const { return node_.inputs.size(); }

    /// Without a fallback the attribute is required.
    template <typename T>
    T get(const std::string& name, std::optional<T> fallback = std::nullopt) {
        // Taking the entry out marks the attribute as handled. An attribute of the wrong type
        // throws even if there is a fallback, which is for absent ones only.
        const auto entry = unread_.extract(name);
        require(entry ? std::holds_alternative<T>(entry.mapped()) : fallback.has_value(), "attribute " + name);
        return entry ? std::get<T>(entry.mapped()) : *fallback;
    }

    /// For an attribute of which we handle one value only.
    template <typename T>
    void expect(const std::string& name, const T& handled, const T& fallback) {
        require(get<T>(name, fallback) == handled, "attribute " + name);
    }

    /// One small positive number for each of the two axes of an image.
    Shape window(const std::string& name, const Shape& fallback = {1, 1}) {
        auto sides = get<Shape>(name, fallback);
        require(sides.size() == 2 && std::min(sides[0], sides[1]) >= 1 && std::max(sides[0], sides[1]) <= MAX_WINDOW,
                "attribute " + name);
        return sides;
    }

    /// libtorch pads both ends of an axis alike.
    Shape padding() {
        // With any other mode the pads would depend on the size of the image.
        expect<std::string>("auto_pad", "NOTSET", "NOTSET");
        const auto pads = get<Shape>("pads", Shape(4));
        // The order is top, left, bottom, right: {1, 2, 1, 2} becomes {1, 2}, while {0, 0, 1, 1}
        // is refused because its ends differ.
        require(pads.size() == 4 && pads[0] == pads[2] && pads[1] == pads[3] && std::min(pads[0], pads[1]) >= 0 &&
                    std::max(pads[0], pads[1]) <= MAX_WINDOW,
                "attribute pads");
        return {pads[0], pads[1]};
    }

    // For attributes that may have any value without changing the result. Without this call they
    // would fail in `expect_all_read`.
    void ignore(const std::string& name) { unread_.erase(name); }

    void expect_all_read() const {
        // The message is built even when the check passes, so the first entry may be named only if
        // there is one.
        require(unread_.empty(), unread_.empty() ? "" : "attribute " + unread_.begin()->first);
    }

private:
    const Node& node_;
    std::map<std::string, Attribute> unread_;
};

void check(bool condition, const char* fault) {
    if (!condition) {
        throw ModelError(fault);
    }
}

void check_size(double elements) {
    check(elements <= MAX_ELEMENTS, "a value of the graph is too large");
}

double count(const Tensor& tensor) {
    return static_cast<double>(tensor.numel());
}

/// `x`, or a copy when others can see its elements. Most of these networks' time goes into streaming through memory.
Tensor writable(Tensor& x) {
    // The in-place operations would otherwise have to fit fractions into an integer tensor.
    check(x.scalar_type() == at::kFloat, "arithmetic on integers is not supported");
    // Both counts matter. A reshaped or sliced tensor can be the only handle to its view and still
    // share storage with another value. In x * x the two inputs are one tensor with two holders,
    // so the first is copied and the second stays intact while it is read.
    return x.use_count() == 1 && x.storage().use_count() == 1 ? std::move(x) : x.clone();
}

Shape broadcast_shape(const Tensor& a, const Tensor& b) {
    Shape shape(std::max(a.dim(), b.dim()));
    double elements = 1;
    // Axes are lined up from the last one, and a missing axis counts as 1: [2, 3, 4, 5] with [3,
    // 1, 1] gives [2, 3, 4, 5]. Sizes that don't fit, such as 3 against 4, are not reported here
    // but by libtorch in the operation that follows.
    for (std::int64_t back = 1; back <= static_cast<std::int64_t>(shape.size()); ++back) {
        const auto side = [&](const Tensor& x) { return back <= x.dim() ? x.size(-back) : 1; };
        elements *= static_cast<double>(shape.end()[-back] = side(a) == 1 ? side(b) : side(a));
    }
    check_size(elements);
    return shape;
}

template <typename Update>
Kernel arithmetic(Definition& node, bool commutes, Update update) {
    node.expect_inputs(2);
    return [=](Inputs& in) {
        // The result is written into the first operand, so the larger one goes there if the order
        // doesn't matter. That often spares the copy below.
        if (commutes && in[0].numel() < in[1].numel()) {
            std::swap(in[0], in[1]);
        }
        if (const auto shape = broadcast_shape(in[0], in[1]); in[0].sizes() != shape) {
            // An expanded tensor repeats its elements without storing them again, so it can't be
            // written to. The clone gives each element its own place, and as its only holder is
            // `in[0]`, `writable` doesn't copy again. This happens in 1 - x, where the single
            // number must grow to the shape of x.
            in[0] = in[0].expand(shape).clone();
        }
        return update(writable(in[0]), in[1]);
    };
}

template <typename Update>
Kernel elementwise(Definition& node, Update update) {
    node.expect_inputs(1);
    return [=](Inputs& in) { return update(writable(in[0])); };
}

Kernel hard_sigmoid(Definition& node) {
    const auto alpha = node.get<double>("alpha", 0.2);
    const auto beta = node.get<double>("beta", 0.5);
    // With the fallbacks, an input of 1 gives 0.7, and 3 gives 1.1, which is cut to 1.
    return elementwise(node, [=](const Tensor& x) { return x.mul_(alpha).add_(beta).clamp_(0, 1); });
}

/// The bounds were attributes before they became inputs.
Kernel clip(Definition& node) {
    node.expect_inputs(1, 2);
    const auto least = node.get<double>("min", std::numeric_limits<float>::lowest());
    const auto most = node.get<double>("max", std::numeric_limits<float>::max());
    return [=](Inputs& in) {
        // Bounds that the node doesn't pass become undefined tensors. An input that is given wins
        // over the attribute.
        in.resize(3);
        return writable(in[0]).clamp_(in[1].defined() ? in[1].item() : least, in[2].defined() ? in[2].item() : most);
    };
}

Kernel convolution(Definition& node, bool transposed) {
    node.expect_inputs(2, 1);
    node.ignore("kernel_shape");  // The weights have it.
    const auto strides = node.window("strides");
    const auto dilations = node.window("dilations");
    const auto padding = node.padding();
    const auto groups = node.get<std::int64_t>("group", 1);
    node.require(groups >= 1 && groups <= std::numeric_limits<int>::max(), "attribute group");
    return [=](Inputs& in) {
        // A missing bias becomes an undefined tensor, which libtorch takes as no bias.
        in.resize(3);
        check(in[0].dim() == 4 && in[1].dim() == 4 && in[0].numel() > 0 && in[1].numel() > 0,
              "a convolution needs images");
        const auto area = static_cast<double>(strides[0] * strides[1]);
        // Height times width times the number of images, without the channels.
        const auto pixels = count(in[0]) / static_cast<double>(in[0].size(1));
        // Estimates the output from the strides. For an image of [1, 3, 640, 640], strides of 2
        // and 16 filters it is 409,600 / 4 * 16 = 1,638,400 elements. A transposed convolution
        // enlarges by the strides instead, and its weights have the output channels, divided by
        // the groups, on their second axis.
        check_size(transposed ? pixels * area * static_cast<double>(in[1].size(1) * groups)
                              : pixels / area * static_cast<double>(in[1].size(0)));
        return at::convolution(in[0], in[1], in[2], strides, padding, dilations, transposed, {0, 0}, groups);
    };
}

Kernel batch_normalization(Definition& node) {
    node.expect_inputs(5);
    node.ignore("momentum");  // For training.
    const auto epsilon = node.get<double>("epsilon", 1e-5);
    return [=](Inputs& in) {
        check(in[0].dim() == 4, "a batch normalization needs images");
        // The inputs after the image are scale, bias, mean and variance. Folding them into one
        // factor and one shift for each channel leaves two passes over the image. With scale 2,
        // bias 1, mean 3 and variance 4 the factor is about 1 and the shift about -2, so 5 becomes
        // 3, just as (5 - 3) / 2 * 2 + 1 does.
        const auto scale = in[1].div(in[4].add(epsilon).sqrt());
        const auto shift = in[2].sub(in[3].mul(scale));
        // The view as [channels, 1, 1] lines the factors up with the second axis of the image
        // rather than with its last.
        return writable(in[0]).mul_(scale.view({-1, 1, 1})).add_(shift.view({-1, 1, 1}));
    };
}

Kernel average_pool(Definition& node) {
    node.expect_inputs(1);
    // The empty fallback has no two sides, so `window` refuses a node without this attribute.
    const auto kernel = node.window("kernel_shape", {});
    const auto strides = node.window("strides");
    const auto padding = node.padding();
    const bool counts_padding = node.get<std::int64_t>("count_include_pad", 0) != 0;
    node.expect<std::int64_t>("ceil_mode", 0, 0);
    return [=](Inputs& in) { return at::avg_pool2d(in[0], kernel, strides, padding, false, counts_padding); };
}

Kernel global_average_pool(Definition& node) {
    node.expect_inputs(1);
    return [](Inputs& in) {
        check(in[0].dim() == 4, "pooling needs images");
        // The two axes are kept with size 1, so the result still broadcasts against an image.
        return in[0].mean(at::IntArrayRef{2, 3}, true);
    };
}

Kernel resize(Definition& node) {
    node.expect_inputs(1, 2);
    // The scales are the third input and must be in the list. The second may be left out, since
    // the count above stops at the first gap, and it isn't read in any case.
    node.require(node.input_count() == 3, "inputs");
    node.expect<std::string>("mode", "nearest", "nearest");
    // The fallback is what an absent attribute means, not what is handled. A node that doesn't
    // name its mode therefore throws, as it does for `nearest_mode` below.
    node.expect<std::string>("coordinate_transformation_mode", "asymmetric", "half_pixel");
    node.expect<std::string>("nearest_mode", "floor", "round_prefer_floor");
    return [](Inputs& in) {
        const auto scales = in[2].defined() ? to_array(in[2]).values : std::vector<float>();
        check(in[0].dim() == 4 && in[0].numel() > 0 && scales.size() == 4 && scales[0] == 1 && scales[1] == 1 &&
                  scales[2] >= 1 && scales[3] >= 1,
              "Resize can only enlarge images");
        check_size(count(in[0]) * scales[2] * scales[3]);
        // Rounds down: a side of 5 at a scale of 1.5 becomes 7.
        const auto side = [&](int axis) {
            return static_cast<std::int64_t>(static_cast<double>(in[0].size(axis)) * scales[axis]);
        };
        return at::upsample_nearest2d(in[0], Shape{side(2), side(3)}, scales[2], scales[3]);
    };
}

Kernel matrix_product(Definition& node) {
    node.expect_inputs(2);
    return [](Inputs& in) {
        check(in[0].dim() >= 2 && in[1].dim() >= 2, "MatMul needs matrices");
        // Called for its size check alone. Cutting the two multiplied axes to 1 leaves the shape
        // of the product: [2, 3, 4] and [4, 5] become [2, 3, 1] and [1, 5], which broadcast to [2,
        // 3, 5].
        broadcast_shape(in[0].narrow(-1, 0, 1), in[1].narrow(-2, 0, 1));
        return in[0].matmul(in[1]);
    };
}

Kernel reduce_mean(Definition& node) {
    node.expect_inputs(1);
    // An empty list means the mean over all axes.
    const auto axes = node.get<Shape>("axes", Shape());
    const bool keeps_axes = node.get<std::int64_t>("keepdims", 1) != 0;
    return [=](Inputs& in) { return in[0].mean(axes, keeps_axes); };
}

/// Over the axis and all those after it.
Kernel softmax(Definition& node) {
    node.expect_inputs(1);
    const auto axis = node.get<std::int64_t>("axis", 1);
    // With axis 1, [2, 3, 4] is flattened to [2, 12], so the twelve numbers of a row add up to 1
    // together, and then gets its shape back.
    return [=](Inputs& in) { return in[0].flatten(axis).softmax(-1).view(in[0].sizes()); };
}

Kernel cast(Definition& node) {
    static const std::map<std::int64_t, at::ScalarType> TYPES{{1, at::kFloat}, {6, at::kInt}, {7, at::kLong}};
    node.expect_inputs(1);
    // There is no fallback for `to`, so a node without it throws, as does a type that isn't in the
    // table.
    const auto type = TYPES.find(node.get<std::int64_t>("to"));
    node.require(type != TYPES.end(), "attribute to");
    return [to = type->second](Inputs& in) { return in[0].to(to); };
}

Kernel concat(Definition& node) {
    // Requiring as many inputs as are listed means that none may be left out. The minimum of 1
    // refuses an empty list.
    node.expect_inputs(std::max<std::size_t>(node.input_count(), 1));
    const auto axis = node.get<std::int64_t>("axis");
    return [=](Inputs& in) {
        double elements = 0;
        for (const auto& input : in) {
            // The sum is checked as it grows, before `cat` allocates the result.
            check_size(elements += count(input));
        }
        return at::cat(in, axis);
    };
}

Kernel shape(Definition& node) {
    node.expect_inputs(1);
    return [](Inputs& in) { return at::tensor(in[0].sizes()); };
}

/// A size of zero stands for the size that the axis has.
Kernel reshape(Definition& node) {
    node.expect_inputs(2);
    return [](Inputs& in) {
        Shape sizes;
        for (std::int64_t axis = 0; axis < in[1].size(0); ++axis) {
            // A -1 passes the size check and is left for libtorch to work out: [2, 12] with the
            // sizes {0, 3, -1} becomes [2, 3, 4].
            const auto size = in[1][axis].item<std::int64_t>();
            check_size(static_cast<double>(size));
            sizes.push_back(size == 0 ? in[0].size(axis) : size);
        }
        // May return a view of the input's storage, which is why `writable` looks at the storage
        // too.
        return in[0].reshape(sizes);
    };
}

Kernel slice(Definition& node) {
    node.expect_inputs(1);
    const auto axes = node.get<Shape>("axes");
    const auto starts = node.get<Shape>("starts");
    const auto ends = node.get<Shape>("ends");
    node.require(starts.size() == axes.size() && ends.size() == axes.size(), "attribute axes");
    return [=](Inputs& in) {
        for (std::size_t i = 0; i < axes.size(); ++i) {
            // Each cut applies to the result of the one before, and all are views. libtorch limits
            // an end beyond the axis to its size, so a huge end means up to the last element.
            in[0] = in[0].slice(axes[i], starts[i], ends[i]);
        }
        return in[0];
    };
}

Kernel squeeze(Definition& node) {
    node.expect_inputs(1);
    const auto axes = node.get<Shape>("axes");
    node.require(axes.size() == 1, "attribute axes");
    // An axis whose size isn't 1 is left as it is by libtorch.
    return [axis = axes[0]](Inputs& in) { return in[0].squeeze(axis); };
}

Kernel transpose(Definition& node) {
    node.expect_inputs(1);
    return [order = node.get<Shape>("perm")](Inputs& in) { return in[0].permute(order); };
}

// clang-format off
const std::map<std::string, Kernel (*)(Definition&)> OPERATORS{
    {"Add", [](Definition& node) { return arithmetic(node, true, [](auto a, auto& b) { return a.add_(b); }); }},
    {"Mul", [](Definition& node) { return arithmetic(node, true, [](auto a, auto& b) { return a.mul_(b); }); }},
    {"Sub", [](Definition& node) { return arithmetic(node, false, [](auto a, auto& b) { return a.sub_(b); }); }},
    {"Div", [](Definition& node) { return arithmetic(node, false, [](auto a, auto& b) { return a.div_(b); }); }},
    {"Pow", [](Definition& node) { return arithmetic(node, false, [](auto a, auto& b) { return a.pow_(b); }); }},
    {"Relu", [](Definition& node) { return elementwise(node, [](auto x) { return x.relu_(); }); }},
    {"Sigmoid", [](Definition& node) { return elementwise(node, [](auto x) { return x.sigmoid_(); }); }},
    {"Sqrt", [](Definition& node) { return elementwise(node, [](auto x) { return x.sqrt_(); }); }},
    {"Conv", [](Definition& node) { return convolution(node, false); }},
    {"ConvTranspose", [](Definition& node) { return convolution(node, true); }},
    {"AveragePool", average_pool},
    {"BatchNormalization", batch_normalization},
    {"Cast", cast},
    {"Clip", clip},
    {"Concat", concat},
    {"GlobalAveragePool", global_average_pool},
    {"HardSigmoid", hard_sigmoid},
    {"MatMul", matrix_product},
    {"ReduceMean", reduce_mean},
    {"Reshape", reshape},
    {"Resize", resize},
    {"Shape", shape},
    {"Slice", slice},
    {"Softmax", softmax},
    {"Squeeze", squeeze},
    {"Transpose", transpose},
};
// clang-format on

}  // namespace

Kernel compile(const Node& node) {
    const auto make = OPERATORS.find(node.operation);
    if (make == OPERATORS.end()) {
        throw ModelError("unsupported operator " + node.operation);
    }
    Definition definition(node);
    auto kernel = make->second(definition);
    // Must come after the maker, which crosses off what it reads. An attribute left over could
    // change the result, so it is an error and not skipped.
    definition.expect_all_read();
    return kernel;
}

}  // namespace orvex::ocr::neural
