/*
 * Drives the calling thread's loop through run_until_complete and checks start order, nesting,
 * failures, cancellation, time limits and watches, then how that loop works together with tasks
 * and blocking work on other threads. A task made outside a run gets its turn only when the loop
 * next has control, which many tests use to place a cancel or a set at an exact moment. Tasks
 * refer to locals of their test, so they have to end before those locals go.
 */
#include "orvex/loop/loop.hpp"

#include <array>
#include <atomic>
#include <ctime>
#include <future>

#include <fcntl.h>
#include <unistd.h>

#include "orvex/base/file_descriptor.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/event.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/loop/thread.hpp"

#include "support/support.hpp"

namespace orvex::loop {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

Task<int> answer_after(Seconds interval) {
    co_await sleep(interval);
    co_return 42;
}

Task<> fail_later() {
    co_await sleep(0s);
    throw Error("broken");
}

TEST(Loop, TasksStartInOrderOnceTheLoopHasControl) {
    std::vector<std::string> steps;
    run_until_complete([&]() -> Task<> {
        // The handle is dropped at once, yet the task must still run.
        create_task([&]() -> Task<> { co_return steps.push_back("first"); });
        const auto second = create_task([&]() -> Task<> { co_return steps.push_back("second"); });
        steps.emplace_back("creator");
        co_await second.join();
    }());
    EXPECT_THAT(steps, ElementsAre("creator", "first", "second"));
}

TEST(Loop, ALongRunOfAwaitsThatNeverSuspendKeepsTheStackFlat) {
    run_until_complete([]() -> Task<> {
        Event ready;
        ready.set();
        // The event stays set, so no wait suspends. If each round left even 16 bytes on the stack,
        // a million would need 16 MB, twice the usual 8 MB of a main thread.
        for (int i = 0; i < 1'000'000; ++i) {
            co_await ready.wait();
        }
    }());
}

TEST(Loop, AFailureReachesWhoeverWaitsAndIsLoggedOtherwise) {
    const test::LogCapture log;
    EXPECT_THAT([] { run_until_complete(fail_later()); }, test::throws<Error>("broken"));
    EXPECT_THAT([] { run_until_complete(create_task(fail_later()).join()); }, test::throws<Error>("broken"));
    // failure_of turns the exception into a value, so this run itself ends normally.
    EXPECT_EQ(message_of(run_until_complete(failure_of(fail_later()))), "broken");
    // Each of the three failures above reached a waiter, so none may be logged.
    EXPECT_THAT(log.lines(), IsEmpty());

    // Keeping the handle and asking done() does not count as waiting; only a join would take the
    // failure.
    const auto orphan = create_task(fail_later());
    ASSERT_TRUE(test::eventually([&] { return orphan.done(); }));
    EXPECT_THAT(log.lines(), ElementsAre("dated_error: a background task failed: broken"));
}

TEST(Loop, ANestedRunKeepsOtherTasksRunningAndDoesNotSpin) {
    int ticks = 0;
    const auto ticker = create_task([&]() -> Task<> {
        for (; ticks < 3; ++ticks) {
            co_await sleep(100ms);
        }
    });

    const auto cpu_before = std::clock();
    run_until_complete([&]() -> Task<> {
        // Called from inside a running task: the inner run has to advance the ticker, which
        // belongs to the same loop, through its three sleeps of 100 ms.
        run_until_complete(ticker.join());
        EXPECT_EQ(run_until_complete(answer_after(0s)), 42);
        // Suspends into the outer run, which must still work after the nested ones have returned.
        co_await sleep(0s);
    }());
    EXPECT_EQ(ticks, 3);
    // std::clock counts processor time, not elapsed time. The bound is 3/20 of a second, 150 ms,
    // half of what a busy wait over the 300 ms would use.
    EXPECT_LT(std::clock() - cpu_before, CLOCKS_PER_SEC * 3 / 20) << "spinning would burn all of the 300 ms";
}

TEST(Loop, ATaskCanRunTheLoopAnyNumberOfTimes) {
    run_until_complete([]() -> Task<> {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_EQ(run_until_complete(answer_after(0s)), 42);
        }
        co_await sleep(0s);
    }());
}

