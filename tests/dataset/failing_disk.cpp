// A disk that fails from some call on, for a program that it is preloaded into.
//
// It numbers, from 0, the calls that the program makes on files in ORVEX_FAILING_FOLDER or below it, whichever thread
// makes them, and fails each call from the number ORVEX_FAILING_FROM on with EIO. The process is then killed at its
// 50th failed call, as a machine whose disk has failed ends sooner or later, so that retries don't go on for ever.
// Without ORVEX_FAILING_FROM nothing fails, and at its end the process writes the number of calls that it made to the
// file ORVEX_FAILING_COUNT.
//
// Only the calls that the program makes through the C library's symbols are seen, not those the library makes itself.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "system_calls.hpp"

namespace {

constexpr long FAILURES_BEFORE_THE_END = 50;

struct Settings {
    std::string folder;
    long from = -1;
    const char* count_file = nullptr;
};

/// Never destroyed: a sync that the pull left running on a thread of its own may still be in here while the process
/// ends, and destroys its statics.
const Settings& settings() {
    static const Settings& read = *new Settings([] {
        Settings given;
        if (const char* folder = std::getenv("ORVEX_FAILING_FOLDER")) {
            given.folder = folder;
        }
        if (const char* from = std::getenv("ORVEX_FAILING_FROM")) {
            given.from = std::strtol(from, nullptr, 10);
        }
        given.count_file = std::getenv("ORVEX_FAILING_COUNT");
        return given;
    }());
    return read;
}

std::atomic<long> calls{0};
std::atomic<long> failures{0};

std::string path_of_descriptor(int descriptor) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
    char target[4096];
    const auto size = ::readlink(link, target, sizeof target - 1);
    return size < 0 ? std::string() : std::string(target, size);
}

/// The absolute path of `path`, taken from the folder open at `folder` when it is relative.
std::string absolute(int folder, const char* path) {
    if (path != nullptr && path[0] == '/') {
        return path;
    }
    std::string base;
    if (folder == AT_FDCWD) {
        char working[4096];
        base = ::getcwd(working, sizeof working) != nullptr ? working : "";
    } else {
        base = path_of_descriptor(folder);
    }
    return path == nullptr || path[0] == '\0' ? base : base + '/' + path;
}

bool is_below_folder(const std::string& path) {
    const auto& folder = settings().folder;
    return !folder.empty() && path.compare(0, folder.size(), folder) == 0 &&
           (path.size() == folder.size() || path[folder.size()] == '/');
}

/// Of the two paths of a call, the one in the folder, if either is.
std::string in_folder(std::string first, std::string second) {
    return is_below_folder(first) ? first : second;
}

/// Counts a call on `path`, and tells whether it fails.
bool fails(const std::string& path) {
    if (!is_below_folder(path)) {
        return false;
    }
    const long number = calls++;
    if (settings().from < 0 || number < settings().from) {
        return false;
    }
    if (++failures >= FAILURES_BEFORE_THE_END) {
        ::kill(::getpid(), SIGKILL);
    }
    errno = EIO;
    return true;
}

template <typename Function>
Function* next(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

__attribute__((destructor)) void write_count() {
    if (settings().count_file != nullptr && settings().from < 0) {
        if (FILE* file = std::fopen(settings().count_file, "w")) {
            std::fprintf(file, "%ld\n", calls.load());
            std::fclose(file);
        }
    }
}

mode_t mode_of(int flags, va_list arguments) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

}  // namespace

