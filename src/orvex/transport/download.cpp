#include <limits>
#include <utility>

#include <fcntl.h>
#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/base/text.hpp"
#include "orvex/io/files.hpp"
#include "orvex/io/io_info.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/transport/detail/byte_bar.hpp"
#include "orvex/transport/http.hpp"

namespace orvex::http {
namespace {

namespace fs = std::filesystem;

constexpr net::HttpLimits LIMITS{.connect = Seconds{30}, .stall = Seconds{30}};

constexpr int PARTIAL_CONTENT = 206;
constexpr int RANGE_NOT_SATISFIABLE = 416;

std::int64_t size_of(const fs::path& file) {
    return static_cast<std::int64_t>(io_info::get_file_size(file));
}

bool is_compressed(const net::ReplyHead& head) {
    const auto encoding = text::lower(head.header("content-encoding").value_or(""));
    return !encoding.empty() && encoding != "identity";
}

/// The size of the whole file by a reply's "Content-Range": "bytes 5-9/10" or "bytes */10".
std::optional<std::int64_t> whole_size(const net::ReplyHead& head) {
    return text::to_number<std::int64_t>(text::split(head.header("content-range").value_or(""), '/').back());
}

/// The size that the file will have, given the `kept` bytes ahead of the body. Zero for a compressed reply, whose
/// length says nothing of that.
std::int64_t announced_size(const net::ReplyHead& head, std::int64_t kept) {
    if (is_compressed(head)) {
        return 0;
    }
    const auto length = text::to_number<std::int64_t>(head.header("content-length").value_or("0"));
    if (!length || *length < 0 || *length > std::numeric_limits<std::int64_t>::max() - kept) {
        throw Error("the reply's \"content-length\" is not a size");
    }
    // A server may send less of the rest than was asked for.
    return std::max(kept + *length, head.status == PARTIAL_CONTENT ? whole_size(head).value_or(0) : 0);
}

/// A range of compressed bytes can't follow bytes that were stored unpacked.
bool continues(const net::ReplyHead& head, std::int64_t stored) {
    const auto start = fmt::format("bytes {}-", stored);
    return head.status == PARTIAL_CONTENT && !is_compressed(head) &&
           head.header("content-range").value_or(start).starts_with(start);
}

Task<net::ReplyStream> request(std::string url, std::optional<std::int64_t> from) {
    net::HttpCall call{.url = std::move(url), .limits = LIMITS};
    if (from) {
        call.headers.emplace_back("Range", fmt::format("bytes={}-", *from));
    }
    return net::async_open(std::move(call));
}

/// Tells the remote side how far one attempt has come.
class Reporter {
public:
    Reporter(const std::optional<Remote>& remote, std::int64_t total, std::int64_t kept)
        : remote_(remote), total_(total), last_downloaded_(kept) {}

    bool is_due() const {
        return remote_ && remote_->send_download_progress && loop::now() - last_time_ >= STATUS_UPDATE_INTERVAL;
    }

    Task<> report(std::int64_t downloaded) {
        last_time_ = loop::now();
        const auto gained = static_cast<double>(downloaded - std::exchange(last_downloaded_, downloaded));
        const Json content{{"total_size", total_},
                           {"downloaded", downloaded},
                           {"bytes_per_second", static_cast<std::int64_t>(gained / STATUS_UPDATE_INTERVAL.count())}};
        try {
            co_await remote_->send_download_progress(content, remote_->channel_name);
        } catch (const std::exception&) {
            // A report is a courtesy, and no reason to lose the download.
        }
    }

private:
    const std::optional<Remote>& remote_;
    std::int64_t total_;
    std::int64_t last_downloaded_;
    Seconds last_time_ = loop::now();
};

/// Writes the body behind the first `kept` bytes of `file`, which are either all that it has or none.
Task<> store(net::ReplyStream reply, std::int64_t kept, files::File& file, const DownloadOptions& options) {
    const auto required = options.known_file_size.value_or(announced_size(reply.head(), kept));
    Reporter reporter(options.remote, required, kept);
    std::optional<ProgressBar> bar;
    if (options.with_progress_bar) {
        bar.emplace(detail::byte_bar(required)).set_count(kept);
    }

    auto downloaded = kept;
    for (auto piece = co_await reply.async_read(); !piece.empty(); piece = co_await reply.async_read()) {
        if (bar) {
            bar->advance(std::ssize(piece));
        }
        file.write(piece);
        downloaded += std::ssize(piece);
        if (reporter.is_due()) {
            co_await reporter.report(downloaded);
        }
    }
    if (downloaded < required) {
        throw Error(fmt::format("only {} of {} bytes arrived", downloaded, required));
    }
}

/// The same into the file at `destination`, which must keep its first `kept` bytes.
Task<> store(net::ReplyStream reply, std::int64_t kept, const fs::path& destination, const DownloadOptions& options) {
    files::File file(destination, O_WRONLY | O_CREAT | (kept > 0 ? O_APPEND : O_TRUNC));
    co_await store(std::move(reply), kept, file, options);
    file.close();
}

/// A reply that is not the file.
struct ErrorReply : Error {
    explicit ErrorReply(int status)
        : Error(fmt::format("the server answered with status {}", status)), status(status) {}