TEST(Loop, CancellationPassesOrdinaryHandlersOnceAndAllowsCleaningUp) {
    std::vector<std::string> steps;
    const auto never_started = create_task([&]() -> Task<> { co_return steps.push_back("started"); });
    // Cancelled before the loop had control, so the body must never run: "started" is missing from
    // the steps below and the join throws.
    never_started.cancel();

    const auto task = create_task([&]() -> Task<> {
        try {
            steps.emplace_back("waiting");
            // failure_of catches ordinary failures but has to let Cancelled through; otherwise the
            // handler below would be skipped and "cancelled" would be missing.
            co_await failure_of(sleep(1h));
        } catch (const Cancelled&) {
            steps.emplace_back("cancelled");
        }
        // Awaiting must work again after the cancellation was caught. Were the second cancel()
        // delivered separately, it would strike here and "cleaned up" would never be added.
        co_await sleep(0s);
        steps.emplace_back("cleaned up");
    });
    ASSERT_TRUE(test::eventually([&] { return !steps.empty(); }));
    task.cancel();
    task.cancel();
    // Does not throw, because the task caught its cancellation and ended normally.
    run_until_complete(task.join());

    EXPECT_THAT(steps, ElementsAre("waiting", "cancelled", "cleaned up"));
    EXPECT_THROW(run_until_complete(never_started.join()), Cancelled);
}

TEST(Loop, ATaskCancelledAfterItWasWokenDoesNotSucceed) {
    Event event;
    const auto task = create_task(event.wait());
    // Gives the task its turn, so that it is waiting on the event before the event is set.
    run_until_complete(sleep(0s));
    event.set();
    // No turn of the loop lies between set() and this, so the task is woken but not yet resumed,
    // and the cancellation must win.
    task.cancel();
    EXPECT_THROW(run_until_complete(task.join()), Cancelled);
}

TEST(Loop, EachTimeLimitEndsItsOwnWait) {
    EXPECT_EQ(run_until_complete(with_timeout(answer_after(0s), 1h)), 42);
    EXPECT_THROW(run_until_complete(with_timeout(answer_after(1h), 1ms)), TimeoutError);

    bool swallowed = false;
    // The outer limit of 1 ms strikes while the inner one still has an hour. If the inner
    // with_timeout took that for its own expiry, failure_of would catch a TimeoutError and
    // swallowed would become true.
    const auto inner = [&]() -> Task<> { swallowed = co_await failure_of(with_timeout(sleep(1h), 1h)) != nullptr; };
    EXPECT_THROW(run_until_complete(with_timeout(inner(), 1ms)), TimeoutError);
    EXPECT_FALSE(swallowed);
}

TEST(Loop, ALimitThatPassesTooLateDoesNotHitTheNextWait) {
    run_until_complete([]() -> Task<> {
        // The nested run holds this task for 20 ms without suspending it, so the 1 ms limit passes
        // with no wait of its own to end. The work has finished by then and the call must return
        // normally.
        co_await with_timeout([]() -> Task<> { co_return run_until_complete(sleep(20ms)); }(), 1ms);
        // Long enough for a leftover expiry to strike here, which would fail the test.
        co_await sleep(5ms);
    }());
}

TEST(Loop, AFastClockShortensIntervals) {
    set_clock_speed(1e6);
    const auto start = now();
    // At a millionfold speed an hour lasts 3.6 ms of real time. now() follows the same clock, so
    // this sleep and the pause after it add up to at least two hours.
    run_until_complete(sleep(1h));
    pause(1h);
    EXPECT_GE(now() - start, 2h);
}

