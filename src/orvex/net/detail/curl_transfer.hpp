#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "orvex/net/detail/curl_multi.hpp"
#include "orvex/net/http_client.hpp"

namespace orvex::net::detail {

/// One exchange. curl's callbacks only store what comes and wake the reader, so none of its code runs inside curl.
class CurlTransfer {
public:
    CurlTransfer(std::shared_ptr<CurlMulti> multi, HttpCall call);
    ~CurlTransfer();

    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    // For the reader.

    /// Wait until there is a piece to take or the exchange is over; `for_head` is content with the head.
    void wait(bool for_head);
    Task<> async_wait(bool for_head);

    const ReplyHead& head() const { return head_; }

    /// What has come since the last call. When nothing has, throws the exchange's failure, if it failed.
    std::string_view take_piece();

    // For the pool.

    static CurlTransfer& of(CURL* handle);
    CURL* handle() const { return easy_.get(); }

    void end(CURLcode result);
    void fail(const std::string& reason);
    /// Ends the exchange with `failure`, when the pool itself can't go on.
    void fail(std::exception_ptr failure);
    bool fail_if_stalled();
    void wake();

    bool admitted = false;

private:
    using Clock = std::chrono::steady_clock;

    static curl_socket_t open_socket(void* self, curlsocktype kind, curl_sockaddr* address);
    static int on_connected(void* self, char*, char*, int, int);
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent);
    static std::size_t on_header(char* bytes, std::size_t, std::size_t size, void* self);
    static std::size_t on_body(char* bytes, std::size_t, std::size_t size, void* self);

    template <typename Value>
    void set(CURLoption option, Value value);
    std::optional<CurlMulti::Shape> plain_shape() const;
    bool is_direct() const;
    void set_request();
    curl_slist* own_header_lines();
    void set_connection();
    void set_callbacks();

    void take_header_line(std::string_view line);
    bool has_news(bool for_head) const;
    std::string reason_of(CURLcode result) const;
    void require_head() const;

    std::shared_ptr<CurlMulti> multi_;
    HttpCall call_;
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_lines_{nullptr, curl_slist_free_all};
    std::array<char, CURL_ERROR_SIZE> error_text_{};

    ReplyHead head_;
    bool has_head_ = false;
    std::string arrived_;
    std::string taken_;
    bool paused_ = false;
    bool ended_ = false;
    std::exception_ptr failure_;
    /// Why the last socket could not be opened.
    int socket_error_ = 0;
    std::optional<loop::Waker> reader_;

    /// Nothing until connected.
    std::optional<Clock::time_point> last_sign_of_life_;
    curl_off_t sent_ = 0;

    std::optional<CurlMulti::Shape> shape_;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy_{nullptr, curl_easy_cleanup};
    CurlMulti::Place place_;
};

}  // namespace orvex::net::detail
