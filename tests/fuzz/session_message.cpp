/*
 * Treats the input as a session message, builds the answers it would get and serialises them, so
 * that whatever a message brings in can also be sent back.
 */
#include "orvex/agent/detail/training_session.hpp"
#include "orvex/agent/messages.hpp"

#include "fuzz.hpp"

namespace {

using namespace orvex;
using namespace orvex::machines;

/// Reads all that a message can ask for, and returns answers that echo every part of it.
Json answers_to(const Json& message) {
    auto answers = Json::array();
    try {
        if (const auto command = read_command(message)) {
            const Address address{command->subfield, command->namespace_, nullptr, command->channel_name};
            // Added before the plan is read, so a command with a malformed plan gives two answers:
            // this response and an error.
            answers.push_back(envelopes::response(address, command->command, command->args));

            const auto plan = machines::detail::read_training_plan(json::at(command->args, "args"));
            // The negated comparison also catches NaN, which a plain "less than 0" would let
            // through.
            if (!(plan.update_interval.count() >= 0) || plan.parallel_files_count < 0) {
                throw Error("a number left its range");
            }
            answers.push_back(envelopes::status(address, plan.request.kwargs));
        }
    } catch (const KeyError& malformed) {
        answers.push_back(envelopes::error(malformed.what()));
    } catch (const JsonError& malformed) {
        answers.push_back(envelopes::error(malformed.what()));
    }
    return answers;
}

}  // namespace

void fuzz(std::string_view input) {
    if (const auto message = json::try_parse(input)) {
        for (const auto& answer : answers_to(*message)) {
            json::dump(answer);
        }
    }
    // Here the raw input is the error's text, so even bytes that are no JSON must be serialisable.
    json::dump(envelopes::error(input));
}
