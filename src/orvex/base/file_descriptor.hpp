#pragma once

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "orvex/base/error.hpp"

namespace orvex {

/// Owns a file descriptor and closes it.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}

    /// Takes the result of the system call named `call`, and throws its failure.
    FileDescriptor(int descriptor, const char* call) : descriptor_(descriptor) {
        if (descriptor < 0) {
            throw_errno(call);
        }
    }

    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~FileDescriptor() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }

    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }

    /// Hands the descriptor to the caller, still open.
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_ = -1;
};

/// Throws the system's error when the process has no descriptor to spare: for a library that says only that it failed,
/// where that would be why.
inline void check_descriptor_to_spare() {
    const FileDescriptor spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!spare && (errno == EMFILE || errno == ENFILE)) {
        throw_errno("open");
    }
}

}  // namespace orvex
