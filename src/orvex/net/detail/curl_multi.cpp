#include "orvex/net/detail/curl_multi.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <span>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/net/detail/curl_transfer.hpp"

namespace orvex::net::detail {
namespace {

using namespace std::chrono_literals;

/// How often the stall limits are looked at.
constexpr std::chrono::nanoseconds WATCHDOG_INTERVAL = 250ms;

/// Few, so that what a step has received is still in the cache when its readers get their turn.
constexpr int EVENTS_PER_STEP = 32;

/// Enough for a steady stream of transfers, and little memory while there is none.
constexpr std::size_t MOST_SPARE_HANDLES = 64;

/// Transfers admitted by all pools of the process, which share its limit on open files.
std::atomic<std::size_t> admitted_in_process = 0;

/// A transfer holds three descriptors while it looks up its host, and later a socket and its caller's file.
std::size_t transfers_that_fit() {
    constexpr rlim_t FILES_PER_TRANSFER = 3;
    constexpr rlim_t FILES_FOR_OTHERS = 128;
    constexpr rlim_t MOST_TRANSFERS = 1024;

    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const rlim_t spare = files.rlim_cur - std::min(files.rlim_cur / 2, FILES_FOR_OTHERS);
    return std::clamp<rlim_t>(spare / FILES_PER_TRANSFER, 1, MOST_TRANSFERS);
}

FileDescriptor add_timer(const FileDescriptor& events) {
    FileDescriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK), "timerfd_create");
    epoll_event event{.events = EPOLLIN, .data = {.fd = timer.get()}};
    if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, timer.get(), &event) != 0) {
        throw_errno("epoll_ctl");
    }
    return timer;
}

/// Makes the timer readable after `delay`, and no longer before that. Zero stops it.
void set_timer(const FileDescriptor& timer, std::chrono::nanoseconds delay) {
    const itimerspec setting{.it_value = {.tv_sec = delay / 1s, .tv_nsec = (delay % 1s).count()}};
    ::timerfd_settime(timer.get(), 0, &setting, nullptr);
}

CURLM* make_multi() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURLM* const multi = ready ? curl_multi_init() : nullptr;
    if (multi == nullptr) {
        throw Error("couldn't start the HTTP client");
    }
    return multi;
}

}  // namespace

CurlMulti::CurlMulti()
    : events_(::epoll_create1(EPOLL_CLOEXEC), "epoll_create"),
      curl_timer_(add_timer(events_)),
      watchdog_(add_timer(events_)),
      multi_(make_multi(), curl_multi_cleanup) {
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, on_timer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    set_timer(watchdog_, WATCHDOG_INTERVAL);
}

CurlMulti::Place CurlMulti::add(CurlTransfer& transfer) {
    if (admitted_.empty()) {
        capacity_ = transfers_that_fit();
        // Idle connections count as well: curl closes the oldest to make room.
        curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(capacity_));
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(capacity_));
    }
    const auto place = waiting_.insert(waiting_.end(), &transfer);
    admit_waiting();
    return place;
}

void CurlMulti::remove(Place place) {
    if ((*place)->admitted) {
        curl_multi_remove_handle(multi_.get(), (*place)->handle());
        admitted_.erase(place);
        --admitted_in_process;
        admit_waiting();
    } else {
        waiting_.erase(place);
    }
}

void CurlMulti::admit_waiting() {
    // Another pool's transfers may free a place at any time; the watchdog's steps look again.
    while (!waiting_.empty()) {
        if (++admitted_in_process > capacity_) {
            --admitted_in_process;
            return;
        }
        admitted_.splice(admitted_.end(), waiting_, waiting_.begin());
        CurlTransfer& transfer = *admitted_.back();
        transfer.admitted = true;
        if (const auto refusal = curl_multi_add_handle(multi_.get(), transfer.handle()); refusal != CURLM_OK) {
            transfer.fail(curl_multi_strerror(refusal));
        }
    }
}

std::pair<CURL*, bool> CurlMulti::take_handle(const std::optional<Shape>& shape) {
    if (spare_handles_.empty()) {
        return {curl_easy_init(), false};
    }
    auto spare = std::ranges::find(spare_handles_, shape, &SpareHandle::shape);
    const bool is_set = shape && spare != spare_handles_.end();
    if (!is_set) {
        spare = spare_handles_.end() - 1;
        if (spare->shape) {
            curl_easy_reset(spare->handle.get());
        }
    }
    CURL* const handle = spare->handle.release();
    spare_handles_.erase(spare);
    return {handle, is_set};
}

void CurlMulti::give_back(CURL* handle, std::optional<Shape> shape) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> owned(handle, curl_easy_cleanup);
    if (spare_handles_.size() < MOST_SPARE_HANDLES) {
        if (!shape) {
            curl_easy_reset(handle);
        }
        spare_handles_.push_back({std::move(owned), std::move(shape)});
    }
}

void CurlMulti::wait_and_step() {
    interrupt::wait_readable(events_.get());
    step();
}

void CurlMulti::drive_from_loop() {
    if (driver_.done()) {
        driver_ = loop::create_task(drive(shared_from_this()));
    }
}

Task<> CurlMulti::drive(std::shared_ptr<CurlMulti> self) {
    // Whoever outlives this task's cancellation wakes up and starts another.
    const ScopeExit wake_all([&] {
        std::ranges::for_each(self->admitted_, &CurlTransfer::wake);
        std::ranges::for_each(self->waiting_, &CurlTransfer::wake);
    });
    try {
        loop::Watch events(self->events_.get());
        while (!self->admitted_.empty() || !self->waiting_.empty()) {
            co_await events.readable();
            self->step();
        }
    } catch (const std::exception&) {
        // The next driver would only meet the same, as one that finds no descriptor for its watch does: the transfers
        // end with it instead of waking another.
        const auto fail = [failure = std::current_exception()](CurlTransfer* transfer) { transfer->fail(failure); };
        std::ranges::for_each(self->admitted_, fail);
        std::ranges::for_each(self->waiting_, fail);
    }
}