TEST(Loop, AWatchSeesWhatCanBeReadAtEachWaitAndGivesOthersTheirTurn) {
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    const FileDescriptor read_end(ends[0]);
    const FileDescriptor write_end(ends[1]);
    const auto put = [&] { ASSERT_EQ(::write(write_end.get(), "x", 1), 1); };
    std::vector<std::string> steps;
    run_until_complete(with_timeout(
        [&]() -> Task<> {
            Watch watch(read_end.get());
            // Runs only once the watcher below suspends, so the first wait begins on an empty
            // pipe.
            create_task([&]() -> Task<> { co_return put(); });
            co_await watch.readable();  // Woken by the write.
            // The byte is still there, though nothing has changed since the last wait.
            create_task([&]() -> Task<> {
                steps.emplace_back("other");
                co_return;
            });
            // Ready at once, yet it must pass through the loop, so that the task created just
            // before gets its turn and "other" precedes "watcher".
            co_await watch.readable();
            steps.emplace_back("watcher");
            char byte = 0;
            EXPECT_EQ(::read(read_end.get(), &byte, 1), 1);
            put();  // Before anyone waits again.
            // Lets the loop notice the new byte while no one waits on the watch. The next wait
            // must still return, although nothing more is written after it begins; otherwise the
            // limit of 10 s ends the test.
            co_await sleep(0s);
            co_await watch.readable();
        }(),
        10s));
    EXPECT_THAT(steps, ElementsAre("other", "watcher"));
}

TEST(Thread, WorkOnAnotherThreadLeavesTheLoopFree) {
    std::promise<int> handed_over;
    create_task([&]() -> Task<> { co_return handed_over.set_value(7); });
    // The worker blocks until a task on this loop sets the value, so a to_thread that held up the
    // loop would deadlock here.
    EXPECT_EQ(run_until_complete(to_thread([&] { return handed_over.get_future().get(); })), 7);
    EXPECT_THAT([] { run_until_complete(to_thread([] { throw Error("broken"); })); }, test::throws<Error>("broken"));
}

TEST(Thread, WorkHasLetGoOfWhatItOwnedWhenTheWaitEnds) {
    std::atomic<bool> released = false;
    // A shared_ptr calls its deleter even for a null pointer, so this one needs no object to
    // report its release.
    std::shared_ptr<void> slow_to_release(nullptr, [&](void*) {
        pause(50ms);
        released = true;
    });
    // The closure becomes the sole owner. The wait may end only after the closure is destroyed,
    // about 50 ms after the work itself has returned.
    run_until_complete(to_thread([owned = std::move(slow_to_release)] { pause(5ms); }));
    EXPECT_TRUE(released);
}

TEST(Thread, StoppableWorkIsStoppedByACancelOrAnInterruptAndWaitedFor) {
    EXPECT_EQ(run_until_complete(to_stoppable_thread([](const std::stop_token&) { return 7; })), 7);
    for (const bool by_interrupt : {false, true}) {
        SCOPED_TRACE(by_interrupt ? "an interrupt" : "a cancel");
        std::promise<void> started;
        std::atomic<bool> stopped = false;
        std::atomic<bool> ended = false;
        const auto work = [&](const std::stop_token& stop) {
            started.set_value();
            // The deadline turns a stop request that never comes into a failed check of stopped
            // instead of a hang.
            for (const auto give_up = std::chrono::steady_clock::now() + test::PATIENCE;
                 !stop.stop_requested() && std::chrono::steady_clock::now() < give_up;) {
                std::this_thread::yield();
            }
            stopped = stop.stop_requested();
            pause(5ms);  // What it has begun, it finishes before the wait may end.
            ended = true;
            return 0;
        };
        if (by_interrupt) {
            const std::jthread interrupter([&] {
                started.get_future().get();
                interrupt::request();
            });
            EXPECT_THROW(run_until_complete(to_stoppable_thread(work)), KeyboardInterrupt);
        } else {
            const auto waiting = create_task([&]() -> Task<> { co_await to_stoppable_thread(work); });
            // Waits by way of another thread to keep this loop running: a direct get() would block
            // the very loop that has to start the task.
            run_until_complete(to_thread([&] { started.get_future().get(); }));
            waiting.cancel();
            EXPECT_THROW(run_until_complete(waiting.join()), Cancelled);
        }
        EXPECT_TRUE(stopped);
        // Had the wait ended before the work, ended would still be false, and the work would go on
        // using locals that are about to go.
        EXPECT_TRUE(ended);
    }
}

