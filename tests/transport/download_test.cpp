#include <fmt/core.h>
#include <sys/resource.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/io/files.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/net/server.hpp"
#include "orvex/transport/http.hpp"

#include "support/child.hpp"
#include "support/support.hpp"

namespace orvex::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;

/// "abcdefgh", which is shorter than its compressed form.
const std::string GZIPPED =
    "\x1f\x8b\x08\0\0\0\0\0\x02\x03\x4b\x4c\x4a\x4e\x49\x4d\x4b\xcf\0\0\x50\x2a\xef\xae\x08\0\0\0"s;

class Download : public testing::Test {
protected:
    /// Runs a download to its end, and returns its failure and the causes as a text, empty for a success.
    std::string fetch(const net::Server& server, DownloadOptions options) {
        options.with_progress_bar = false;
        options.pbar = &files_bar;
        const auto failure =
            loop::run_until_complete(loop::failure_of(download_file_from_url(server.url(), file, options)));
        return failure ? describe(failure) : "";
    }

    bool holds(const std::string& bytes) const { return exists(file) && files::read(file) == bytes; }

    std::filesystem::path file = test::scratch() / "file";
    ProgressBar files_bar{{}};
};

TEST_F(Download, CutAtSeveralOffsetsResumesToTheRightBytes) {
    loop::set_clock_speed(1000);
    std::string content;
    for (int number = 0; content.size() < 1'000'000; ++number) {
        content += std::to_string(number);
    }
    const std::vector<std::optional<std::uint64_t>> cuts{0, 1, 16'383, 500'000, content.size() - 516'385, std::nullopt};
    std::vector<std::string> ranges;
    const net::Server server([&](net::Exchange& exchange) {
        ranges.emplace_back(exchange.request().header("range").value_or("none"));
        return exchange.respond({.body = content, .cut_after = cuts.at(ranges.size() - 1)});
    });

    EXPECT_EQ(fetch(server, {.retry = true}), "");
    EXPECT_TRUE(holds(content));
    EXPECT_THAT(ranges, ElementsAre("none", "bytes=0-", "bytes=1-", "bytes=16384-", "bytes=516384-",
                                    fmt::format("bytes={}-", content.size() - 1)));
    EXPECT_EQ(files_bar.count(), 1);
}

TEST_F(Download, TheReplyDecidesWhatBecomesOfAStoredFile) {
    const auto partial = [](const std::string& range, const std::string& body,
                            const std::string& encoding = "identity") {
        return net::Response{
            .status = 206, .headers = {{"Content-Range", range}, {"Content-Encoding", encoding}}, .body = body};
    };
    const net::Response whole{.body = "abcdefgh", .honour_range = false};
    const net::Response gzipped{.headers = {{"Content-Encoding", "gzip"}}, .body = GZIPPED, .honour_range = false};
    auto cut_gzipped = gzipped;
    cut_gzipped.cut_after = 5;
    const net::Response refused{.status = 416, .body = "refused"};

    const struct {
        const char* name;
        std::vector<net::Response> replies;
        std::string result;
        std::string failure;
        DownloadOptions options;
    } cases[] = {
        {"continued", {partial("bytes 3-7/8", "defgh")}, "ABCdefgh"},
        {"continued in part", {partial("bytes 3-4/8", "de")}, "ABCde", "only 5 of 8 bytes"},
        {"no resume", {{.body = "ab"}}, "ab", "", {.resume = false}},
        {"range ignored", {whole}, "abcdefgh"},
        {"another range", {partial("bytes 1-7/8", "bcdefgh"), whole}, "abcdefgh"},
        {"compressed range", {partial("bytes 3-27/28", GZIPPED.substr(3), "gzip"), gzipped}, "abcdefgh"},
        {"compressed and cut", {cut_gzipped}, "", "remaining"},
        {"already whole", {{.body = "abc"}}, "ABC"},
        {"whole by the known size", {refused}, "ABC", "", {.known_file_size = 3}},
        {"longer than the original", {{.body = "ab"}, {.body = "ab"}}, "ab"},
        {"refused twice", {refused, refused}, "ABC", "status 416"},
        {"error", {{.status = 503, .body = "busy"}}, "ABC", "status 503"},
        {"error without resume", {{.status = 404, .body = "gone"}}, "ABC", "status 404", {.resume = false}},
        {"short of the known size", {whole}, "abcdefgh", "only 8 of 9 bytes", {.known_file_size = 9}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        files::write(file, "ABC");
        files_bar.set_count(0);
        std::size_t served = 0;
        const net::Server server([&](net::Exchange& exchange) { return exchange.respond(row.replies.at(served++)); });

        const auto failure = fetch(server, row.options);
        EXPECT_EQ(failure.starts_with("connection error. Please check"), !row.failure.empty()) << failure;
        EXPECT_THAT(failure, HasSubstr(row.failure));
        EXPECT_EQ(files::read(file), row.result);
        EXPECT_EQ(files_bar.count(), row.failure.empty() ? 1 : 0);
        EXPECT_EQ(served, row.replies.size());
    }
}

TEST_F(Download, ABodyThatUnpacksAThousandfoldArrivesWhole) {
    const auto packed = test::run_python("import gzip, sys; sys.stdout.buffer.write(gzip.compress(bytes(70_000_000)))");
    const net::Server server([&](net::Exchange& exchange) {
        return exchange.write_raw("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n" + packed);
    });
    EXPECT_EQ(fetch(server, {}), "");
    EXPECT_EQ(file_size(file), 70'000'000U);
}

TEST_F(Download, AFullDiskEndsItAtOnceWithOrWithoutRetry) {
    int served = 0;
    const net::Server server([&](net::Exchange& exchange) {
        ++served;
        return exchange.respond({.body = "abc"});
    });
    file = "/dev/full";
    for (const bool retry : {false, true}) {
        served = 0;
        EXPECT_EQ(fetch(server, {.retry = retry}),
                  "there is no space left in /dev: /dev/full: No space left on device");
        EXPECT_EQ(served, 1);
    }
}

TEST_F(Download, WithRetryGivesUpOnAFileThatTheServerKeepsRefusing) {
    loop::set_clock_speed(1000);
    const struct {
        std::vector<int> statuses;
        int gone_with = 0;
    } cases[] = {
        {{404, 404, 404}, 404},
        {{410, 403, 400}, 400},
        {{404, 404, 200}},
        {{404, 404, 503, 404, 404, 200}},
        {{408, 408, 408, 429, 429, 429, 200}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(testing::PrintToString(row.statuses));
        remove(file);
        std::size_t served = 0;
        const net::Server server([&](net::Exchange& exchange) {
            return exchange.respond({.status = row.statuses.at(served++), .body = "abc"});
        });
        const auto start = loop::now();
        const auto failure = fetch(server, {.retry = true});
        const auto spent = loop::now() - start;
        if (row.gone_with != 0) {
            EXPECT_EQ(failure, fmt::format("gave up on {}: the server keeps answering with status {}", server.url(),
                                           row.gone_with));
            EXPECT_FALSE(exists(file));
        } else {
            EXPECT_EQ(failure, "");
            EXPECT_TRUE(holds("abc"));
        }
        EXPECT_EQ(served, row.statuses.size());
        EXPECT_GE(spent, (row.statuses.size() - 1) * RETRY_INTERVAL);
    }
}

TEST_F(Download, ReportsOnceASecondAndOutlivesAFailingReport) {
    files::write(file, "ABC");
    loop::set_clock_speed(1e-6);
    const net::Server server([&](net::Exchange& exchange) -> Task<> {
        co_await exchange.write_raw("HTTP/1.1 206 Partial Content\r\nContent-Length: 7\r\n\r\n");
        auto size = file_size(file);
        for (const std::string piece : {"d", "EF", "g", "HI", "j"}) {
            if (piece.size() == 2) {
                loop::set_clock_speed(1000);
                loop::pause(STATUS_UPDATE_INTERVAL);
                loop::set_clock_speed(1e-6);
            }
            co_await exchange.write_raw(piece);
            for (size += piece.size(); file_size(file) < size;) {
                co_await loop::sleep(0s);
            }
        }
    });
    std::vector<std::string> reports;
    Remote remote{.channel_name = "web"};
    remote.send_download_progress = [&](Json report, std::string channel) -> Task<> {
        reports.push_back(channel + " " + json::dump(report));
        throw Error("the link is down");
    };

    EXPECT_EQ(fetch(server, {.remote = remote}), "");
    EXPECT_TRUE(holds("ABCdEFgHIj"));
    EXPECT_THAT(reports, ElementsAre(R"(web {"total_size": 10, "downloaded": 6, "bytes_per_second": 3})",
                                     R"(web {"total_size": 10, "downloaded": 9, "bytes_per_second": 3})"));
}

TEST_F(Download, AnInterruptOrACancelEndsItAndKeepsTheBytes) {
    const net::Server server([](net::Exchange& exchange) -> Task<> {
        co_await exchange.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nabc");
        co_await loop::sleep(1000s);
    });
    testing::internal::CaptureStdout();
    const auto task = loop::create_task(download_file_from_url(server.url(), file, {.retry = true}));
    EXPECT_TRUE(test::eventually([&] { return holds("abc"); }));
    task.cancel();
    EXPECT_THROW(loop::run_until_complete(task.join()), Cancelled);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "what sets the bar apart goes to a terminal only";
    EXPECT_TRUE(holds("abc"));

    remove(file);
    loop::create_task([&]() -> Task<> {
        while (!holds("abc")) {
            co_await loop::sleep(1ms);
        }
        interrupt::request();
    });
    EXPECT_EQ(fetch(server, {.retry = true}), "download cancelled: interrupted");
    EXPECT_TRUE(holds("abc"));
}

TEST_F(Download, HundredsAtOnceShareConnectionsWithinTheUsualLimitOnFiles) {
    // Each body is the number of its connection, and comes late, so that the files are open together.
    const test::Child server({test::python(), "-c", R"(
import asyncio, itertools
numbers = itertools.count(1)
async def serve(reader, writer):
    body = b"%8d" % next(numbers)
    while await reader.readuntil(b"\r\n\r\n"):
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n")
        await asyncio.sleep(0.2)
        writer.write(body)
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()
asyncio.run(main())
)"});
    const auto url = "http://127.0.0.1:" + server.first_line();
    rlimit original{};
    ::getrlimit(RLIMIT_NOFILE, &original);
    const rlimit usual{.rlim_cur = 1024, .rlim_max = original.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    const ScopeExit restore([&] { ::setrlimit(RLIMIT_NOFILE, &original); });

    constexpr int COUNT = 800;
    for (int number = 0; number < COUNT; ++number) {
        loop::create_task(download_file_from_url(url, test::scratch() / std::to_string(number),
                                                 {.with_progress_bar = false, .pbar = &files_bar}));
    }
    ASSERT_TRUE(test::eventually([&] { return files_bar.count() == COUNT; }));
    for (int number = 0; number < COUNT; ++number) {
        ASSERT_LE(std::stoi(files::read(test::scratch() / std::to_string(number))), COUNT / 2);
    }
}

Task<> share_files(net::Exchange& exchange) {
    const auto& request = exchange.request();
    if (request.parameter("id") == "gone") {
        return exchange.respond({.status = 404, .body = "no such file"});
    }
    if (request.parameter("confirm")) {
        const bool in_session = request.header("cookie").value_or("").find("session=secret") != std::string_view::npos;
        return exchange.respond({.status = in_session ? 200 : 403, .body = request.target});
    }
    const std::string warning = request.parameter("id") == "small" ? "" : "yes";
    return exchange.respond({.headers = {{"Set-Cookie", "session=secret; Path=/"},
                                         {"Set-Cookie", "download_warning_7=" + warning},
                                         {"Set-Cookie", "last=1"}},
                             .body = "first reply"});
}

TEST_F(Download, ASharedFileIsConfirmedWhenTheServiceWarnsAndNoCookieIsShown) {
    const net::BackgroundServer server(share_files);
    test::set_variable("ORVEX_FILE_SHARING_URL", server.url());

    testing::internal::CaptureStdout();
    download_file_from_google_drive("a&b", file, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "session : ********\ndownload_warning_7 : ********\nid : a&b, confirm : ********\n");
    EXPECT_EQ(files::read(file), "/u/0/uc?export=download&id=a%26b&confirm=yes");

    download_file_from_google_drive("small", file, 1);
    EXPECT_THAT([&] { download_file_from_google_drive("gone", file, 1); }, test::throws<Error>(HasSubstr("404")));
    EXPECT_EQ(files::read(file), "first reply");
}

}  // namespace
}  // namespace orvex::http
