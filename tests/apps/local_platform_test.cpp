/*
 * Exercises LocalPlatform over real HTTP and WebSocket connections, first as an object inside the
 * test process and at the end as the program orvex-local-platform in a child process. Requests
 * mostly go through two helpers, one for a single HTTP exchange and one that opens a machine's
 * channel. The in-process tests steer the platform directly by adding machines, injecting faults
 * and taking it away, while the last test has only the program's URLs, its output and signals to
 * work with.
 */
#include "local_platform/local_platform.hpp"

#include <csignal>

#include "orvex/net/http_client.hpp"
#include "orvex/net/websocket.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::local_platform {
namespace {

using testing::HasSubstr;

// The body picks the method: an empty one means GET, anything else POST. The Authorization header
// goes out even when the token is empty, so a request that truly lacks the header has to be built
// with HttpClient directly.
net::WholeReply call(const std::string& url, const std::string& token = "", const std::string& body = "") {
    return net::HttpClient().send({.method = body.empty() ? "GET" : "POST",
                                   .url = url,
                                   .headers = {{"Authorization", "Token " + token}},
                                   .body = body});
}

// The token travels in the query string, not in a header. The call blocks until the handshake is
// over, and a refusal comes out as an exception whose text the tests match.
net::WebSocket open_channel(const std::string& base, const std::string& machine, const std::string& token) {
    return loop::run_until_complete(net::WebSocket::connect(base + "/machines/" + machine + "/?token=" + token));
}

TEST(LocalPlatform, ChecksWhoCallsAndKeepsToItsFolders) {
    test::write_file("served/images/a b.jpg", "picture");
    test::write_file("served/private", "secret");
    LocalPlatform platform({.folder = test::scratch() / "served"});
    const auto machine = platform.add_machine();

    EXPECT_EQ(call(platform.url() + "/auth/login/", "", R"({"username": "demo", "password": "guess"})").status, 401);
    EXPECT_EQ(call(platform.url() + "/auth/login/", "", "{}").status, 400);
    for (const char* path : {"/profile/", "/projects/demo/machines/all/", "/control/received/"}) {
        EXPECT_EQ(call(platform.url() + path, "guess").status, 401) << path;
    }
    EXPECT_THAT([&] { open_channel(platform.ws_url(), machine, "guess"); }, test::throws<Error>(HasSubstr("401")));
    EXPECT_THAT([&] { open_channel(platform.ws_url(), "other", platform.token()); },
                test::throws<Error>(HasSubstr("404: the machine other was not found")));
    // A caller who sent no token at all is told that it is missing, and how to send it.
    EXPECT_THAT(net::HttpClient().send({.method = "GET", .url = platform.url() + "/control/received/"}).body,
                HasSubstr("the token is missing: send the header"));
    EXPECT_THAT([&] { open_channel(platform.ws_url(), machine, ""); },
                test::throws<Error>(HasSubstr("401: the token is missing: add")));

    EXPECT_EQ(call(platform.file_url("images/a b.jpg")).body, "picture");
    // served/private exists, so its 404 shows that lying inside the folder isn't enough to be
    // served. The %2F forms carry slashes within one path segment: images%2F..%2Fprivate decodes
    // to images/../private, which climbs out of images, and %2Fetc%2Fpasswd decodes to an absolute
    // path. The last path is a folder, not a file.
    for (const char* path :
         {"/files/private", "/files/images%2F..%2Fprivate", "/built/%2Fetc%2Fpasswd", "/files/images"}) {
        EXPECT_EQ(call(platform.url() + path).status, 404) << path;
    }
}

TEST(LocalPlatform, AnAlgorithmKeepsItsChecksumUntilItsCodeChanges) {
    test::write_file("algorithms/reader/algorithm.py", "first");
    test::write_file("algorithms/reader/platform.json", R"({"subfield_name": "ocr"})");
    const LocalPlatform platform({.folder = test::scratch()});
    const auto ask = [&] {
        return json::parse(call(platform.url() + "/algorithms/reader/versions/1/", platform.token()).body);
    };

    const Json first = ask();
    EXPECT_EQ(first["subfield_name"], "ocr");
    EXPECT_EQ(call(first["code"]["url"]).body.size(), first["code"]["size"]);
    EXPECT_EQ(ask(), first);
    // The new text is as long as the old one, five bytes, so a change can't be noticed by the
    // file's length alone.
    test::write_file("algorithms/reader/algorithm.py", "later");
    EXPECT_NE(ask()["code"]["sha256"], first["code"]["sha256"]);
}

TEST(LocalPlatform, FaultsStrikeInTurnAndItComesBackFromBeingAway) {
    LocalPlatform platform;
    const auto url = platform.url() + "/ip/";
    // Faults on one path queue up in the order of injection and each strikes one request here: the
    // first call gets the 503, the second a reply cut after 3 bytes, the third no reply.
    platform.inject({.path = "/ip/", .status = 503});
    platform.inject({.path = "/ip/", .cut_after = 3});
    platform.inject({.path = "/ip/", .drop = true});
    EXPECT_EQ(call(url).status, 503);
    EXPECT_THROW(call(url), net::TransferError);
    EXPECT_THROW(call(url), net::TransferError);

    const auto channel = open_channel(platform.ws_url(), platform.add_machine(), platform.token());
    platform.set_away(true);
    // Going away also closes channels that are already open, so this receive ends with an
    // exception and doesn't wait for a message.
    EXPECT_THROW(loop::run_until_complete(channel.receive()), net::ConnectionClosed);
    EXPECT_THROW(call(url), net::TransferError);
    platform.set_away(false);
    EXPECT_EQ(call(url).body, "127.0.0.1");
    // Five calls were made but four are on record: the 503, the cut reply, the dropped one and the
    // last. The call during the absence never reached the platform.
    EXPECT_EQ(platform.requests("/ip/").size(), 4U);
}

TEST(LocalPlatform, TheProgramIsDrivenFromOutsideAndShowsNoSecret) {
    test::set_variable("ORVEX_LOCAL_PLATFORM_PASSWORD", "sesame");
    const auto folder = test::scratch() / "my-platform";
    // Port 0 lets the system choose a free port, so the address is known only from the first line
    // that the program prints.
    test::Child program({test::program("orvex-local-platform"), "--port", "0", "--folder", folder});
    const auto url = program.first_line();
    EXPECT_TRUE(is_directory(folder)) << program.err();
    const std::string token =
        json::parse(call(url + "/auth/login/", "", R"({"username": "demo", "password": "sesame"})").body)["token"];
    const std::string machine =
        json::parse(call(url + "/projects/p/machines/register/", token, R"({"specifications": {}})").body)["uuid"];
    const auto send_url = url + "/control/machines/" + machine + "/send/";
    // The machine is registered but has no channel open yet, hence the conflict. The same request
    // is repeated below once the channel exists, and then the message arrives.
    EXPECT_EQ(call(send_url, token, "[1]").status, 409);

    const auto channel = open_channel("ws" + url.substr(url.find(':')), machine, token);
    loop::run_until_complete(channel.send("[2]"));
    EXPECT_THAT(call(url + "/control/received/?from=4&wait=50", token).body, HasSubstr(R"("data": [2])"));
    call(send_url, token, "[1]");
    EXPECT_EQ(loop::run_until_complete(channel.receive()), "[1]");

    program.signal(SIGTERM);
    const auto finished = program.wait();
    EXPECT_EQ(finished.status, 0);
    EXPECT_THAT(finished.out,
                AllOf(HasSubstr(R"("kind": "message")"), Not(HasSubstr("sesame")), Not(HasSubstr(token))));

    const auto file = test::write_file("notes.txt", "notes");
    const auto refused = test::run({test::program("orvex-local-platform"), "--port", "0", "--folder", file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("--folder names " + file.string() + ", which can't be a folder"));
}

}  // namespace
}  // namespace orvex::local_platform
