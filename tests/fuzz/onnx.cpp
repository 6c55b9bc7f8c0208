/*
 * Parses a model, checks its constants' bounds before anything runs on them, then runs it on 1 x 3
 * x 4 x 4 = 48 values.
 */
#include "orvex/ocr/detail/runtime.hpp"
#include "orvex/ocr/errors.hpp"

#include "fuzz.hpp"
#include "tensors.hpp"

void fuzz(std::string_view input) {
    using namespace orvex::ocr;
    try {
        const auto graph = detail::parse_onnx(input);
        for (const auto& [value, tensor] : graph.constants) {
            check_bounds(tensor);
        }
        detail::runtime().load(graph)->run({{1, 3, 4, 4}, std::vector<float>(48, 0.5F)});
    } catch (const ModelError&) {
    }
}
