#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"

/// What travels on a machine's channel, as plain values; docs/protocols.md shows the conversations.
namespace orvex::machines {

/// What the platform asks of a session.
struct SessionCommand {
    /// INFERENCE_SESSION or TRAINING_SESSION.
    std::string namespace_;
    /// The requester, to whom every answer goes.
    std::string channel_name;
    std::string command;
    Json args;
    /// Only a START has one.
    std::string subfield;
};

/// The command in an incoming message, or nothing when the message belongs to another namespace. Throws KeyError or
/// JsonError for a malformed one.
std::optional<SessionCommand> read_command(const Json& message);

/// Begins the type of every session envelope, that of an inference session included.
inline constexpr std::string_view TRAINING_PREFIX = "TRAINING_SESSION_EXPERIMENT_API";

/// `word` behind TRAINING_PREFIX and an underscore.
std::string get_prefixed_command(std::string_view word);

/// Which session an envelope speaks for, and to whom.
struct Address {
    std::string subfield;
    std::string namespace_;
    /// Null for none.
    Json experiment_id;
    std::string channel_name;
};

/// The outgoing messages. Only their type is prefixed here: contents and response types go in as they are given.
namespace envelopes {

Json status(const Address& address, Json content);
Json download_progress(const Address& address, Json content);
Json metrics_update(const Address& address, Json content);

/// These two never name an experiment.
Json conflict(const Address& address, Json content);
Json response(const Address& address, const std::string& response_type, Json content);

/// Notifications. Bytes of `message` that are not UTF-8 are replaced, so that a failure can always be told.
Json success(std::string_view message, const std::string& channel_name = {});
Json warning(std::string_view message, const std::string& channel_name = {});
Json error(std::string_view message, const std::string& channel_name = {});

/// The body of an experiment's METRICS_UPDATE or OUT_OF_MEMORY notice, which goes over HTTP. It always names the
/// experiment, and never a channel.
Json notice(const Address& address, std::string_view kind, Json content);

}  // namespace envelopes
}  // namespace orvex::machines
