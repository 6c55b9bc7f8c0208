#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvex/base/json.hpp"
#include "orvex/base/progress_bar.hpp"
#include "orvex/loop/task.hpp"
#include "orvex/net/http_client.hpp"
#include "orvex/transport/remote.hpp"

namespace orvex::files {

class File;

}  // namespace orvex::files

/// Calls to the platform's HTTP API, and file downloads.
namespace orvex::http {

/// The wait between two attempts.
inline constexpr Seconds RETRY_INTERVAL{5};

/// The least time between two progress reports of a download.
inline constexpr Seconds STATUS_UPDATE_INTERVAL{1};

/// The peer could not be reached, or a download failed. What went wrong is the nested cause.
struct HttpConnectionException : Error {
    HttpConnectionException() : Error("connection error. Please check your internet connection and try again") {}
};

/// What went wrong in a call: the cause that an HttpConnectionException holds, without the advice, or the failure.
std::string cause_of(const std::exception_ptr& failure);

/// The attempts that a retrying download makes at a file that the server refuses, with a status such as 404 or 410
/// (any 4xx but 408 and 429), before it gives up on it.
inline constexpr int REFUSAL_TRIES = 3;

/// A retrying download gave up: the server refused the file on every one of REFUSAL_TRIES attempts in a row.
struct FileGoneError : Error {
    FileGoneError(const std::string& url, int status);
};

struct RequestOptions {
    /// Laid over "Content-Type: application/json".
    net::HttpFields headers;
    /// Accepted, and never sent.
    net::HttpFields query_fields;
    /// The body, with "GET" as with "POST".
    Json data = Json::object();
    /// Send the token of the account that is logged in.
    bool with_auth = false;
    /// Log each failed attempt and repeat it, without limit.
    bool retry = false;
    Seconds retry_interval = RETRY_INTERVAL;
    /// With retry, a reply whose status this picks is repeated too, as an answer to `name` in the log. During a
    /// farewell it is repeated only while there is time: once the deadline is near, the caller gets the last such
    /// reply, also when the deadline cut short an attempt after it.
    std::function<bool(int status_code)> retry_statuses;
    /// How the log names the call; its address when left empty.
    std::string name;
    net::HttpLimits limits;
    /// A redirect takes the body along, wherever it leads. Without this it is a reply like any other.
    bool follow_redirects = true;
};

struct Reply {
    int status_code = 0;
    /// An empty object when the body was not JSON.
    Json data;
};

/// One JSON exchange with the platform, fixed when it is built, token included. It has connections of its own, so
/// separate requests may run on separate threads.
class HttpRequest {
public:
    /// With credentials and no account, throws the AssertionError "you are not logged in".
    explicit HttpRequest(std::string url, RequestOptions options = {});

    /// Block until a reply has come, whatever its status, but for those that `retry_statuses` repeats. Without retry
    /// they throw HttpConnectionException; with or without, an interrupt ends them at once. During a farewell, no
    /// attempt outlasts its deadline, and retrying gives up before it: with the last reply that `retry_statuses`
    /// repeated, if any attempt got one, and otherwise with farewell::TimeUp.
    Reply get() { return send("GET"); }
    Reply post() { return send("POST"); }

    const std::string& url() const { return call_.url; }
    const net::HttpFields& headers() const { return call_.headers; }
    const std::string& data() const { return call_.body; }

private:
    Reply send(const std::string& method);
    Reply attempt();

    net::HttpCall call_;
    net::HttpLimits limits_;
    bool retry_;
    Seconds retry_interval_;
    std::function<bool(int status_code)> retry_statuses_;
    std::string name_;
    net::HttpClient pool_;
};

struct DownloadOptions {
    /// Is sent {"total_size", "downloaded", "bytes_per_second"} while the body comes in. Its failures are ignored.
    std::optional<Remote> remote;
    /// Repeat a failed attempt, silently and without limit, unless the server keeps refusing the file.
    bool retry = false;
    /// The size that the file must reach, in place of the one that the reply announces.
    std::optional<std::int64_t> known_file_size;
    /// Without it, nothing is printed.
    bool with_progress_bar = true;
    /// Take an existing destination for the beginning of the file.
    bool resume = true;
    /// Advanced by one on success. Must outlive the download.
    ProgressBar* pbar = nullptr;
};

/// Fetches `url`, without credentials, into `destination`, whose folder must exist. An error reply leaves the file
/// untouched; any other failure, and cancelling, keep the bytes written so far. Throws HttpConnectionException, and
/// the Error "download cancelled" when an interrupt ends an attempt. A full disk ends the call at once with
/// NoSpaceError, with or without retry, and a process out of descriptors with the system's error, which
/// `is_out_of_files` finds; with retry, a file that the server keeps refusing ends it with FileGoneError.
Task<> download_file_from_url(std::string url, std::filesystem::path destination, DownloadOptions options = {});

/// The same into `destination`, a file that stays open and that each attempt after the first empties; never resumes. A
/// full disk names the file's path.
Task<> download_file_from_url(std::string url, files::File& destination, DownloadOptions options = {});

/// Fetches a publicly shared file from the service at ORVEX_FILE_SHARING_URL, confirming its download warning.
/// Blocks, and tries once. `total_size` is for the progress bar alone. An error reply leaves the file untouched.
void download_file_from_google_drive(const std::string& id, const std::filesystem::path& destination,
                                     std::int64_t total_size);

}  // namespace orvex::http
