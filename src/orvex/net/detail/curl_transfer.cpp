#include "orvex/net/detail/curl_transfer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "orvex/base/settings.hpp"
#include "orvex/base/text.hpp"
#include "orvex/net/detail/url.hpp"

namespace orvex::net::detail {
namespace {

constexpr const char* PROTOCOLS = "http,https";
constexpr long MAX_REDIRECTS = 20;

/// A transfer pauses while this much waits for its reader.
constexpr std::size_t READ_AHEAD = 128 * 1024;

/// The most that one system call takes from the socket. Gzip unpacks it to at most 1032 times as much, which must
/// fit into the 64 MiB that curl will hold for a paused transfer.
constexpr long RECEIVE_SIZE = 48L * 1024;

/// A head that goes on beyond this many fields is an attack on our memory.
constexpr std::size_t MAX_HEADERS = 1000;

long to_milliseconds(Seconds span) {
    return std::chrono::ceil<std::chrono::milliseconds>(span).count();
}

std::vector<std::string> header_lines(const HttpFields& headers) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) {
        // To curl, "Name:" means to leave the header out, and "Name;" to send it empty.
        lines.push_back(value.empty() ? name + ";" : fmt::format("{}: {}", name, value));
        if (lines.back().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
            throw Error(fmt::format("the header \"{}\" holds a line break or a NUL", name));
        }
    }
    for (const std::string unasked : {"accept", "accept-encoding", "content-type", "expect"}) {
        if (std::ranges::none_of(headers, [&](const auto& field) { return text::lower(field.first) == unasked; })) {
            lines.push_back(unasked + ":");
        }
    }
    return lines;
}

using HeaderLines = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderLines to_list(const HttpFields& headers) {
    HeaderLines list(nullptr, curl_slist_free_all);
    for (const auto& line : header_lines(headers)) {
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    return list;
}

/// Those of a call without headers of its own, as most downloads are. curl only reads them, from any thread.
curl_slist* unasked_header_lines() {
    static const HeaderLines lines = to_list({});
    return lines.get();
}

}  // namespace

CurlTransfer::CurlTransfer(std::shared_ptr<CurlMulti> multi, HttpCall call)
    : multi_(std::move(multi)), call_(std::move(call)), shape_(plain_shape()) {
    const auto [handle, is_set] = multi_->take_handle(shape_);
    easy_.reset(handle);
    if (is_set) {
        set(CURLOPT_URL, sendable(call_.url).c_str());
    } else {
        set_request();
        set_connection();
    }
    set_callbacks();
    place_ = multi_->add(*this);
}

CurlTransfer::~CurlTransfer() {
    multi_->remove(place_);
    // Resetting a handle that has taken cookies leaks curl's list of cookie files.
    if (!call_.use_cookies) {
        multi_->give_back(easy_.release(), shape_);
    }
}

std::optional<CurlMulti::Shape> CurlTransfer::plain_shape() const {
    if (call_.method != "GET" || !call_.body.empty() || !call_.headers.empty() || call_.use_cookies ||
        !call_.unix_socket.empty()) {
        return std::nullopt;
    }
    return CurlMulti::Shape{
        .connect_milliseconds = to_milliseconds(call_.limits.connect),
        .total_milliseconds = to_milliseconds(call_.limits.total.value_or(Seconds::zero())),
        .follow_redirects = call_.follow_redirects,
        .direct = is_direct(),
        .certificates = settings::variable("SSL_CERT_FILE").value_or(""),
    };
}

curl_slist* CurlTransfer::own_header_lines() {
    header_lines_ = to_list(call_.headers);
    return header_lines_.get();
}

template <typename Value>
void CurlTransfer::set(CURLoption option, Value value) {
    if (const auto result = curl_easy_setopt(handle(), option, value); result != CURLE_OK) {
        throw Error(fmt::format("couldn't prepare the HTTP request: {}", curl_easy_strerror(result)));
    }
}

