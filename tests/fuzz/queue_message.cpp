/*
 * Reads the input as each kind of queue message, where only JSON and key errors count as refusals.
 * Reading the call's id has to cope with any input.
 */
#include "orvex/worker/messages.hpp"

#include "fuzz.hpp"

namespace {

using namespace orvex;

void tolerate_refusal(const auto& read) {
    try {
        read();
    } catch (const JsonError&) {
    } catch (const KeyError&) {
    }
}

}  // namespace

void fuzz(std::string_view input) {
    using namespace messages;
    read_call_id(input);
    tolerate_refusal([&] { read_result(input); });
    tolerate_refusal([&] { read_event(input); });
    tolerate_refusal([&] {
        const auto written = write(read_call(input));
        // Compares two written forms, as the input itself may be spelled differently.
        if (write(read_call(written)) != written) {
            throw Error("the call changed on its way through " + written);
        }
    });
}
