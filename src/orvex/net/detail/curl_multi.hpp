#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/loop/loop.hpp"

namespace orvex::net::detail {

class CurlTransfer;

/// A pool of connections and the transfers that use it. All its sockets and timers stand behind one descriptor, so a
/// blocking caller and the event loop drive it alike: wait until that can be read, then take a step. Each pool is
/// used by one thread, but pools on several threads may run at once: they share the process's open files.
class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
public:
    using Place = std::list<CurlTransfer*>::iterator;

    CurlMulti();

    /// Starts the transfer, at once or when its turn has come.
    Place add(CurlTransfer& transfer);
    void remove(Place place);

    /// What a handle keeps of a plain call, one without a body, headers or cookies, but for its address. A later plain
    /// call of the same shape needs only its own address and callbacks set.
    struct Shape {
        long connect_milliseconds = 0;
        long total_milliseconds = 0;
        bool follow_redirects = false;
        bool direct = false;
        std::string certificates;

        bool operator==(const Shape&) const = default;
    };

    /// A handle that an ended transfer gave back, which has its buffers already, or a new one. It has the settings of
    /// `shape` when it says so, and curl's defaults otherwise. Null when curl has no memory.
    std::pair<CURL*, bool> take_handle(const std::optional<Shape>& shape);
    /// Keeps the handle of a removed transfer for a later one; it was set for a plain call of `shape`, if any.
    void give_back(CURL* handle, std::optional<Shape> shape);

    /// Blocks until there is something to do, and does it. Throws KeyboardInterrupt.
    void wait_and_step();

    /// Makes sure that a task of this thread's loop takes the steps, for as long as there are transfers.
    void drive_from_loop();

    CURLSH* cookie_jar();

    /// The pool's own sockets, which curl opens and closes through these, from the pool's thread.
    static curl_socket_t open_socket(void* self, curlsocktype, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t socket);

private:
    /// What epoll watches of a socket, and what curl wants of it.
    struct Interest {
        std::uint32_t events = 0;
        bool wanted = false;
        /// Opened by `open_socket`, so that its closing is told.
        bool own = false;
    };

    static int on_socket(CURL*, curl_socket_t socket, int wanted, void* self, void*);
    static int on_timer(CURLM*, long milliseconds, void* self);
    static Task<> drive(std::shared_ptr<CurlMulti> self);

    void admit_waiting();
    void step();
    void act(curl_socket_t socket, int events);
    void collect_ended();
    Interest& interest_in(curl_socket_t socket);
    void unwatch(curl_socket_t socket);

    FileDescriptor events_;
    FileDescriptor curl_timer_;
    std::optional<std::chrono::steady_clock::time_point> curl_deadline_;
    FileDescriptor watchdog_;
    std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> cookie_jar_{nullptr, curl_share_cleanup};
    /// By descriptor. A connection that rests in the pool stays watched, which spares two changes of epoll's set for
    /// each transfer that takes it up again; until then its events only tell that it has closed.
    std::vector<Interest> interests_;
    // Closing connections calls back, so this goes before the descriptors do.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi_{nullptr, curl_multi_cleanup};
    struct SpareHandle {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle;
        /// Nothing for one with curl's defaults.
        std::optional<Shape> shape;
    };
    std::vector<SpareHandle> spare_handles_;
    std::list<CurlTransfer*> waiting_;
    std::list<CurlTransfer*> admitted_;
    std::size_t capacity_ = 0;
    loop::TaskHandle driver_;
};

}  // namespace orvex::net::detail
