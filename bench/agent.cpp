// A machine whose clock runs fast, so that hundreds of sessions don't each wait a second for their installer.
//   agent_bench UUID CLOCK_SPEED

#include "orvex/agent/machine_client.hpp"
#include "orvex/loop/interrupt.hpp"
#include "orvex/loop/loop.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        return 2;
    }
    orvex::loop::set_clock_speed(std::stod(argv[2]));
    const orvex::interrupt::Scope interrupts;
    orvex::machines::MachineClient machine(argv[1]);
    machine.connect();
    machine.listen();
    orvex::loop::cancel_all();
}
