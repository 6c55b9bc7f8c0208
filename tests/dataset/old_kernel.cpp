// Preloaded into a program, it answers its calls of openat2 with ENOSYS, as a kernel before Linux 5.6 does, and as a
// filter of system calls may. Every other system call goes through.
#include <cerrno>

#include <sys/syscall.h>

#include "system_calls.hpp"

// The name is the C library's, so it can't follow our style.
// NOLINTBEGIN
extern "C" long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    const auto values = system_call_values(arguments);
    va_end(arguments);
    if (number == SYS_openat2) {
        errno = ENOSYS;
        return -1;
    }
    return pass_system_call_on(number, values);
}
// NOLINTEND
