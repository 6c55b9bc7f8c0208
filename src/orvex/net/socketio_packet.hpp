#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvex/base/json.hpp"

/// The wire form of Socket.IO (protocol 5) inside Engine.IO 4, where one WebSocket message is one packet.
namespace orvex::net::socketio {

/// The peer sent something that is no packet, or one that carries binary attachments.
struct ProtocolError : Error {
    using Error::Error;
};

inline constexpr std::string_view DEFAULT_NAMESPACE = "/";

struct Packet {
    enum class Type {
        // Engine.IO's own.
        OPEN,
        CLOSE,
        PING,
        PONG,
        NOOP,
        // Socket.IO's, each inside an Engine.IO message.
        CONNECT,
        DISCONNECT,
        EVENT,
        ACK,
        CONNECT_ERROR,
    };

    Type type = Type::NOOP;
    std::string namespace_{DEFAULT_NAMESPACE};
    /// Set when an event asks to be acknowledged, and in the acknowledgement.
    std::optional<std::uint64_t> id;
    /// Null for none. An event's is a list of its name and its arguments.
    Json data;
};

/// Throws JsonError when the data has no JSON form.
std::string encode(const Packet& packet);

/// Throws ProtocolError.
Packet decode(std::string_view text);

/// An event with one argument, or with none.
Packet make_event(const std::string& name, std::optional<Json> payload);

/// Of a decoded event: its name, and its first argument or null.
const std::string& name_of(const Packet& event);
Json payload_of(const Packet& event);

/// True for an event of the default namespace, unless it poses as "connect" or "disconnect", which no peer may send.
bool is_deliverable(const Packet& packet);

/// True when the peer leaves the default namespace, or the whole connection.
bool is_farewell(const Packet& packet);

}  // namespace orvex::net::socketio
