/*
 * Moves a thread into a new network namespace, raises its loopback, and moves it back through a
 * descriptor of the old namespace.
 */
#include "support/network.hpp"

#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace orvex::test {
namespace {

/// A new network's loopback starts out down.
void raise_loopback() {
    const FileDescriptor control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
        throw_errno("SIOCGIFFLAGS");
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
        throw_errno("SIOCSIFFLAGS");
    }
}

}  // namespace

PrivateNetwork::PrivateNetwork() {
    // This must be opened before unshare, after which the path names the new namespace. Namespaces
    // belong to threads, hence thread-self.
    FileDescriptor original(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC), "open");
    if (::unshare(CLONE_NEWNET) != 0) {
        return;
    }
    original_ = std::move(original);
    try {
        raise_loopback();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the thread has to be moved back
        // here.
        leave();
        throw;
    }
}

PrivateNetwork::~PrivateNetwork() {
    leave();
}

void PrivateNetwork::leave() const {
    if (original_ && ::setns(original_.get(), CLONE_NEWNET) != 0) {
        std::abort();  // The tests after this one would run cut off from the machine.
    }
}

}  // namespace orvex::test
