/*
 * Runs the client against servers in this process, a hand-written socket loop and, for TLS, a
 * Python child. Most tests share one handler that echoes the method, target, token and body it
 * received, so a reply shows exactly what went over the wire. The servers work apart from the
 * calling thread, which is why a blocking send can be answered at all.
 */
#include "orvex/net/http_client.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/loop/thread.hpp"
#include "orvex/net/server.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::net {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

/// "/echo" tells what arrived, "/redirect?to=URL" redirects, and "/slow?seconds=N" is silent for that long.
Task<> serve(Exchange& exchange) {
    const auto& request = exchange.request();
    if (request.path() == "/redirect") {
        co_await exchange.respond(
            {.status = 302, .headers = {{"Location", *request.parameter("to")}}, .body = "moved"});
    } else if (request.path() == "/slow") {
        co_await loop::sleep(Seconds(std::stod(*request.parameter("seconds"))));
        co_await exchange.respond({.body = "at last"});
    } else {
        // "nobody" marks a missing header. The body comes last, so an empty one leaves a trailing
        // space, as in "DELETE / nobody ".
        const auto token = request.header("authorization").value_or("nobody");
        co_await exchange.respond(
            {.body = fmt::format("{} {} {} {}", request.method, request.target, token, request.body)});
    }
}

std::string redirect(const BackgroundServer& server, const std::string& to) {
    // Encoded so that a "?" or "&" within the target stays part of the one parameter.
    return server.url() + "/redirect?to=" + percent_encode(to);
}

TEST(HttpClient, SendsTheCallAsGivenAndRefusesOneThatWouldBeMisread) {
    const BackgroundServer server(serve);
    HttpClient client;
    // The space and the two UTF-8 bytes of "é" are escaped, while the "%2F" already there stays
    // and does not become "%252F". A body alone does not turn the default GET into a POST.
    EXPECT_EQ(client.send({.url = server.url() + "/a b/é%2F?q=1", .body = "{}"}).body,
              "GET /a%20b/%C3%A9%2F?q=1 nobody {}");
    EXPECT_EQ(client.send({.method = "DELETE", .url = server.url()}).body, "DELETE / nobody ");

    EXPECT_THAT(
        [&] {
            // Sent as it stands, the value would add a header line "Host: other". The expected
            // message names the header but not its value, which may be a secret.
            client.send({.url = server.url(), .headers = {{"Authorization", "secret\r\nHost: other"}}});
        },
        test::throws<Error>("the header \"Authorization\" holds a line break or a NUL"));
}

TEST(HttpClient, ACallLeavesNothingOfItsOwnToTheNextOfItsPool) {
    const BackgroundServer server(serve);
    HttpClient client;
    // Each call sets something that could linger on a reused transfer: a method, a header, a body,
    // or the refusal to follow redirects.
    const std::vector<HttpCall> calls{
        {.method = "POST", .url = server.url() + "/a", .headers = {{"Authorization", "secret"}}, .body = "{}"},
        {.method = "DELETE", .url = server.url() + "/a"},
        {.url = redirect(server, "/a"), .follow_redirects = false},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.method + " " + call.url);
        client.send(call);
        // One reply checks all of it: the redirect is followed, the method is GET again, and
        // neither token nor body is left.
        EXPECT_EQ(client.send({.url = redirect(server, "/echo")}).body, "GET /echo nobody ");
    }
}

TEST(HttpClient, TheTokenFollowsARedirectOnlyWithinItsOrigin) {
    const BackgroundServer server(serve);
    const BackgroundServer neighbour(serve);
    const auto post_via = [&](const std::string& to) {
        // The method and the body survive the 302 in all three cases below; only the token depends
        // on the target.
        const HttpFields headers{{"Authorization", "secret"}};
        return HttpClient()
            .send({.method = "POST", .url = redirect(server, to), .headers = headers, .body = "{}"})
            .body;
    };
    EXPECT_EQ(post_via("/echo"), "POST /echo secret {}");
    EXPECT_EQ(post_via(neighbour.url() + "/echo"), "POST /echo nobody {}");
    // Reaches the same server on the same port, but under another host name, which is enough to
    // make it a different origin.
    EXPECT_EQ(post_via(fmt::format("http://localhost:{}/echo", server.port())), "POST /echo nobody {}");
}

