#include "orvex/base/error.hpp"

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include <boost/system/system_error.hpp>
#include <fmt/core.h>
#include <sys/resource.h>

namespace orvex {

std::string message_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (const KeyboardInterrupt&) {
        return "interrupted";
    } catch (const Cancelled&) {
        return "cancelled";
    } catch (...) {
        return "unknown error";
    }
}

std::string describe(const std::exception& failure) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&failure);
    if (nested == nullptr || !nested->nested_ptr()) {
        return failure.what();
    }
    const std::string message = failure.what();
    const auto cause = describe(nested->nested_ptr());
    return message.ends_with(": " + cause) ? message : message + ": " + cause;
}

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return message_of(failure);
    }
}

namespace {

/// True when the failure or one of its causes is a `std::system_error` whose code `is_wanted` takes. Asio's failures
/// are Boost's errors, which its own code of the system's becomes.
bool has_system_cause(const std::exception_ptr& failure, bool (*is_wanted)(const std::error_code&)) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (const auto* system = dynamic_cast<const std::system_error*>(&error);
            system != nullptr && is_wanted(system->code())) {
            return true;
        }
        if (const auto* boost = dynamic_cast<const boost::system::system_error*>(&error);
            boost != nullptr && boost->code().category() == boost::system::system_category() &&
            is_wanted(std::error_code(boost->code().value(), std::system_category()))) {
            return true;
        }
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        return nested != nullptr && nested->nested_ptr() && has_system_cause(nested->nested_ptr(), is_wanted);
    } catch (...) {
        return false;
    }
}

bool is_no_space(const std::error_code& code) {
    return code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category());
}

bool is_no_descriptor(const std::error_code& code) {
    return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

}  // namespace

bool is_out_of_space(const std::exception_ptr& failure) {
    return has_system_cause(failure, is_no_space);
}

bool is_out_of_files(const std::exception_ptr& failure) {
    return has_system_cause(failure, is_no_descriptor);
}

bool is_out_of_resources(const std::exception_ptr& failure) {
    return has_system_cause(failure,
                            [](const std::error_code& code) { return is_no_space(code) || is_no_descriptor(code); });
}

long open_files_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(files.rlim_cur);
}

namespace {

/// The soft limit on the process's memory, which `ulimit -v` shows, in bytes; none when there is no limit.
std::optional<rlim_t> memory_limit() {
    rlimit memory{};
    if (::getrlimit(RLIMIT_AS, &memory) != 0 || memory.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    return memory.rlim_cur;
}

/// glibc's dynamic loader gives no code with the text of a library that it could not map.
constexpr std::string_view UNMAPPED_LIBRARY = "failed to map segment from shared object";

/// TBB, which runs OpenCV's parallel loops, reports a thread that it could not start with no code either.
constexpr std::string_view UNSTARTED_THREAD = "pthread_create has failed";

/// OpenCV's own error for a buffer that it could not allocate, whose code this room can't know without OpenCV.
constexpr std::string_view UNALLOCATED_BUFFER = "(-4:Insufficient memory)";

/// True when the failure or one of its causes is a `std::exception` that `is_wanted` takes.
bool has_cause(const std::exception_ptr& failure, const std::function<bool(const std::exception&)>& is_wanted) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        if (is_wanted(error)) {
            return true;
        }
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        return nested != nullptr && nested->nested_ptr() && has_cause(nested->nested_ptr(), is_wanted);
    } catch (...) {
        return false;
    }
}

bool says(const std::exception& error, std::string_view text) {
    return std::string_view(error.what()).find(text) != std::string_view::npos;
}

}  // namespace

bool is_out_of_memory(const std::exception_ptr& failure) {
    // A thread's stack is memory too, but without a limit on memory a thread may fail to start for other reasons.
    const bool is_limited = memory_limit().has_value();
    return has_system_cause(failure,
                            [](const std::error_code& code) { return code == std::errc::not_enough_memory; }) ||
           (is_limited && has_system_cause(failure,
                                           [](const std::error_code& code) {
                                               return code == std::errc::resource_unavailable_try_again;
                                           })) ||
           has_cause(failure, [&](const std::exception& error) {
               return dynamic_cast<const std::bad_alloc*>(&error) != nullptr || says(error, UNMAPPED_LIBRARY) ||
                      says(error, UNALLOCATED_BUFFER) || (is_limited && says(error, UNSTARTED_THREAD));
           });
}

std::string with_advice_on_limits(const std::string& text, const std::exception_ptr& failure) {
    constexpr rlim_t MEGABYTE = 1024 * 1024;
    if (is_out_of_files(failure)) {
        return fmt::format("{}. The process may have {} open files at once: raise the limit with ulimit -n", text,
                           open_files_limit());
    }
    if (!is_out_of_memory(failure)) {
        return text;
    }
    if (const auto limit = memory_limit()) {
        return fmt::format(
            "{}. The process ran out of memory, of which it may use {} MB: raise the limit with ulimit -v", text,
            *limit / MEGABYTE);
    }
    return text + ". The system ran out of memory";
}

std::string explain(const std::exception_ptr& failure) {
    return with_advice_on_limits(describe(failure), failure);
}

bool is_interrupt(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const KeyboardInterrupt&) {
        return true;
    } catch (const std::exception& error) {
        const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        return nested != nullptr && nested->nested_ptr() && is_interrupt(nested->nested_ptr());
    } catch (...) {
        return false;
    }
}

void throw_errno(const std::string& subject) {
    throw std::system_error(errno, std::generic_category(), subject);
}

}  // namespace orvex