void CurlTransfer::set_request() {
    set(CURLOPT_URL, sendable(call_.url).c_str());
    if (!call_.body.empty() || call_.method == "POST" || call_.method == "PUT") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call_.body.size()));
        set(CURLOPT_POSTFIELDS, call_.body.data());
    }
    if (call_.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (call_.method != "POST") {
        set(CURLOPT_CUSTOMREQUEST, call_.method.c_str());
    }
    set(CURLOPT_HTTPHEADER, call_.headers.empty() ? unasked_header_lines() : own_header_lines());
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_FOLLOWLOCATION, call_.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    // Turned into a GET, a redirected POST would seem to succeed and do nothing.
    set(CURLOPT_POSTREDIR, long{CURL_REDIR_POST_301 | CURL_REDIR_POST_302});
    if (call_.use_cookies) {
        set(CURLOPT_SHARE, multi_->cookie_jar());
        set(CURLOPT_COOKIEFILE, "");  // No file: this switches cookies on.
    }
}

bool CurlTransfer::is_direct() const {
    // A proxy's idea of this machine is itself, so it would never reach a container or the local platform.
    return !call_.unix_socket.empty() || call_.url.starts_with("http://127.0.0.1:");
}

void CurlTransfer::set_connection() {
    set(CURLOPT_PROTOCOLS_STR, PROTOCOLS);
    set(CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS);
    set(CURLOPT_CONNECTTIMEOUT_MS, to_milliseconds(call_.limits.connect));
    set(CURLOPT_TIMEOUT_MS, to_milliseconds(call_.limits.total.value_or(Seconds::zero())));
    set(CURLOPT_BUFFERSIZE, RECEIVE_SIZE);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_QUICK_EXIT, 1L);  // Dropping a transfer must not wait for a name lookup that hangs.
    set(CURLOPT_OPENSOCKETFUNCTION, open_socket);
    set(CURLOPT_CLOSESOCKETFUNCTION, CurlMulti::close_socket);
    set(CURLOPT_CLOSESOCKETDATA, multi_.get());
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!call_.unix_socket.empty()) {
        set(CURLOPT_UNIX_SOCKET_PATH, call_.unix_socket.c_str());
    }
    if (is_direct()) {
        set(CURLOPT_PROXY, "");
    }
    if (const auto file = settings::variable("SSL_CERT_FILE"); file && !file->empty()) {
        set(CURLOPT_CAINFO, file->c_str());
    }
    // With a folder as well as a file, curl would read the certificates anew for each connection.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

void CurlTransfer::set_callbacks() {
    set(CURLOPT_PRIVATE, this);
    set(CURLOPT_OPENSOCKETDATA, this);
    set(CURLOPT_ERRORBUFFER, error_text_.data());
    set(CURLOPT_PREREQFUNCTION, on_connected);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, this);
    set(CURLOPT_NOPROGRESS, call_.body.empty() ? 1L : 0L);
}

bool CurlTransfer::has_news(bool for_head) const {
    return ended_ || !arrived_.empty() || (for_head && has_head_);
}

void CurlTransfer::require_head() const {
    if (!has_head_) {
        std::rethrow_exception(failure_);
    }
}

void CurlTransfer::wait(bool for_head) {
    while (!has_news(for_head)) {
        multi_->wait_and_step();
    }
    require_head();
}

Task<> CurlTransfer::async_wait(bool for_head) {
    while (!has_news(for_head)) {
        multi_->drive_from_loop();
        co_await loop::suspend([this](loop::Waker waker) { reader_ = std::move(waker); });
    }
    require_head();
}

void CurlTransfer::wake() {
    if (reader_) {
        (*reader_)();
    }
}

std::string_view CurlTransfer::take_piece() {
    taken_.clear();
    taken_.swap(arrived_);
    if (taken_.empty() && failure_) {
        std::rethrow_exception(failure_);
    }
    if (paused_ && !ended_) {
        last_sign_of_life_ = Clock::now();
        if (const auto result = curl_easy_pause(handle(), CURLPAUSE_CONT); result != CURLE_OK) {
            end(result);
        }
        paused_ = false;
    }
    return taken_;
}

CurlTransfer& CurlTransfer::of(CURL* handle) {
    void* self = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &self);
    return *static_cast<CurlTransfer*>(self);
}

