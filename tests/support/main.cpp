#include <csignal>

#include "support/support.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(orvex::test::make_sandbox_listener().release());
    return RUN_ALL_TESTS();
}
