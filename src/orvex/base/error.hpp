#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace orvex {

/// The base of every error that Orvex raises. An error that replaces another failure is thrown with
/// `std::throw_with_nested`, so its cause stays attached. Failures of system calls are `std::system_error`s.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A guard or a credentials check did not hold.
struct AssertionError : Error {
    using Error::Error;
};

/// A mapping or the environment lacks an entry that is required. The message names the entry.
struct KeyError : Error {
    using Error::Error;
};

/// A wait passed its time limit.
struct TimeoutError : Error {
    using Error::Error;
};

/// A write found the disk full or the quota used up. The message names the folder; the system's error is the cause.
struct NoSpaceError : Error {
    using Error::Error;
};

/// The user interrupted the program. Deliberately no `std::exception`: ordinary handlers let it through.
struct KeyboardInterrupt {};

/// Thrown inside a task that was cancelled. Deliberately no `std::exception` either.
struct Cancelled {};

/// Throws `failure` with `cause` as its cause: for a cause that was found rather than caught.
template <typename Failure>
[[noreturn]] void throw_with_cause(const Failure& failure, const std::exception_ptr& cause) {
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(failure);
    }
}

/// The failure's own message, without its causes.
std::string message_of(const std::exception_ptr& failure);

/// The failure's message followed by those of its causes, separated by ": ". A cause that the message already ends
/// with is not repeated.
std::string describe(const std::exception& failure);
std::string describe(const std::exception_ptr& failure);

/// True when the failure or one of its causes is a `std::system_error` for ENOSPC or EDQUOT: waiting makes no room.
bool is_out_of_space(const std::exception_ptr& failure);

/// True when the failure or one of its causes is a `std::system_error` for EMFILE or ENFILE: the process, or the
/// system, has no descriptor to spare. Trying again only finds the same.
bool is_out_of_files(const std::exception_ptr& failure);

/// True for what either of the two finds: a want that trying again at once does not mend.
bool is_out_of_resources(const std::exception_ptr& failure);

/// The process's soft limit on open files, which `ulimit -n` shows.
long open_files_limit();

/// True when the failure or one of its causes is a want of memory: std::bad_alloc, ENOMEM, OpenCV's error for a buffer
/// that it could not allocate, a library that the dynamic loader could not map, or, while the process's memory is
/// limited, a thread that could not start.
bool is_out_of_memory(const std::exception_ptr& failure);

/// `text`, which tells of the failure, and for a failure that a want of descriptors or of memory explains, a sentence
/// that names the limit and what the user can do.
std::string with_advice_on_limits(const std::string& text, const std::exception_ptr& failure);

/// `describe` with advice on limits: the line with which a program that the failure ends tells of it.
std::string explain(const std::exception_ptr& failure);

/// True when the failure or one of its causes is a KeyboardInterrupt.
bool is_interrupt(const std::exception_ptr& failure);

/// Throws the `std::system_error` for the current `errno`. `subject` names the file or the call.
[[noreturn]] void throw_errno(const std::string& subject);

}  // namespace orvex
