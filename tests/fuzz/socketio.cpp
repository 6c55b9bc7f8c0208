/*
 * Decodes a packet and checks that its encoded form survives another round.
 */
#include "orvex/net/socketio_packet.hpp"

#include "fuzz.hpp"

void fuzz(std::string_view input) {
    using namespace orvex::net::socketio;
    Packet packet;
    try {
        packet = decode(input);
    } catch (const ProtocolError&) {
        return;
    }
    if (is_deliverable(packet)) {
        // Deliverable packets are rebuilt from name and payload, which tests those accessors as
        // well.
        packet = make_event(name_of(packet), payload_of(packet));
    }
    const auto text = encode(packet);
    if (encode(decode(text)) != text) {
        throw orvex::Error("the packet changed on its way through " + text);
    }
}
