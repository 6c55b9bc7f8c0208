/*
 * Checks the Socket.IO packets as text, then the client and the server, each against a peer that
 * misbehaves. The client's peers are WebSocket handlers that write the packets by hand, so that
 * they can drop the connection, refuse it or fall silent. The server's peer is a bare WebSocket
 * that joins and then never answers a ping.
 */
#include <atomic>

#include "orvex/net/socketio_client.hpp"
#include "orvex/net/socketio_packet.hpp"
#include "orvex/net/socketio_server.hpp"

#include "support/support.hpp"

namespace orvex::net::socketio {
namespace {

using namespace std::chrono_literals;
using test::eventually;

TEST(SocketIoPacket, ReadsAndWritesTheWireForm) {
    for (const char* text : {"1", "2", "3", "6", "40", "41", R"(0{"sid": "a"})", R"(40/admin,{"token": 1})",
                             R"(42["ended"])", R"(437[])", R"(44{"message": "no"})"}) {
        EXPECT_EQ(encode(decode(text)), text);
    }
    // After the type `42` come the namespace up to the comma, the acknowledgement id 12 and the
    // array. Its first item is the name and the second the payload, so the 2 at the end is left
    // out.
    const auto event = decode(R"(42/admin,12["detected",[1],2])");
    EXPECT_EQ(event.namespace_, "/admin");
    EXPECT_EQ(event.id, 12U);
    EXPECT_EQ(name_of(event), "detected");
    EXPECT_EQ(json::dump(payload_of(event)), "[1]");
    EXPECT_FALSE(is_deliverable(event));
    EXPECT_FALSE(is_deliverable(decode(R"(42["disconnect"])")));
    EXPECT_EQ(encode(make_event("detected", Json::array())), R"(42["detected", []])");

    // The last id has 22 digits, more than 64 bits hold, and must be refused rather than wrapped.
    for (const char* text : {"", "4", "9", "0", "0[]", "42", "42[]", "42[1]", "42{}", R"(42["a")", "43[]", "41{}",
                             R"(451-["a"])", R"(4299999999999999999999["a"])"}) {
        EXPECT_THROW(decode(text), ProtocolError) << text;
    }
}

TEST(SocketIo, EventsBeforeADropAreAllHandledInOrderAndAFailingHandlerIsOnlyLogged) {
    constexpr int COUNT = 2000;
    const test::LogCapture log;
    BackgroundServer server([](Exchange& exchange) -> Task<> {
        const auto socket = co_await exchange.accept_websocket();
        socket.post(R"(0{"pingInterval": 60000, "pingTimeout": 1})");
        co_await socket.receive();
        socket.post("40");
        // Returning after the last send ends the connection while the client may still have many
        // events to handle.
        for (int number = 0; number < COUNT; ++number) {
            co_await socket.send(encode(make_event("number", number)));
        }
    });
    int next = 0;
    std::atomic<int> next_at_the_end = -1;
    Client client;
    client.on("connect", [](const Json&) { throw Error("broken"); });
    // Counts a number only when it is the one expected: after 0, 1, 3 the count stays at 2, and a
    // late 2 brings it to 3 for good. It reaches COUNT only if nothing was lost or swapped.
    client.on("number", [&](const Json& number) { next += number == next ? 1 : 0; });
    client.on("disconnect", [&](const Json&) { next_at_the_end = next; });
    client.connect(server.url());

    ASSERT_TRUE(eventually([&] { return next_at_the_end >= 0; }));
    EXPECT_EQ(next_at_the_end, COUNT);
    EXPECT_THAT(log.lines(), testing::ElementsAre(R"(dated_error: handling the event "connect" failed: broken)"));
}

TEST(SocketIo, AClientReportsARefusalAndGivesUpASilentServer) {
    std::atomic<const char*> verdict = R"(44{"message": "go away"})";
    BackgroundServer server([&](Exchange& exchange) -> Task<> {
        const auto socket = co_await exchange.accept_websocket();
        // No ping ever follows, so the client may give up after about 40 ms, the interval and the
        // timeout together.
        socket.post(R"(0{"pingInterval": 20, "pingTimeout": 20})");
        socket.post(verdict.load());
        while (true) {
            co_await socket.receive();
        }
    });
    EXPECT_THAT([&] { Client().connect(server.url()); }, test::throws<TransferError>(testing::HasSubstr("go away")));

    verdict = "40";
    Client client;
    client.connect(server.url());
    EXPECT_TRUE(eventually([&] { return !client.connected(); }));

    server.set_reachable(false);
    EXPECT_THROW(Client().connect(server.url()), TransferError);
}

TEST(SocketIo, AServerGivesUpASilentClient) {
    // Declared before the server whose handler refers to it, and so destroyed after it. A ping
    // goes unanswered here, so the client is dropped after roughly half a second, which leaves
    // time to see it counted first.
    Server events({.interval = 200ms, .timeout = 300ms});
    const net::Server server([&](Exchange& exchange) { return events.serve(exchange); });
    const auto socket = loop::run_until_complete(WebSocket::connect(server.url("ws") + "/socket.io/?EIO=4"));
    socket.post("40");
    ASSERT_TRUE(eventually([&] { return events.client_count() == 1; }));
    EXPECT_TRUE(eventually([&] { return events.client_count() == 0 && socket.is_closed(); }));
    loop::cancel_all();
}

}  // namespace
}  // namespace orvex::net::socketio
