#pragma once

// For a module that, preloaded into a program, stands in for the C library's `syscall`.

#include <array>
#include <cstdarg>

#include <dlfcn.h>

/// The values that follow the number in a call of `syscall`: no system call takes more than six, each of a register's
/// size.
inline std::array<long, 6> system_call_values(va_list arguments) {
    std::array<long, 6> values{};
    for (auto& value : values) {
        value = va_arg(arguments, long);
    }
    return values;
}

/// Makes the call through the C library's own `syscall`.
inline long pass_system_call_on(long number, const std::array<long, 6>& values) {
    static auto* real = reinterpret_cast<long (*)(long, ...)>(::dlsym(RTLD_NEXT, "syscall"));
    return real(number, values[0], values[1], values[2], values[3], values[4], values[5]);
}