void CurlTransfer::end(CURLcode result) {
    if (std::exchange(ended_, true)) {
        return;
    }
    const auto reason = reason_of(result);
    if (result == CURLE_OK) {
        has_head_ = true;
    } else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) {
        failure_ = std::make_exception_ptr(Error(reason));
    } else {
        failure_ = std::make_exception_ptr(TransferError(reason));
    }
    if (result == CURLE_COULDNT_CONNECT && (socket_error_ == EMFILE || socket_error_ == ENFILE)) {
        // curl doesn't tell why it had no socket. The system's word goes with its own, so that the caller knows that
        // to try again at once only finds the same.
        try {
            try {
                throw std::system_error(socket_error_, std::generic_category(), "socket");
            } catch (const std::system_error&) {
                std::throw_with_nested(TransferError(reason));
            }
        } catch (const TransferError&) {
            failure_ = std::current_exception();
        }
    }
    wake();
}

std::string CurlTransfer::reason_of(CURLcode result) const {
    long os_error = 0;
    if (result == CURLE_COULDNT_CONNECT && !call_.unix_socket.empty() &&
        curl_easy_getinfo(handle(), CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error != 0) {
        // curl would name the host and port of the address, which over a socket file are only placeholders.
        return fmt::format("couldn't connect to the socket {}: {}", call_.unix_socket.string(),
                           std::strerror(static_cast<int>(os_error)));
    }
    return error_text_[0] != '\0' ? error_text_.data() : curl_easy_strerror(result);
}

void CurlTransfer::fail(const std::string& reason) {
    if (!std::exchange(ended_, true)) {
        failure_ = std::make_exception_ptr(TransferError(reason));
        wake();
    }
}

void CurlTransfer::fail(std::exception_ptr failure) {
    if (!std::exchange(ended_, true)) {
        failure_ = std::move(failure);
        wake();
    }
}

bool CurlTransfer::fail_if_stalled() {
    const auto limit = call_.limits.stall;
    if (ended_ || paused_ || !limit || !last_sign_of_life_ || Clock::now() - *last_sign_of_life_ < *limit) {
        return false;
    }
    fail(fmt::format("the peer was silent for {} seconds", limit->count()));
    return true;
}

void CurlTransfer::take_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        long status = 0;
        curl_easy_getinfo(handle(), CURLINFO_RESPONSE_CODE, &status);
        head_ = {.status = static_cast<int>(status)};
    } else if (line.empty()) {
        // An interim reply and a redirect are followed by another head.
        const bool is_redirect = call_.follow_redirects && head_.status / 100 == 3 && head_.header("location");
        has_head_ = head_.status >= 200 && !is_redirect;
        wake();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        head_.headers.emplace_back(text::lower(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
    }
}

curl_socket_t CurlTransfer::open_socket(void* self, curlsocktype kind, curl_sockaddr* address) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    const curl_socket_t socket = CurlMulti::open_socket(transfer.multi_.get(), kind, address);
    if (socket == CURL_SOCKET_BAD) {
        transfer.socket_error_ = errno;
    }
    return socket;
}

int CurlTransfer::on_connected(void* self, char*, char*, int, int) {
    static_cast<CurlTransfer*>(self)->last_sign_of_life_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

int CurlTransfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    if (std::exchange(transfer.sent_, sent) != sent) {
        transfer.last_sign_of_life_ = Clock::now();
    }
    return 0;
}

std::size_t CurlTransfer::on_header(char* bytes, std::size_t, std::size_t size, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    transfer.last_sign_of_life_ = Clock::now();
    if (!transfer.has_head_) {  // Trailers come this way too.
        transfer.take_header_line(text::trim({bytes, size}));
    }
    return transfer.head_.headers.size() <= MAX_HEADERS ? size : CURL_WRITEFUNC_ERROR;
}

std::size_t CurlTransfer::on_body(char* bytes, std::size_t, std::size_t size, void* self) {
    auto& transfer = *static_cast<CurlTransfer*>(self);
    transfer.last_sign_of_life_ = Clock::now();
    // What curl held back during a pause is taken whole: at each new pause it would copy all the rest.
    if (transfer.arrived_.size() >= READ_AHEAD && !transfer.paused_) {
        transfer.paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.has_head_ = true;
    if (size == CURL_MAX_WRITE_SIZE && transfer.arrived_.empty()) {
        transfer.arrived_.reserve(RECEIVE_SIZE);  // More is about to follow.
    }
    transfer.arrived_.append(bytes, size);
    transfer.wake();
    return size;
}

}  // namespace orvex::net::detail
