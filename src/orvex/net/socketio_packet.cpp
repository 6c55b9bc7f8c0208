/*
 * Translates between packets and their text form: a type prefix, then a namespace, an identifier
 * and JSON data, each of which may be absent. `encode` writes the parts in that order, and
 * `decode` has helpers take them off the front of one shared view, so their order can't change.
 * Decoding also checks the data against the type, which the functions that read events rely on.
 */
#include "orvex/net/socketio_packet.hpp"

#include <algorithm>
#include <array>

#include "orvex/base/text.hpp"

namespace orvex::net::socketio {
namespace {

using Type = Packet::Type;

/// In the order of Packet::Type.
constexpr std::array<std::string_view, 10> PREFIXES = {"0", "1", "2", "3", "6", "40", "41", "42", "43", "44"};

Type take_type(std::string_view& text) {
    // No prefix begins another, so the first match is the only one. For `42["a"]` it is the eighth
    // entry, index 7, and `["a"]` is left over.
    const auto prefix = std::ranges::find_if(PREFIXES, [&](auto candidate) { return text.starts_with(candidate); });
    if (prefix == PREFIXES.end()) {
        throw ProtocolError("unsupported Socket.IO packet type");
    }
    text.remove_prefix(prefix->size());
    return static_cast<Type>(prefix - PREFIXES.begin());
}

std::string take_namespace(std::string_view& text) {
    if (!text.starts_with('/')) {
        return std::string(DEFAULT_NAMESPACE);
    }
    const auto name = text.substr(0, text.find(','));
    // Skips the comma too: "/chat,12[]" leaves "12[]". Without a comma the name takes up the whole
    // text, and the minimum keeps the cut within it.
    text.remove_prefix(std::min(name.size() + 1, text.size()));
    return std::string(name);
}

std::optional<std::uint64_t> take_id(std::string_view& text) {
    const auto digits = text.substr(0, text.find_first_not_of("0123456789"));
    const auto id = text::to_number<std::uint64_t>(digits);
    // No digits simply means no identifier. Digits without a number mean that the value doesn't
    // fit 64 bits.
    if (!digits.empty() && !id) {
        throw ProtocolError("a Socket.IO packet's identifier is too large");
    }
    text.remove_prefix(digits.size());
    return id;
}

Json parse_data(std::string_view text) {
    try {
        return text.empty() ? Json() : json::parse(text);
    } catch (const JsonError&) {
        std::throw_with_nested(ProtocolError("a Socket.IO packet's data is not JSON"));
    }
}

bool has_fitting_data(const Packet& packet) {
    const Json& data = packet.data;
    switch (packet.type) {
        case Type::OPEN:
            return data.is_object();
        case Type::CONNECT:
            return data.is_null() || data.is_object();
        case Type::EVENT:
            // Guarantees the leading string that `name_of` reads without a check of its own.
            return data.is_array() && !data.empty() && data.front().is_string();
        case Type::ACK:
            return packet.id && data.is_array();
        case Type::CONNECT_ERROR:
            return data.is_object() || data.is_string();
        default:
            return data.is_null();
    }
}

}  // namespace

std::string encode(const Packet& packet) {
    std::string text(PREFIXES.at(static_cast<std::size_t>(packet.type)));
    if (packet.namespace_ != DEFAULT_NAMESPACE) {
        text += packet.namespace_ + ",";
    }
    if (packet.id) {
        text += std::to_string(*packet.id);
    }
    // Null data is left out, just as `parse_data` reads empty text as null. An event "a" with the
    // payload 1 becomes `42["a",1]`.
    return packet.data.is_null() ? text : text + json::dump(packet.data);
}

Packet decode(std::string_view text) {
    Packet packet{.type = take_type(text)};
    // Relies on the enumeration's order: types from CONNECT on have a two-digit prefix and may
    // carry a namespace and an identifier.
    if (packet.type >= Type::CONNECT) {
        packet.namespace_ = take_namespace(text);
        packet.id = take_id(text);
    } else if (packet.type != Type::OPEN) {
        return packet;  // What may follow matters only to the upgrade from polling.
    }
    packet.data = parse_data(text);
    if (!has_fitting_data(packet)) {
        throw ProtocolError("a Socket.IO packet's data doesn't fit its type");
    }
    return packet;
}

Packet make_event(const std::string& name, std::optional<Json> payload) {
    Packet packet{.type = Type::EVENT, .data = Json::array({name})};
    // No payload gives `["a"]`, a null one `["a",null]`; `payload_of` returns null for both.
    if (payload) {
        packet.data.push_back(std::move(*payload));
    }
    return packet;
}

// Only for events from `decode` or `make_event`. The reference points into the packet and must not
// outlive it.
const std::string& name_of(const Packet& event) {
    return event.data.front().get_ref<const std::string&>();
}

Json payload_of(const Packet& event) {
    // Arguments after the first are ignored: `["a",1,2]` gives 1.
    return event.data.size() > 1 ? event.data[1] : Json();
}

bool is_deliverable(const Packet& packet) {
    // The type is tested first, since other packets may have no name to read. A server's own
    // "connect" or "disconnect" event is held back, as handlers would take it for the client's.
    return packet.type == Type::EVENT && packet.namespace_ == DEFAULT_NAMESPACE && name_of(packet) != "connect" &&
           name_of(packet) != "disconnect";
}

bool is_farewell(const Packet& packet) {
    // A DISCONNECT for another namespace leaves this connection standing, whereas CLOSE ends it
    // whatever the namespace.
    return packet.type == Type::CLOSE || (packet.type == Type::DISCONNECT && packet.namespace_ == DEFAULT_NAMESPACE);
}

}  // namespace orvex::net::socketio
