/*
 * Checks how a signal or an in-process request becomes a KeyboardInterrupt in whatever wait the
 * main thread is in. The pending interrupt is state that outlives a single wait, so each round
 * here has to use up what it raised, or the next wait would end early.
 */
#include "orvex/loop/interrupt.hpp"

#include "orvex/loop/thread.hpp"

#include "support/support.hpp"

namespace orvex::interrupt {
namespace {

using namespace std::chrono_literals;

TEST(Interrupt, EndsEveryKindOfWaitOnTheMainThread) {
    const loop::Thread other;
    const std::pair<const char*, std::function<void()>> waits[] = {
        {"pause", [] { loop::pause(1h); }},
        {"loop", [] { loop::run_until_complete(loop::sleep(1h)); }},
        {"another thread's task", [&] { other.run([] { return loop::sleep(1h); }); }},
        {"pause in a background task",
         [] {
             loop::create_task([]() -> Task<> { co_return loop::pause(1h); });
             loop::run_until_complete(loop::sleep(1h));
         }},
        {"nested loop in a background task",
         [] {
             loop::create_task([]() -> Task<> { co_return loop::run_until_complete(loop::sleep(1h)); });
             loop::run_until_complete(loop::sleep(1h));
         }},
    };
    for (const auto& [name, wait] : waits) {
        for (const int signal : {SIGINT, SIGTERM}) {
            const Scope scope;
            // Declared after the scope, so it is joined before the scope ends and the signal
            // cannot arrive once the earlier handling is back.
            const std::jthread user([signal] {
                loop::pause(20ms);
                ::kill(::getpid(), signal);
            });
            EXPECT_THROW(wait(), KeyboardInterrupt) << name;
            // The throw must have used up the interrupt.
            EXPECT_FALSE(take()) << name;
        }
    }
}

TEST(Interrupt, IsLeftForTheMainThread) {
    EXPECT_FALSE(pending());
    request();
    std::jthread([] {
        EXPECT_FALSE(pending());
        EXPECT_NO_THROW(loop::pause(1ms));
    }).join();
    EXPECT_TRUE(pending());
    EXPECT_TRUE(pending()) << "asking takes nothing";
    EXPECT_THROW(check(), KeyboardInterrupt);
    EXPECT_FALSE(pending());
}

TEST(InterruptDeathTest, ASecondOneEndsTheProcess) {
    const auto impatient_user = [] {
        const Scope scope;
        ::raise(SIGINT);
        // Taking the first interrupt does not reset the count: a second signal within the same
        // scope still kills.
        take();
        ::raise(SIGINT);
    };
    EXPECT_EXIT(impatient_user(), testing::KilledBySignal(SIGINT), "");
}

TEST(InterruptDeathTest, AForkedChildEndsAsAnyProcessWould) {
    const Scope scope;
    EXPECT_EXIT(::raise(SIGTERM), testing::KilledBySignal(SIGTERM), "");
    // The child inherited this descriptor by the fork, so its signal must not show up as an
    // interrupt in the parent.
    EXPECT_FALSE(wait_readable(descriptor(), 0s));
}

TEST(Interrupt, TheEarlierHandlingComesBack) {
    const auto original = std::signal(SIGINT, SIG_IGN);
    { const Scope scope; }
    // Reads the handler that the scope left behind and reinstates the original in one call.
    EXPECT_EQ(std::signal(SIGINT, original), SIG_IGN);
}

}  // namespace
}  // namespace orvex::interrupt
