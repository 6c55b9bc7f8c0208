/*
 * Classifies and words failures by rethrowing an exception_ptr and catching it by type. The tests
 * for a cause recurse through std::nested_exception, so a wrapped failure is still recognised;
 * has_system_cause does this for the resource tests, which differ only in the predicate they hand
 * it. KeyboardInterrupt and Cancelled are no std::exception, so a handler for that type doesn't
 * see them. An exception_ptr passed in must not be null, since rethrowing a null one is undefined.
 */
#include "orvex/base/error.hpp"

#include <cerrno>
#include <system_error>

#include <boost/system/system_error.hpp>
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
    // A nested_exception built while no exception is being handled holds a null pointer, which
    // must not be rethrown, so the message then stands alone.
    if (nested == nullptr || !nested->nested_ptr()) {
        return failure.what();
    }
    return std::string(failure.what()) + ": " + describe(nested->nested_ptr());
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
        // Only the system category is translated, because the same number in another Boost
        // category means something else. On Linux, Boost's system code 24 becomes the standard
        // library's system code 24, which equals errc::too_many_files_open, so is_no_descriptor
        // takes it.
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
    // std::errc has no name for EDQUOT, so its condition is built from the errno value.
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
    // Gives -1 both when the limit can't be read and when there is none, so a caller must test the
    // sign before taking the result for a count.
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(files.rlim_cur);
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

// Must come straight after the failed call, since anything in between may overwrite errno.
void throw_errno(const std::string& subject) {
    throw std::system_error(errno, std::generic_category(), subject);
}

}  // namespace orvex