TEST(HttpClient, SpeaksNothingButHttp) {
    const BackgroundServer server(serve);
    const auto file = "file://" + test::write_file("private", "secret").string();
    // The first URL is given directly, the others arrive by redirect, so the restriction has to
    // cover redirect targets as well. The file exists, so a missing file cannot be what fails.
    for (const auto& url : {file, redirect(server, file), redirect(server, server.url("ftp"))}) {
        EXPECT_THAT([&] { HttpClient().send({.url = url}); }, test::throws<Error>(HasSubstr("not supported"))) << url;
    }
}

TEST(HttpClient, ASilentPeerRunsIntoTheLimitsThatAreSet) {
    const BackgroundServer server(serve);
    const auto silent = server.url() + "/slow?seconds=1000";
    HttpClient client;
    EXPECT_THAT([&] { client.send({.url = silent, .limits = {.stall = 50ms}}); },
                test::throws<TransferError>("the peer was silent for 0.05 seconds"));
    // With nullopt the stall limit is off, which leaves the total time as the only limit that can
    // strike.
    EXPECT_THAT([&] { client.send({.url = silent, .limits = {.stall = std::nullopt, .total = 50ms}}); },
                test::throws<TransferError>(HasSubstr("timed out")));
    EXPECT_THAT([&] { loop::run_until_complete(async_send({.url = silent, .limits = {.stall = 50ms}})); },
                test::throws<TransferError>(HasSubstr("silent")));
    EXPECT_EQ(client.send({.url = server.url() + "/slow?seconds=0.3", .limits = {.stall = std::nullopt}}).body,
              "at last");
}

TEST(HttpClient, AReaderThatTakesItsTimeLosesNothingAndIsNoStall) {
    std::string content;
    // Consecutive numbers, "0123456789101112" and so on, make a lost, repeated or misplaced piece
    // show up in the comparison.
    for (int number = 0; content.size() < 4'000'000; ++number) {
        content += std::to_string(number);
    }
    const BackgroundServer server([&](Exchange& exchange) { return exchange.respond({.body = content}); });
    const auto received = loop::run_until_complete([&]() -> Task<std::string> {
        auto stream = co_await async_open({.url = server.url(), .limits = {.stall = 1s}});
        // Longer than the stall limit of 1 s: the time that the reader lets pass must not be
        // counted as silence of the peer.
        co_await loop::sleep(1300ms);
        std::string body;
        // An empty piece marks the end of the body.
        for (auto piece = co_await stream.async_read(); !piece.empty(); piece = co_await stream.async_read()) {
            // Had the client gone on collecting during the pause, a first piece of up to 4 MB
            // could appear here.
            EXPECT_LT(piece.size(), 300'000U);
            body += piece;
        }
        co_return body;
    }());
    EXPECT_TRUE(received == content);
}

TEST(HttpClient, PoolsOnSeveralThreadsShareTheLimitOnOpenFiles) {
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    // Only the soft limit is lowered. Keeping the hard one lets an unprivileged process raise the
    // soft limit again afterwards.
    const rlimit low{256, usual.rlim_max};  // Room for 42 transfers; 128 are left to others.
    ::setrlimit(RLIMIT_NOFILE, &low);
    // The limit holds for the whole process. Declared before the server and the descriptor, this
    // runs after both are gone.
    const ScopeExit restore([&] { ::setrlimit(RLIMIT_NOFILE, &usual); });

    // Nobody reads from it, so a single write keeps it readable: that releases every held request,
    // and those that arrive later pass straight through.
    const FileDescriptor released(::eventfd(0, EFD_CLOEXEC), "eventfd");
    std::atomic<int> arrived = 0;
    std::atomic<int> held = 0;
    std::atomic<int> most_held = 0;
    const BackgroundServer server([&](Exchange& exchange) -> Task<> {
        ++arrived;
        const int now_held = ++held;
        most_held = std::max(most_held.load(), now_held);
        co_await loop::readable(released.get());
        --held;
        co_await exchange.respond({.body = "let go"});
    });
    const auto forty_calls = [&]() -> Task<> {
        std::vector<loop::TaskHandle> calls;
        for (int i = 0; i < 40; ++i) {
            calls.push_back(loop::create_task(
                [&]() -> Task<> { EXPECT_EQ((co_await async_send({.url = server.url()})).body, "let go"); }));
        }
        // The tasks use the enclosing locals by reference, so all of them are joined before this
        // coroutine ends.
        for (const auto& call : calls) {
            co_await call.join();
        }
    };
    {
        const std::array<loop::Thread, 2> threads;
        // Declared after the loop threads, so that the callers are joined before the loops they
        // run on end.
        std::vector<std::jthread> callers;
        for (const auto& thread : threads) {
            callers.emplace_back([&] { thread.run(forty_calls); });
        }
        // The threads ask for 2 × 40 = 80 transfers. All 42 places must fill while no request is
        // let go, which neither thread could do alone with its 40.
        ASSERT_TRUE(test::eventually([&] { return arrived >= 42; }));
        ::eventfd_write(released.get(), 1);
    }
    EXPECT_EQ(arrived, 80);
    // The other 38 calls had to wait for a place. A limit kept per thread would have let all 80 in
    // at once.
    EXPECT_EQ(most_held, 42);
}

TEST(HttpClient, ConnectionsThatTheServerDropsWhileTheyRestAreReplaced) {
    // Each reply promises another, yet its connection is closed: curl learns of that only while the connection rests.
    const FileDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(INADDR_LOOPBACK)}};
    socklen_t size = sizeof(address);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener.get(), SOMAXCONN), 0);
    // The port was given as 0, so the system chose one; this reads it back for the URL below.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    std::atomic<int> connections = 0;
    std::jthread server([&] {
        // accept4 fails once the listener is shut down, which ends the loop and the thread.
        for (int accepted = 0; (accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            const FileDescriptor connection(accepted);
            ++connections;
            std::string request;
            std::array<char, 4096> buffer{};
            // A blank line ends the request's headers, and these calls send no body, so nothing
            // further has to be read.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto count = ::read(connection.get(), buffer.data(), buffer.size());
                if (count <= 0) {
                    break;
                }
                request.append(buffer.data(), count);
            }
            constexpr std::string_view REPLY = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            ::send(connection.get(), REPLY.data(), REPLY.size(), MSG_NOSIGNAL);
        }
    });
    // Destroyed before the server thread, which is joined on destruction: without the shutdown
    // that join would wait on accept4 forever.
    const ScopeExit stop([&] { ::shutdown(listener.get(), SHUT_RDWR); });

    const auto url = fmt::format("http://127.0.0.1:{}/", ntohs(address.sin_port));
    constexpr int CALLS = 20;
    loop::run_until_complete(loop::with_timeout(
        [&]() -> Task<> {
            for (int call = 0; call < CALLS; ++call) {
                EXPECT_EQ((co_await async_send({.url = url})).body, "ok");
                co_await loop::sleep(10ms);  // So that the end arrives while the connection rests.
            }
        }(),
        30s));
    // One connection per call: a dropped one is never used again, and no call needs a second
    // attempt.
    EXPECT_EQ(connections, CALLS);
}