// Each passes the call on unless it fails. The names are the C library's, so they can't follow our style.
// NOLINTBEGIN
#define ON_PATH(result, name, parameters, path, arguments)             \
    extern "C" result name parameters {                                \
        static auto* real = next<result parameters>(#name);            \
        return fails(path) ? static_cast<result>(-1) : real arguments; \
    }

ON_PATH(int, creat, (const char* path, mode_t mode), absolute(AT_FDCWD, path), (path, mode))
ON_PATH(ssize_t, write, (int descriptor, const void* bytes, size_t size), path_of_descriptor(descriptor),
        (descriptor, bytes, size))
ON_PATH(ssize_t, pwrite, (int descriptor, const void* bytes, size_t size, off_t offset), path_of_descriptor(descriptor),
        (descriptor, bytes, size, offset))
ON_PATH(ssize_t, pwrite64, (int descriptor, const void* bytes, size_t size, off_t offset),
        path_of_descriptor(descriptor), (descriptor, bytes, size, offset))
ON_PATH(ssize_t, writev, (int descriptor, const iovec* pieces, int count), path_of_descriptor(descriptor),
        (descriptor, pieces, count))
ON_PATH(int, fsync, (int descriptor), path_of_descriptor(descriptor), (descriptor))
ON_PATH(int, fdatasync, (int descriptor), path_of_descriptor(descriptor), (descriptor))
ON_PATH(int, syncfs, (int descriptor), path_of_descriptor(descriptor), (descriptor))
ON_PATH(int, ftruncate, (int descriptor, off_t size), path_of_descriptor(descriptor), (descriptor, size))
ON_PATH(int, ftruncate64, (int descriptor, off_t size), path_of_descriptor(descriptor), (descriptor, size))
ON_PATH(int, fallocate, (int descriptor, int mode, off_t offset, off_t size), path_of_descriptor(descriptor),
        (descriptor, mode, offset, size))
ON_PATH(int, flock, (int descriptor, int operation), path_of_descriptor(descriptor), (descriptor, operation))
ON_PATH(int, unlink, (const char* path), absolute(AT_FDCWD, path), (path))
ON_PATH(int, unlinkat, (int folder, const char* path, int flags), absolute(folder, path), (folder, path, flags))
ON_PATH(int, remove, (const char* path), absolute(AT_FDCWD, path), (path))
ON_PATH(int, rmdir, (const char* path), absolute(AT_FDCWD, path), (path))
ON_PATH(int, mkdir, (const char* path, mode_t mode), absolute(AT_FDCWD, path), (path, mode))
ON_PATH(int, mkdirat, (int folder, const char* path, mode_t mode), absolute(folder, path), (folder, path, mode))
ON_PATH(int, rename, (const char* from, const char* to), in_folder(absolute(AT_FDCWD, to), absolute(AT_FDCWD, from)),
        (from, to))
ON_PATH(int, renameat, (int from_folder, const char* from, int to_folder, const char* to),
        in_folder(absolute(to_folder, to), absolute(from_folder, from)), (from_folder, from, to_folder, to))
ON_PATH(int, renameat2, (int from_folder, const char* from, int to_folder, const char* to, unsigned flags),
        in_folder(absolute(to_folder, to), absolute(from_folder, from)), (from_folder, from, to_folder, to, flags))
ON_PATH(int, link, (const char* from, const char* to), absolute(AT_FDCWD, to), (from, to))
ON_PATH(int, linkat, (int from_folder, const char* from, int to_folder, const char* to, int flags),
        absolute(to_folder, to), (from_folder, from, to_folder, to, flags))
ON_PATH(int, access, (const char* path, int mode), absolute(AT_FDCWD, path), (path, mode))
ON_PATH(int, stat, (const char* path, struct stat* status), absolute(AT_FDCWD, path), (path, status))
ON_PATH(int, lstat, (const char* path, struct stat* status), absolute(AT_FDCWD, path), (path, status))
ON_PATH(int, stat64, (const char* path, struct stat64* status), absolute(AT_FDCWD, path), (path, status))
ON_PATH(int, lstat64, (const char* path, struct stat64* status), absolute(AT_FDCWD, path), (path, status))
ON_PATH(int, fstatat, (int folder, const char* path, struct stat* status, int flags), absolute(folder, path),
        (folder, path, status, flags))

// How the pull resolves a path below a dataset's folder.
extern "C" long syscall(long number, ...) {
    va_list arguments;
    va_start(arguments, number);
    const auto values = system_call_values(arguments);
    va_end(arguments);
    if (number == SYS_openat2 &&
        fails(absolute(static_cast<int>(values[0]), reinterpret_cast<const char*>(values[1])))) {
        return -1;
    }
    return pass_system_call_on(number, values);
}

extern "C" DIR* opendir(const char* path) {
    static auto* real = next<DIR*(const char*)>("opendir");
    return fails(absolute(AT_FDCWD, path)) ? nullptr : real(path);
}

#define OPEN(name)                                                             \
    extern "C" int name(const char* path, int flags, ...) {                    \
        static auto* real = next<int(const char*, int, mode_t)>(#name);        \
        va_list arguments;                                                     \
        va_start(arguments, flags);                                            \
        const auto mode = mode_of(flags, arguments);                           \
        va_end(arguments);                                                     \
        return fails(absolute(AT_FDCWD, path)) ? -1 : real(path, flags, mode); \
    }
#define OPENAT(name)                                                                 \
    extern "C" int name(int folder, const char* path, int flags, ...) {              \
        static auto* real = next<int(int, const char*, int, mode_t)>(#name);         \
        va_list arguments;                                                           \
        va_start(arguments, flags);                                                  \
        const auto mode = mode_of(flags, arguments);                                 \
        va_end(arguments);                                                           \
        return fails(absolute(folder, path)) ? -1 : real(folder, path, flags, mode); \
    }
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
// NOLINTEND