    int status;
};

/// The statuses that tell of the request itself, rather than of the server's state or load.
bool is_refusal(int status) {
    constexpr int REQUEST_TIMEOUT = 408;
    constexpr int TOO_MANY_REQUESTS = 429;
    return status >= 400 && status < 500 && status != REQUEST_TIMEOUT && status != TOO_MANY_REQUESTS;
}

/// Deals with a reply to a request for the whole file, or one that the server has taken for such. `destination` is a
/// path or an open file.
Task<> store_whole(net::ReplyStream reply, auto& destination, const DownloadOptions& options) {
    if (!reply.head().ok() || reply.head().status == PARTIAL_CONTENT) {
        throw ErrorReply(reply.head().status);
    }
    return store(std::move(reply), 0, destination, options);
}

/// False when the server has nothing that fits the stored bytes, so that the file must be fetched anew.
Task<bool> resume(const std::string& url, const fs::path& destination, const DownloadOptions& options) {
    const auto stored = size_of(destination);
    auto reply = co_await request(url, stored);
    const auto& head = reply.head();
    if (continues(head, stored)) {
        co_await store(std::move(reply), stored, destination, options);
        co_return true;
    }
    if (head.status == RANGE_NOT_SATISFIABLE) {
        const auto size = whole_size(head) ? whole_size(head) : options.known_file_size;
        co_return size == stored&& stored >= options.known_file_size.value_or(0);
    }
    if (head.status == PARTIAL_CONTENT) {
        co_return false;
    }
    co_await store_whole(std::move(reply), destination, options);
    co_return true;
}

Task<> attempt(const std::string& url, const fs::path& destination, const DownloadOptions& options) {
    if (options.resume && io_info::file_exists(destination) && co_await resume(url, destination, options)) {
        co_return;
    }
    co_await store_whole(co_await request(url, std::nullopt), destination, options);
}

/// Runs `attempt` until it succeeds, or fails for good. A full disk is named by `folder`.
Task<> keep_attempting(const std::string& url, const fs::path& folder, const DownloadOptions& options,
                       const auto& attempt) {
    const auto set_bar_apart = [&] {
        if (options.with_progress_bar) {
            console::print_space();
        }
    };
    for (int refusals = 0;;) {
        try {
            set_bar_apart();
            const ScopeExit afterwards(set_bar_apart);
            co_await attempt();
            break;
        } catch (const KeyboardInterrupt&) {
            std::throw_with_nested(Error("download cancelled"));
        } catch (const std::exception& failure) {
            if (is_out_of_space(std::current_exception())) {
                std::throw_with_nested(NoSpaceError("there is no space left in " + folder.string()));
            }
            if (is_out_of_files(std::current_exception())) {
                throw;  // Every attempt would meet it, and the caller is the one who can let go of descriptors.
            }
            if (!options.retry) {
                std::throw_with_nested(HttpConnectionException());
            }
            const auto* reply = dynamic_cast<const ErrorReply*>(&failure);
            refusals = reply != nullptr && is_refusal(reply->status) ? refusals + 1 : 0;
            if (refusals == REFUSAL_TRIES) {
                throw FileGoneError(url, reply->status);  // Names the status, which is all that the reply says.
            }
        }
        co_await loop::sleep(RETRY_INTERVAL);
    }
    if (options.pbar != nullptr) {
        options.pbar->advance();
    }
}

}  // namespace

FileGoneError::FileGoneError(const std::string& url, int status)
    : Error(fmt::format("gave up on {}: the server keeps answering with status {}", url, status)) {}

Task<> download_file_from_url(std::string url, fs::path destination, DownloadOptions options) {
    co_await keep_attempting(url, destination.parent_path(), options,
                             [&] { return attempt(url, destination, options); });
}

Task<> download_file_from_url(std::string url, files::File& destination, DownloadOptions options) {
    bool is_first = true;
    co_await keep_attempting(url, destination.path(), options, [&]() -> Task<> {
        if (!std::exchange(is_first, false)) {
            destination.clear();
        }
        co_await store_whole(co_await request(url, std::nullopt), destination, options);
    });
}

}  // namespace orvex::http
