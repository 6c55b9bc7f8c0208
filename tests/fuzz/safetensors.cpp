/*
 * Checks the bounds of every tensor in input that parses; a ModelError is a refusal.
 */
#include "orvex/ocr/errors.hpp"

#include "fuzz.hpp"
#include "tensors.hpp"

void fuzz(std::string_view input) {
    try {
        for (const auto& [name, tensor] : orvex::ocr::detail::parse_safetensors(input)) {
            check_bounds(tensor);
        }
    } catch (const orvex::ocr::ModelError&) {
    }
}
