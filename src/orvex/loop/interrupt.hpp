#pragma once

#include <csignal>
#include <optional>

#include <sys/types.h>

#include "orvex/loop/clock.hpp"

/// The keyboard interrupt. A signal only marks it as pending and wakes the main thread, whose current or next wait
/// takes it and throws KeyboardInterrupt. Other threads never see it.
namespace orvex::interrupt {

/// While one exists, SIGINT and SIGTERM interrupt the main thread, and a second one ends the process, so that a
/// shutdown that hangs can be cut short. Afterwards the handling that was in force before comes back.
class Scope {
public:
    Scope();
    ~Scope();

    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    struct sigaction previous_interrupt_ {};
    struct sigaction previous_terminate_ {};
    bool previously_signalled_;
    pid_t previous_process_;
};

/// True while a Scope is in force in this process: the program has chosen to end on SIGINT and SIGTERM.
bool in_scope() noexcept;

/// Makes an interrupt pending. For code that caught one and can only pass it on this way. Any thread may call.
void request() noexcept;

/// True once SIGTERM has come. Code that keeps an interrupt to itself must still pass this one on.
bool terminating() noexcept;

/// The status of a program that an interrupt ended, as shells give one that the signal killed: 130 after SIGINT, 143
/// after SIGTERM.
int exit_status() noexcept;

/// Takes a pending interrupt, if there is one and this is the main thread.
bool take() noexcept;

/// Throws KeyboardInterrupt when `take` finds one.
void check();

/// True while an interrupt waits for this thread, which must be the main one, without taking it. For work inside a
/// library that can only be asked whether to stop, and must not see an exception: `check` once it has stopped.
bool pending() noexcept;

/// A descriptor that becomes readable with an interrupt, for waits that poll; -1 off the main thread.
int descriptor();

/// Blocks until `file` can be read (true) or `limit` has passed in real time (false). Throws KeyboardInterrupt.
bool wait_readable(int file, std::optional<Seconds> limit = std::nullopt);

}  // namespace orvex::interrupt