TEST(Thread, RunsTasksAndCancelsThoseLeftAtItsEnd) {
    bool unwound = false;
    {
        const Thread thread;
        EXPECT_NE(thread.call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
        // Posted, so that create_task runs on the other thread and the task belongs to that
        // thread's loop, to be cancelled when the thread ends.
        thread.post([&] {
            create_task([&]() -> Task<> {
                const ScopeExit note([&] { unwound = true; });
                co_await sleep(1h);
            });
        });
        EXPECT_THAT([&] { thread.run(fail_later); }, test::throws<Error>("broken"));
    }
    EXPECT_TRUE(unwound);
}

TEST(Thread, AwaitsATaskOfItsOwnWithoutHoldingUpTheCallersLoop) {
    const Thread thread;
    std::atomic<bool> on_the_thread = false;
    std::promise<void> ticked;
    run_until_complete([&]() -> Task<> {
        create_task([&]() -> Task<> { co_return ticked.set_value(); });
        // The caller's id is captured when the lambda is made, on the calling thread; the body
        // then compares it with the thread it runs on.
        co_await thread.async_run([&, caller = std::this_thread::get_id()]() -> Task<> {
            on_the_thread = std::this_thread::get_id() != caller;
            ticked.get_future().get();  // Only a loop that goes on meanwhile lets this return.
            co_await sleep(1ms);
        });
    }());
    EXPECT_TRUE(on_the_thread);
    EXPECT_THAT([&] { run_until_complete(thread.async_run(fail_later)); }, test::throws<Error>("broken"));
}

TEST(Thread, TheEndOfATaskReachesItsWaiterWhileTheThreadStaysBusy) {
    const Thread thread;
    thread.post([] {
        create_task([]() -> Task<> {
            for (;;) {
                co_await sleep(0s);  // The thread always has something to run.
            }
        });
    });
    // A thread that passed on finished tasks only when idle would never report this one, and the
    // limit would end the wait.
    run_until_complete(with_timeout(thread.async_run([]() -> Task<> { co_return; }), test::PATIENCE));
}

TEST(Thread, CancellingTheWaitCancelsTheTaskAndWaitsForItsEnd) {
    const Thread thread;
    std::atomic<bool> unwound = false;
    std::promise<void> started;
    run_until_complete([&]() -> Task<> {
        const auto waiting = create_task(thread.async_run([&]() -> Task<> {
            const ScopeExit note([&] {
                pause(20ms);  // Slow to let go, so that a wait that ends early shows.
                unwound = true;
            });
            started.set_value();
            co_await sleep(1h);
        }));
        co_await to_thread([&] { started.get_future().get(); });
        waiting.cancel();
        // Repeated while the first cancellation is still under way; it must neither cut the
        // unwinding short nor end the wait early.
        waiting.cancel();
        EXPECT_THROW(co_await waiting.join(), Cancelled);
        EXPECT_TRUE(unwound);
    }());
}

TEST(Thread, AWaitCancelledBeforeTheTaskHasStartedEndsToo) {
    const Thread thread;
    std::promise<void> release;
    thread.post([held = release.get_future().share()] { held.wait(); });  // Keeps the thread from starting the task.
    bool ran = false;
    run_until_complete([&]() -> Task<> {
        const auto waiting = create_task(thread.async_run([&]() -> Task<> {
            ran = true;
            co_return;
        }));
        co_await sleep(0s);  // The wait has handed the task over.
        waiting.cancel();
        co_await sleep(0s);  // And the cancellation after it, so that the task is cancelled before its start.
        // Only now can the thread reach the task, which has been cancelled in the meantime.
        release.set_value();
        // A task that never ran must still report its end; the limit keeps a lost report from
        // hanging the test.
        EXPECT_THROW(co_await with_timeout(waiting.join(), test::PATIENCE), Cancelled);
    }());
    EXPECT_FALSE(ran);
}

TEST(Thread, AWaitCancelledAfterItsThreadHasGoneTouchesNothingOfIt) {
    auto thread = std::make_unique<Thread>();
    std::promise<void> started;
    const auto waiting = create_task(thread->async_run([&]() -> Task<> {
        started.set_value();
        co_await sleep(std::chrono::hours(1));
    }));
    run_until_complete(sleep(0s));  // The wait hands the task over.
    // Blocking is fine here, since the task has been handed over and no longer needs this loop to
    // start.
    started.get_future().wait();
    thread.reset();  // Cancels the task, whose end then waits in this loop's queue.
    waiting.cancel();
    EXPECT_THROW(run_until_complete(waiting.join()), Cancelled);
}

}  // namespace
}  // namespace orvex::loop
