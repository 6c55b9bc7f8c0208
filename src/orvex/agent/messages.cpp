/*
 * Turns the platform's incoming JSON into a SessionCommand, and builds the JSON envelopes that go
 * back. A session envelope is made in layers: typed makes the data, from_session puts the subfield
 * and namespace beside it, and to_requester adds the channel. A notice stops before the channel
 * and is wrapped in content instead. Notifications take a shorter path of their own, without an
 * Address.
 */
#include "orvex/agent/messages.hpp"

#include <fmt/core.h>

#include "orvex/base/text.hpp"
#include "orvex/platform/constants.hpp"

namespace orvex::machines {

// The namespace is tested before anything else is read, so a message for another namespace may
// lack content or channel_name and still gives nothing rather than an error.
std::optional<SessionCommand> read_command(const Json& message) {
    const auto namespace_ = json::to_text(json::at(message, "namespace"));
    if (namespace_ != constants::INFERENCE_SESSION && namespace_ != constants::TRAINING_SESSION) {
        return std::nullopt;
    }
    const auto& content = json::at(message, "content");
    SessionCommand command{
        .namespace_ = namespace_,
        .channel_name = json::text_at(message, "channel_name"),
        .command = json::to_text(json::at(content, "command")),
        .args = json::at(content, "args"),
    };
    // Only a start must carry a subfield. Reading it for every command would make one without it
    // throw; for the others it stays empty.
    if (command.command == constants::START) {
        command.subfield = json::to_text(json::at(content, "subfield"));
    }
    return command;
}

std::string get_prefixed_command(std::string_view word) {
    return fmt::format("{}_{}", TRAINING_PREFIX, word);
}

namespace envelopes {
namespace {

Json typed(std::string type, Json content) {
    return {{"type", std::move(type)}, {"content", std::move(content)}};
}

Json from_session(const Address& address, Json data) {
    return {{"subfield", address.subfield}, {"namespace", address.namespace_}, {"data", std::move(data)}};
}

Json to_requester(const Address& address, Json data) {
    auto envelope = from_session(address, std::move(data));
    envelope["channel_name"] = address.channel_name;
    return envelope;
}

// The experiment is named inside data, beside type and content. When it is null the key is left
// out altogether, rather than sent as null.
Json report(const Address& address, std::string_view kind, Json content) {
    auto data = typed(get_prefixed_command(kind), std::move(content));
    if (!address.experiment_id.is_null()) {
        data["experiment_id"] = address.experiment_id;
    }
    return to_requester(address, std::move(data));
}

Json notification(const std::string& type, std::string_view message, const std::string& channel_name) {
    return {{"namespace", constants::NOTIFICATION},
            {"data", {{"type", type}, {"message", text::to_valid_utf8(message)}}},
            {"channel_name", channel_name}};
}

}  // namespace

Json status(const Address& address, Json content) {
    return report(address, constants::STATUS, std::move(content));
}

Json download_progress(const Address& address, Json content) {
    return report(address, constants::DOWNLOAD_PROGRESS, std::move(content));
}

Json metrics_update(const Address& address, Json content) {
    return report(address, constants::METRICS_UPDATE, std::move(content));
}

Json conflict(const Address& address, Json content) {
    return to_requester(address, typed(get_prefixed_command(constants::CONFLICT), std::move(content)));
}

// Two types are nested here: the outer one is prefixed like the rest, while the inner one, under
// response, is response_type unchanged, with the content beside it.
Json response(const Address& address, const std::string& response_type, Json content) {
    return to_requester(address, {{"type", get_prefixed_command(constants::RESPONSE)},
                                  {"response", typed(response_type, std::move(content))}});
}

Json success(std::string_view message, const std::string& channel_name) {
    return notification(constants::SUCCESS, message, channel_name);
}

Json warning(std::string_view message, const std::string& channel_name) {
    return notification(constants::WARNING, message, channel_name);
}

Json error(std::string_view message, const std::string& channel_name) {
    return notification(constants::ERROR, message, channel_name);
}

// Unlike report, this sets experiment_id without testing it, so a null one goes out as null.
Json notice(const Address& address, std::string_view kind, Json content) {
    auto data = typed(get_prefixed_command(kind), std::move(content));
    data["experiment_id"] = address.experiment_id;
    return {{"content", from_session(address, std::move(data))}};
}

}  // namespace envelopes
}  // namespace orvex::machines
