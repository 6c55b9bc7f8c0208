/*
 * Dumps whatever parses, and demands that parsing and dumping that text again changes nothing.
 */
#include "orvex/base/json.hpp"

#include "fuzz.hpp"

void fuzz(std::string_view input) {
    using namespace orvex;
    if (const auto value = json::try_parse(input)) {
        const auto text = json::dump(*value);
        if (json::dump(json::parse(text)) != text) {
            throw Error("the value changed on its way through " + text);
        }
    }
}
