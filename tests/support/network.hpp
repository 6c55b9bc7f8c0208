#pragma once

#include "orvex/base/file_descriptor.hpp"

namespace orvex::test {

/// Moves the calling thread into a network of its own, where loopback is all there is, and back when it goes. The
/// threads and programs that the thread starts meanwhile stay in that network, so they reach nothing else and find
/// every port free.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();

    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    /// False where namespaces are not to be had, as for anyone but root: the thread then stayed where it was.
    bool entered() const { return static_cast<bool>(original_); }

private:
    void leave() const;

    FileDescriptor original_;
};

}  // namespace orvex::test
