/*
 * Checks how a caught failure turns into text: the first test covers the advice that explain adds
 * to describe's message, the second how describe joins a message to its cause. Both build their
 * failures with one helper, which nests a cause inside an Error. The first also moves this
 * process's own limit on address space, since the advice depends on it.
 */
#include "orvex/base/error.hpp"

#include <new>
#include <system_error>

#include <sys/resource.h>

#include "orvex/base/scope_exit.hpp"

#include "support/support.hpp"

namespace orvex {
namespace {

using testing::EndsWith;

template <typename Failure>
std::exception_ptr caused_by(Failure cause, const std::string& message = "couldn't read") {
    // A cause can be nested only while it is being handled, so it is thrown and caught first; the
    // second throw then captures it beside the message.
    try {
        throw cause;
    } catch (...) {
        try {
            std::throw_with_nested(Error(message));
        } catch (...) {
            return std::current_exception();
        }
    }
}

TEST(Explain, NamesTheLimitThatAFailureRanInto) {
    rlimit usual{};
    ::getrlimit(RLIMIT_AS, &usual);
    // The limit belongs to the whole process, so it must be put back however this test ends, or
    // later tests would run under it.
    const ScopeExit restore([&] { ::setrlimit(RLIMIT_AS, &usual); });
    const auto limit_memory = [&](bool is_limited) {
        rlimit memory = usual;
        // 1 << 50 bytes are 1 << 30 = 1073741824 MB, the figure in the advice: a limit, yet far
        // too high for the test itself to run into. Otherwise the soft limit rises to the hard
        // one.
        memory.rlim_cur = is_limited ? rlim_t{1} << 50 : usual.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &memory), 0);
    };
    const std::string files = ". The process may have " + std::to_string(open_files_limit()) +
                              " open files at once: raise the limit with ulimit -n";
    const std::string memory =
        ". The process ran out of memory, of which it may use 1073741824 MB: raise the limit "
        "with ulimit -v";
    const std::string system = ". The system ran out of memory";
    const auto thread = std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));

    struct Case {
        std::exception_ptr failure;
        bool is_limited;
        std::string advice;
    };
    for (const auto& [failure, is_limited, advice] : {
             Case{caused_by(std::system_error(EMFILE, std::generic_category(), "open")), false, files},
             Case{caused_by(std::system_error(ENFILE, std::generic_category(), "open")), true, files},
             Case{caused_by(std::bad_alloc()), false, system},
             Case{caused_by(std::bad_alloc()), true, memory},
             Case{caused_by(std::system_error(ENOMEM, std::generic_category(), "mmap")), true, memory},
             Case{caused_by(Error("libcodecs.so: failed to map segment from shared object")), true, memory},
             Case{caused_by(std::runtime_error("OpenCV(4.6.0) alloc.cpp:73: error: (-4:Insufficient memory) Failed to "
                                               "allocate 360000 bytes in function 'OutOfMemoryError'")),
                  false, system},
             // Without a limit on memory, a thread may want for other reasons.
             Case{caused_by(thread), true, memory},
             Case{caused_by(thread), false, ""},
             Case{caused_by(std::runtime_error("pthread_create has failed: Resource temporarily unavailable")), true,
                  memory},
             Case{caused_by(std::system_error(ENOSPC, std::generic_category(), "write")), true, ""},
         }) {
        limit_memory(is_limited);
        EXPECT_EQ(explain(failure), describe(failure) + advice);
    }
}

TEST(Describe, RepeatsNoCauseThatTheMessageEndsWith) {
    const auto cause = std::system_error(EMFILE, std::generic_category(), "socket");
    // The message already ends with the cause's own text, so that text must appear once, not
    // twice.
    EXPECT_EQ(describe(caused_by(cause, std::string("couldn't connect: ") + cause.what())),
              "couldn't connect: socket: Too many open files");
    EXPECT_THAT(describe(caused_by(cause, "couldn't connect")), EndsWith("connect: socket: Too many open files"));
}

}  // namespace
}  // namespace orvex
