/*
 * Runs the Socket.IO server and client against a Python peer script, once in each role. As a
 * client the script runs to its end and its printed output is compared; as a server it prints the
 * port first, and the client's own handlers carry the exchange forward. What happens at no fixed
 * moment is polled for with eventually.
 */
#include <atomic>

#include "orvex/net/socketio_client.hpp"
#include "orvex/net/socketio_server.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::net::socketio {
namespace {

using namespace std::chrono_literals;
using test::eventually;

std::string peer_script() {
    return test::source_file("tests/interop/socketio_peer.py");
}

TEST(PythonSocketIo, IsServedByOurServer) {
    Server events({.interval = 200ms, .timeout = 2s});
    int departures = 0;
    events.on("echo", [&](std::string client, Json payload) -> Task<> {
        // A null payload is sent back as no argument at all, so the peer's second echo arrives as
        // the empty tuple "()".
        co_return events.emit_to(client, "echoed", payload.is_null() ? std::nullopt : std::optional(payload));
    });
    events.on("disconnect", [&](std::string, Json) -> Task<> {
        ++departures;
        co_return;
    });
    const net::Server server([&](Exchange& exchange) { return events.serve(exchange); });

    const auto finished = test::run({test::python(), peer_script(), server.url()});
    EXPECT_EQ(finished.out, "({'text': '\\xe9', 'list': [1.5, None]},)\n()\n") << finished.err;
    EXPECT_TRUE(eventually([&] { return departures == 1; }));
    loop::cancel_all();
}

TEST(PythonSocketIo, ServesOurClientWhoseHeartbeatOutlastsASlowHandler) {
    const test::Child peer({test::python(), peer_script()});
    std::vector<std::string> seen;
    std::atomic<bool> ended = false;
    Client client;
    client.on("connect", [&](const Json&) { seen.emplace_back("connect"); });
    client.on("early", [&](const Json&) {
        seen.emplace_back("early");
        // The numbers 0, 1 and 2 can only follow if the connection outlives these 2.5 s without a
        // return to the caller.
        loop::pause(2.5s);
        client.emit("count", 3);
    });
    client.on("number", [&](const Json& number) {
        seen.push_back(json::dump(number));
        if (number == 2) {
            client.emit("dismiss");
        }
    });
    client.on("disconnect", [&](const Json&) { ended = true; });
    client.connect("http://127.0.0.1:" + peer.first_line());

    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_THAT(seen, testing::ElementsAre("connect", "early", "0", "1", "2"));
    EXPECT_THROW(client.emit("count", 1), ConnectionClosed);

    {
        // The client is destroyed right after its emit, so its destructor must let the queued
        // message out first.
        Client brief;
        brief.connect("http://127.0.0.1:" + peer.first_line());
        brief.emit("note", "last words");
    }
    EXPECT_TRUE(eventually([&] { return peer.out().ends_with("last words\n"); }));
}

}  // namespace
}  // namespace orvex::net::socketio
