/*
 * Drives AsyncWebsocketClient against a Python process that carries out JSON orders, such as to
 * say texts, drop the link or refuse handshakes. The fixture runs the receive loop as a task,
 * sends the orders over the tested client itself and collects what its handler gets. The exact
 * sequence of log lines then tells how often the link was made, lost and restored, and the peer's
 * own counters are read over plain HTTP from the same port. The last test leaves the client out
 * and opens a WebSocket over TLS.
 */
#include "orvex/transport/websocket.hpp"

#include <algorithm>
#include <system_error>

#include "orvex/data/user_auth.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::websocket {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using testing::ElementsAre;
using testing::HasSubstr;

constexpr auto CONNECTING = "dated: connecting machine...";
constexpr auto CONNECTED = "dated: connected";
constexpr auto DISCONNECTED = "dated: disconnected";
constexpr auto FAILED = "dated_error: machine connection error.";

/// The line of an attempt that the peer refused says why.
auto refused() {
    return testing::AllOf(testing::StartsWith(std::string(FAILED) + " couldn't connect to "),
                          testing::EndsWith(": the handshake was refused with status 403"));
}

std::vector<std::string> peer_command() {
    return {test::python(), test::source_file("tests/interop/websocket_peer.py")};
}

Json say(const std::vector<std::string>& texts) {
    return {{"say", texts}};
}

class WebsocketClient : public testing::Test {
protected:
    void SetUp() override { loop::set_clock_speed(200); }
    // The receive task from start uses the client and the handler's members, so it has to end
    // before the fixture is destroyed.
    void TearDown() override { loop::cancel_all(); }

    void build(ClientOptions options = {}) {
        const auto on_message = [this](Json message) -> Task<> {
            // Recorded before the reaction runs, so a message counts as handled even if its
            // reaction throws or never ends. A JSON string loses its quotes here: "é" in quotes is
            // kept as a bare é.
            handled.push_back(json::to_text(message));
            // Taking the reaction out makes it act on one message only. The local variable also
            // keeps the function alive while its coroutine runs, because the captures live in the
            // function object and not in the coroutine.
            if (const auto once = std::exchange(reaction, nullptr)) {
                co_await once();
            }
        };
        client.emplace("ws://" + address + "/channel/", on_message, std::move(options));
    }

    void start(ClientOptions options = {}) {
        // A test that has called build keeps that client, and the options given here are then
        // ignored.
        if (!client) {
            build(std::move(options));
        }
        loop::run_until_complete(client->connect());
        loop::create_task(client->recieve());
    }

    void order(const Json& content) { loop::run_until_complete(client->send_json(content)); }

    bool has_handled(std::size_t count) {
        return eventually([&] { return handled.size() >= count; });
    }

    // The count includes the first connection, so waiting for CONNECTED twice means waiting for
    // one reconnection.
    bool has_logged(const std::string& line, int times = 1) {
        return eventually([&] { return std::ranges::count(log.lines(), line) >= times; });
    }

    // The request blocks without running the event loop, so the websocket client makes no progress
    // during it.
    Json peer_state() const {
        return json::parse(net::HttpClient().send({.url = "http://" + address + "/state"}).body);
    }

    // Must stay above address, whose initializer reads the port from the peer's first line.
    test::Child peer{peer_command()};
    std::string address = "127.0.0.1:" + peer.first_line();
    test::LogCapture log;
    std::optional<AsyncWebsocketClient> client;
    std::vector<std::string> handled;
    /// What the handler does with the next message.
    std::function<Task<>()> reaction;
};

TEST_F(WebsocketClient, TheTokenIsReadOnceAndKeepsItsPlaceInTheQuery) {
    EXPECT_THAT([&] { build({.with_auth = true}); }, test::throws<AssertionError>("you are not logged in"));

    user_auth::save_authorization_token("ada", "first");
    // The token is read while the client is built: "first" is sent although "second" is stored
    // before the connection is made. It replaces "stale" where that stood, ahead of b.
    build({.with_auth = true, .query_params = {{"token", "stale"}, {"b", "x y"}}});
    user_auth::save_authorization_token("ada", "second");
    start();
    order({{"tell", "target"}});
    ASSERT_TRUE(has_handled(1));
    EXPECT_THAT(handled, ElementsAre("/channel/?token=first&b=x%20y"));
}