void CurlMulti::step() {
    std::array<epoll_event, EVENTS_PER_STEP> buffer;
    const int count = ::epoll_wait(events_.get(), buffer.data(), EVENTS_PER_STEP, 0);
    bool curl_is_due = false;
    bool watchdog_is_due = false;
    for (const auto& event : std::span(buffer).first(std::max(count, 0))) {
        if (event.data.fd == curl_timer_.get()) {
            curl_is_due = true;
        } else if (event.data.fd == watchdog_.get()) {
            watchdog_is_due = true;
        } else if (!interest_in(event.data.fd).wanted) {
            unwatch(event.data.fd);  // A resting connection that the server has closed, which curl finds out itself.
        } else {
            act(event.data.fd, (event.events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                                   (event.events & (EPOLLIN | EPOLLHUP | EPOLLERR) ? CURL_CSELECT_IN : 0));
        }
    }
    if (curl_is_due) {
        act(CURL_SOCKET_TIMEOUT, 0);
        curl_deadline_.reset();
        set_timer(curl_timer_, 0ns);
        // curl calls back only when its next deadline differs from the last that it told.
        long milliseconds = -1;
        curl_multi_timeout(multi_.get(), &milliseconds);
        on_timer(multi_.get(), milliseconds, this);
    }
    collect_ended();

    // Only once all that was waiting has been read: a thread that was busy elsewhere is no silent peer.
    if (watchdog_is_due && count < EVENTS_PER_STEP) {
        set_timer(watchdog_, WATCHDOG_INTERVAL);
        admit_waiting();
        for (CurlTransfer* const transfer : admitted_) {
            if (transfer->fail_if_stalled()) {
                curl_multi_remove_handle(multi_.get(), transfer->handle());
            }
        }
    }
}

void CurlMulti::act(curl_socket_t socket, int events) {
    int running = 0;
    if (const auto result = curl_multi_socket_action(multi_.get(), socket, events, &running); result != CURLM_OK) {
        for (CurlTransfer* const transfer : admitted_) {
            transfer->fail(curl_multi_strerror(result));
        }
    }
}

void CurlMulti::collect_ended() {
    int left = 0;
    while (const CURLMsg* const message = curl_multi_info_read(multi_.get(), &left)) {
        CurlTransfer::of(message->easy_handle).end(message->data.result);
    }
}

CURLSH* CurlMulti::cookie_jar() {
    if (!cookie_jar_) {
        cookie_jar_.reset(curl_share_init());
        curl_share_setopt(cookie_jar_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    return cookie_jar_.get();
}

CurlMulti::Interest& CurlMulti::interest_in(curl_socket_t socket) {
    const auto number = static_cast<std::size_t>(socket);
    if (number >= interests_.size()) {
        interests_.resize(number + 1);
    }
    return interests_[number];
}

void CurlMulti::unwatch(curl_socket_t socket) {
    auto& interest = interest_in(socket);
    if (interest.events != 0) {
        ::epoll_ctl(events_.get(), EPOLL_CTL_DEL, socket, nullptr);
    }
    interest = {.own = interest.own};
}

curl_socket_t CurlMulti::open_socket(void* self, curlsocktype, curl_sockaddr* address) {
    // Not inherited by the programs that we start.
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket != CURL_SOCKET_BAD) {
        static_cast<CurlMulti*>(self)->interest_in(socket) = {.own = true};
    }
    return socket;
}

int CurlMulti::close_socket(void* self, curl_socket_t socket) {
    // Closing alone would not take the socket out of epoll's set while a child that we forked still holds it.
    auto& multi = *static_cast<CurlMulti*>(self);
    multi.unwatch(socket);
    multi.interest_in(socket).own = false;
    return ::close(socket);
}

int CurlMulti::on_socket(CURL*, curl_socket_t socket, int wanted, void* self, void*) {
    auto& multi = *static_cast<CurlMulti*>(self);
    auto& interest = multi.interest_in(socket);
    if (wanted == CURL_POLL_REMOVE) {
        // A socket of curl's that is not ours, such as a name lookup's, may close without a word to us.
        if (interest.own) {
            interest.wanted = false;
        } else {
            multi.unwatch(socket);
        }
        return 0;
    }
    const std::uint32_t events = (wanted & CURL_POLL_IN ? EPOLLIN : 0U) | (wanted & CURL_POLL_OUT ? EPOLLOUT : 0U);
    interest.wanted = true;
    if (interest.own && interest.events == events) {
        return 0;
    }
    epoll_event event{.events = events, .data = {.fd = socket}};
    // A socket that can't be watched runs into its transfer's limits; to say so here would end all transfers.
    const int first = interest.events != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(multi.events_.get(), first, socket, &event) != 0) {
        ::epoll_ctl(multi.events_.get(), first == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event);
    }
    interest.events = events;
    return 0;
}

int CurlMulti::on_timer(CURLM*, long milliseconds, void* self) {
    // curl moves its deadline several times for each transfer. A timer that goes off early does no harm.
    auto& multi = *static_cast<CurlMulti*>(self);
    const auto delay = std::chrono::milliseconds(milliseconds) + 1ns;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    if (milliseconds >= 0 && (!multi.curl_deadline_ || deadline < *multi.curl_deadline_)) {
        multi.curl_deadline_ = deadline;
        set_timer(multi.curl_timer_, delay);
    }
    return 0;
}

}  // namespace orvex::net::detail