TEST(HttpClient, AnInterruptEndsABlockingCall) {
    const BackgroundServer server([](Exchange&) {
        // Requested from within the handler, so the client is certain to be in the middle of its
        // call, waiting for a reply.
        interrupt::request();
        return loop::sleep(1000s);
    });
    EXPECT_THROW(HttpClient().send({.url = server.url()}), KeyboardInterrupt);
}

TEST(HttpClient, VerifiesTheCertificateAndTheHostName) {
    const auto certificate = (test::scratch() / "certificate.pem").string();
    // The child creates a self-signed certificate for "localhost", listens on a port chosen by the
    // system and prints that port.
    const test::Child server({test::python(), "-c", R"(
import http.server, ssl, subprocess, sys
subprocess.run(["openssl", "req", "-x509", "-newkey", "ed25519", "-nodes", "-subj", "/CN=localhost",
                "-keyout", sys.argv[1] + ".key", "-out", sys.argv[1]], check=True)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[1] + ".key")
server = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
)",
                              certificate});
    // The port is printed after the certificate was written and loaded, so the file exists once
    // this returns.
    const auto port = server.first_line();
    const auto status_at = [&](std::string_view host) {
        // A new client for each call, so that no connection or setting from before the variable
        // was set is carried over.
        return HttpClient().open({.url = fmt::format("https://{}:{}/", host, port)}).head().status;
    };

    EXPECT_THAT([&] { status_at("localhost"); }, test::throws<TransferError>(HasSubstr("self-signed")));
    // OpenSSL takes its default trusted certificates from this file, which makes the self-signed
    // one acceptable.
    test::set_variable("SSL_CERT_FILE", certificate);
    // Python's bare handler defines no do_GET and answers 501, so this status proves that the
    // handshake succeeded and a request got through.
    EXPECT_EQ(status_at("localhost"), 501);
    // The certificate is trusted by now and the server is the same; only the name differs from the
    // one it was issued for.
    EXPECT_THAT([&] { status_at("127.0.0.1"); }, test::throws<TransferError>(HasSubstr("does not match")));
}

}  // namespace
}  // namespace orvex::net
