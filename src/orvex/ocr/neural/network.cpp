/*
 * Runs a graph as a list of compiled steps over a table of numbered values. The constructor
 * compiles the nodes in the order given, which must already put a value's producer before its
 * users, and counts the uses of each value. A run works on its own copies of the table and the
 * counts, so it leaves the network unchanged.
 */
#include "orvex/ocr/neural/neural.hpp"

namespace orvex::ocr::neural {
namespace {

class GraphNetwork final : public Network {
public:
    explicit GraphNetwork(const Graph& graph)
        : constants_(graph.value_count), uses_(graph.value_count), output_(graph.output) {
        for (const auto& [value, stored] : graph.constants) {
            constants_[value] = to_tensor(stored);
        }
        for (const auto& node : graph.nodes) {
            steps_.push_back({compile(node), node.inputs, node.output});
            for (const auto input : node.inputs) {
                if (input) {
                    ++uses_[*input];
                }
            }
        }
        // The caller's use of the output is one that no step makes, so the count stays above zero
        // and the value is still there at the end.
        ++uses_[output_];
    }

    Array run(const Array& input, const Checkpoint& between_steps) const override {
        return infer_on_this_thread([&] { return to_array(evaluate(to_tensor(input), between_steps)); });
    }

private:
    struct Step {
        Kernel kernel;
        std::vector<std::optional<std::size_t>> inputs;
        std::size_t output;
    };

    /// A value is handed over at its last use, so that it is freed early and its kernel can work in place.
    Tensor evaluate(Tensor input, const Checkpoint& between_steps) const {
        // This copies handles, not elements. The network keeps its own handle to a constant, so a
        // kernel sees a second holder and copies before it writes.
        auto values = constants_;
        auto uses_left = uses_;
        const auto take = [&](std::size_t value) {
            return --uses_left[value] == 0 ? std::exchange(values[value], {}) : values[value];
        };

        // Value 0 is the graph's input.
        values[0] = std::move(input);
        for (const auto& step : steps_) {
            if (between_steps) {
                between_steps();
            }
            Inputs inputs;
            for (const auto value : step.inputs) {
                inputs.push_back(value ? take(*value) : Tensor());
            }
            values[step.output] = step.kernel(inputs);
        }
        return values[output_];
    }

    std::vector<Tensor> constants_;
    std::vector<int> uses_;
    std::vector<Step> steps_;
    std::size_t output_;
};

}  // namespace

std::unique_ptr<Network> make_network(const Graph& graph) {
    return std::make_unique<GraphNetwork>(graph);
}

}  // namespace orvex::ocr::neural