TEST_F(WebsocketClient, CarriesFragmentedBinaryAndLargeMessages) {
    start();
    const std::string large(16 << 20, 'x');
    order({{"fragments", {"[1,", " 2,", " 3]"}}});
    order({{"bytes", "\"é\""}});
    order(say({'"' + large + '"'}));
    ASSERT_TRUE(has_handled(3));
    EXPECT_EQ(handled[0], "[1, 2, 3]");
    EXPECT_EQ(handled[1], "é");
    // Compared outside EXPECT_EQ, which would print both texts of 16 MiB on a mismatch.
    EXPECT_TRUE(handled[2] == large);
    // A lone 0xff is not UTF-8 and can't be dumped as JSON. The error goes to the caller, and the
    // log shows that the link stays up.
    EXPECT_THROW(order("\xff"), JsonError);
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED));
}

TEST_F(WebsocketClient, ASendDuringAnOutageGoesOutOnceTheHandshakeIsTakenAgain) {
    std::vector<std::string> called;
    const auto note = [&](const char* name) {
        return [&, name]() -> Task<> {
            called.emplace_back(name);
            co_return;
        };
    };
    build();
    const auto removed = client->add_connected_callback(note("removed"));
    client->add_connected_callback(note("kept"));
    start();
    client->remove_connected_callback(removed);

    // Two refusals make three attempts after the loss, of which the third succeeds. The message
    // sent meanwhile has to wait for that one. The removed callback ran for the first connection
    // only, the kept one for both.
    order({{"drop", true}, {"refuse", 2}});
    ASSERT_TRUE(has_logged(DISCONNECTED));
    order(say({"1"}));
    ASSERT_TRUE(has_handled(1));
    EXPECT_THAT(called, ElementsAre("removed", "kept", "kept"));
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, refused(), CONNECTING,
                                         refused(), CONNECTING, CONNECTED));
}

TEST_F(WebsocketClient, AFailingCallbackSkipsTheOthersAndKeepsTheLink) {
    build();
    // Without a co_await or co_return this is a plain function, so it throws while it is called,
    // before there is a Task to await.
    client->add_connected_callback([]() -> Task<> { throw Error("broken"); });
    client->add_connected_callback([]() -> Task<> { co_return ADD_FAILURE(); });
    start();
    order(say({"1"}));
    ASSERT_TRUE(has_handled(1));
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED, FAILED));
}

TEST_F(WebsocketClient, ASilentLinkLivesAsLongAsItsPingsAreAnswered) {
    start({.timeout = 1s});
    ASSERT_TRUE(eventually([&] { return peer_state()["pings"] >= 2; }));
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED));

    // From here the pings go unanswered, so the client must give the link up and connect again
    // without a send to prompt it.
    order({{"deaf", true}});
    ASSERT_TRUE(has_logged(CONNECTED, 2));
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, CONNECTED));
}

TEST_F(WebsocketClient, BadMessagesAndHandlersBreakTheLinkButSystemErrorsOnlyTestIt) {
    start();
    // A system error from the handler costs one ping and no reconnection, and the message after it
    // is handled as usual.
    reaction = []() -> Task<> { throw std::system_error(ENOENT, std::generic_category()); };
    order(say({"1", "2"}));
    ASSERT_TRUE(has_handled(2));
    EXPECT_EQ(peer_state()["pings"], 1);
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED));

    // The text fails to parse before the handler is called, so it is missing from handled. The "3"
    // below is there, since its handler throws only after recording it.
    order(say({"not JSON"}));
    ASSERT_TRUE(has_logged(CONNECTED, 2));
    reaction = []() -> Task<> { throw Error("broken"); };
    order(say({"3"}));
    ASSERT_TRUE(has_logged(CONNECTED, 3));
    EXPECT_THAT(handled, ElementsAre("1", "2", "3"));
}

TEST_F(WebsocketClient, PingsAreAnsweredWhileTheHandlerWaits) {
    loop::Event released;
    reaction = [&] { return released.wait(); };
    start();
    order(say({"1", "2"}));
    // The second message has to wait its turn behind the blocked handler, while the pong must go
    // out regardless.
    ASSERT_TRUE(has_handled(1));
    order({{"ping", "hello"}});
    ASSERT_TRUE(eventually([&] { return peer_state().value("pong", "") == "hello"; }));
    EXPECT_THAT(handled, ElementsAre("1"));
    released.set();
    EXPECT_TRUE(has_handled(2));
}

