/*
 * Reads an ONNX model into a `Graph` in which numbers stand for the names of values. `parse_onnx`
 * checks the model's form and operator set, then numbers the input, the initializers and the node
 * outputs in that order through one `Numbering`. Because a name must be defined before it is
 * found, nodes out of order are refused. The parsed model is kept alive by the graph, since the
 * constants point into it.
 */
#include "orvex/ocr/detail/graph.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <onnx/onnx_pb.h>

#include "orvex/ocr/errors.hpp"

namespace orvex::ocr::detail {
namespace {

/// The operator sets in which our operators mean what the runtime takes them to mean.
constexpr int OLDEST_OPSET = 7;
constexpr int NEWEST_OPSET = 12;

void check_opset(const onnx::ModelProto& model) {
    const auto& sets = model.opset_import();
    const auto standard = std::ranges::find_if(sets, [](const auto& set) { return set.domain().empty(); });
    // A model that does not import the standard set counts as version 0, which the range check
    // refuses.
    const auto version = standard == sets.end() ? 0 : standard->version();
    if (version < OLDEST_OPSET || version > NEWEST_OPSET) {
        throw ModelError(fmt::format("unsupported ONNX operator set {}", version));
    }
}

template <typename Number>
StoredTensor tensor_of(const onnx::TensorProto& tensor, ElementType type,
                       const google::protobuf::RepeatedField<Number>& listed) {
    // ONNX keeps elements either as raw bytes or in a typed list, and a list that is not empty
    // wins. Either way this is a view into the message: three listed int64 values give 24 bytes.
    std::string_view bytes = tensor.raw_data();
    if (!listed.empty()) {
        bytes = {reinterpret_cast<const char*>(listed.data()), listed.size() * sizeof(Number)};
    }
    return dense_tensor(type, {tensor.dims().begin(), tensor.dims().end()}, bytes);
}

StoredTensor tensor_of(const onnx::TensorProto& tensor) {
    // Each case pairs a type with a list whose entries have the same width. ONNX also keeps
    // narrower types, such as FLOAT16, in `int32_data`, one to an entry, so those would need
    // converting and not just another case.
    switch (tensor.data_type()) {
        case onnx::TensorProto::FLOAT:
            return tensor_of(tensor, ElementType::float32, tensor.float_data());
        case onnx::TensorProto::INT32:
            return tensor_of(tensor, ElementType::int32, tensor.int32_data());
        case onnx::TensorProto::INT64:
            return tensor_of(tensor, ElementType::int64, tensor.int64_data());
        default:
            throw ModelError(fmt::format("unsupported ONNX element type {}", tensor.data_type()));
    }
}

Attribute attribute_of(const onnx::NodeProto& node, const onnx::AttributeProto& attribute) {
    switch (attribute.type()) {
        case onnx::AttributeProto::INT:
            return attribute.i();
        case onnx::AttributeProto::FLOAT:
            return double{attribute.f()};
        case onnx::AttributeProto::STRING:
            return attribute.s();
        case onnx::AttributeProto::INTS:
            return Shape(attribute.ints().begin(), attribute.ints().end());
        default:
            throw ModelError(fmt::format("{}: unsupported attribute {}", node.op_type(), attribute.name()));
    }
}

/// Gives each name of a value its number.
class Numbering {
public:
    std::size_t define(const std::string& name) {
        // The size is taken before the insertion, so numbers run from 0 without gaps, and `size`
        // is one more than the last.
        const auto [entry, is_new] = numbers_.emplace(name, numbers_.size());
        if (!is_new) {
            throw ModelError(fmt::format("the value \"{}\" is set twice", name));
        }
        return entry->second;
    }

    std::size_t find(const std::string& name) const {
        const auto entry = numbers_.find(name);
        if (entry == numbers_.end()) {
            throw ModelError(fmt::format("the value \"{}\" is used before it is set", name));
        }
        return entry->second;
    }

    std::size_t size() const { return numbers_.size(); }

private:
    std::map<std::string, std::size_t> numbers_;
};

void add_node(const onnx::NodeProto& source, Numbering& values, Graph& graph) {
    // A `Node` has room for one output, and an operator of another domain could share its name
    // with a standard one.
    if (!source.domain().empty() || source.output_size() != 1) {
        throw ModelError("unsupported operator " + source.op_type());
    }
    // Its tensor is stored like an initializer, and no node is left to evaluate. A Constant in
    // another form goes on as an ordinary node.
    if (source.op_type() == "Constant" && source.attribute_size() == 1 && source.attribute(0).name() == "value") {
        graph.constants[values.define(source.output(0))] = tensor_of(source.attribute(0).t());
        return;
    }
    auto& node = graph.nodes.emplace_back(Node{.operation = source.op_type()});
    for (const auto& name : source.input()) {
        // An omitted input keeps its place, so that later ones do not shift: a first and a third
        // input give three entries with nothing in the middle.
        node.inputs.push_back(name.empty() ? std::nullopt : std::optional(values.find(name)));
    }
    // Defined after the inputs are looked up, so a node that reads its own output is refused.
    node.output = values.define(source.output(0));
    for (const auto& attribute : source.attribute()) {
        node.attributes[attribute.name()] = attribute_of(source, attribute);
    }
}

}  // namespace

Graph parse_onnx(std::string_view file) {
    const auto model = std::make_shared<onnx::ModelProto>();
    // The parser takes the size as an int, so a larger file has to be refused before the cast.
    if (file.size() > std::numeric_limits<int>::max() ||
        !model->ParseFromArray(file.data(), static_cast<int>(file.size())) || !model->has_graph()) {
        throw ModelError("it is not an ONNX model, or is cut short");
    }
    check_opset(*model);
    const auto& source = model->graph();
    // This also refuses a model that lists its initializers among its inputs beside the real one.
    if (source.input_size() != 1 || source.output_size() != 1) {
        throw ModelError("the graph must have one input and one output");
    }

    Graph graph{.storage = model};
    Numbering values;
    // Comes first, to make the input value 0. With two initializers, they become 1 and 2, and the
    // first node's output 3.
    values.define(source.input(0).name());
    for (const auto& tensor : source.initializer()) {
        graph.constants[values.define(tensor.name())] = tensor_of(tensor);
    }
    for (const auto& node : source.node()) {
        add_node(node, values, graph);
    }
    graph.output = values.find(source.output(0).name());
    graph.value_count = values.size();
    return graph;
}

}  // namespace orvex::ocr::detail