TEST_F(WebsocketClient, TheHandlersOwnSendRestoresALinkThatBrokeWhileItBlocked) {
    reaction = [&]() -> Task<> {
        Json farewell = say({"2", "3"});
        farewell["drop"] = farewell["refuse"] = 1;
        co_await client->send_json(farewell);
        // These requests keep the event loop from running, so the client can neither notice the
        // loss nor try to reconnect until the send of "4".
        while (peer_state()["refusals"] == 0) {
        }
        peer_state();  // By its answer the peer has closed the socket, and the loop hasn't run since.
        co_await client->send_json(say({"4"}));
    };
    start();
    order(say({"1"}));
    ASSERT_TRUE(has_handled(4));
    // "2" and "3" were sent before the drop and must not be lost with the old link, nor be
    // overtaken by "4".
    EXPECT_THAT(handled, ElementsAre("1", "2", "3", "4"));
    EXPECT_THAT(log.lines(),
                ElementsAre(CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, refused(), CONNECTING, CONNECTED));
}

TEST_F(WebsocketClient, ASenderCancelledAmongTheCallbacksOfTheLinkItRestoredLeavesThemToRun) {
    std::vector<std::string> called;
    bool hold = false;
    loop::Event never;
    build();
    client->add_connected_callback([&]() -> Task<> {
        called.emplace_back("first");
        // Waits on one run only, so that the callbacks can pass when they are run again.
        if (std::exchange(hold, false)) {
            co_await never.wait();
        }
    });
    client->add_connected_callback([&]() -> Task<> {
        called.emplace_back("second");
        co_return;
    });
    loop::Event released;
    reaction = [&] { return released.wait(); };
    start();
    order(say({"1"}));
    ASSERT_TRUE(has_handled(1));

    // The handler holds the receive loop up, so the sender restores the link itself.
    order({{"drop", true}});
    ASSERT_TRUE(eventually([&] { return peer_state()["drops"] == 1; }));
    hold = true;
    const auto sender = loop::create_task(client->send_json(say({"2"})));
    // Two calls come from the first connection, the third from the sender's reconnection, where
    // "first" now waits. After the cancellation both callbacks run from the start, which makes
    // five.
    ASSERT_TRUE(eventually([&] { return called.size() == 3; }));
    sender.cancel();
    EXPECT_TRUE(eventually([&] { return sender.done() && called.size() == 5; }));
    EXPECT_THAT(called, ElementsAre("first", "second", "first", "first", "second"));

    released.set();
    order(say({"3"}));
    EXPECT_TRUE(has_handled(2));
    // "2" never went out, as its sender was cancelled while still among the callbacks. The link it
    // had restored is kept: the log has no third connection.
    EXPECT_THAT(handled, ElementsAre("1", "3"));
    EXPECT_THAT(log.lines(), ElementsAre(CONNECTING, CONNECTED, DISCONNECTED, CONNECTING, CONNECTED));
}

TEST(SecureWebSocket, NeedsATrustedCertificateForTheRightHost) {
    const std::string certificate = test::scratch() / "certificate.pem";
    const std::string key = test::scratch() / "key.pem";
    // The certificate signs itself and names localhost alone, so trust and host name can fail
    // separately below.
    const auto made = test::run({"openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=localhost",
                                 "-addext", "subjectAltName=DNS:localhost", "-out", certificate, "-keyout", key});
    ASSERT_EQ(made.status, 0) << made.err;
    auto command = peer_command();
    command.insert(command.end(), {certificate, key});
    const test::Child peer(command);
    const auto open = [&](const std::string& host) {
        return loop::run_until_complete(
            net::WebSocket::connect("wss://" + host + ":" + peer.first_line() + "/channel/?token=secret"));
    };
    // The address holds a token in its query, which must not leak into the error's text.
    const auto is_refused =
        test::throws<net::TransferError>(AllOf(HasSubstr("certificate verify failed"), Not(HasSubstr("secret"))));

    test::set_variable("SSL_CERT_FILE", std::nullopt);
    EXPECT_THAT([&] { open("localhost"); }, is_refused);
    test::set_variable("SSL_CERT_FILE", certificate);
    // The certificate is trusted by now, so it is the host that doesn't match.
    EXPECT_THAT([&] { open("127.0.0.1"); }, is_refused);

    const auto socket = open("localhost");
    socket.post(json::dump(say({"hello"})));
    EXPECT_EQ(loop::run_until_complete(socket.receive()), "hello");
    loop::run_until_complete(socket.close(test::PATIENCE));
    EXPECT_THROW(socket.post("late"), net::ConnectionClosed);
}

}  // namespace
}  // namespace orvex::websocket
