#include "orvex/agent/machine_client.hpp"
#include "orvex/agent/machines.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/platform/asserts.hpp"
#include "orvex/platform/authentication.hpp"
#include "orvex/system/system.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

std::string guarded_project() {
    asserts::is_authenticated();
    return authentication::chosen_project();
}

/// A reply that was not JSON arrives as an empty object, which must not pass for a record.
void print_reply(const Json& reply) {
    if (reply.is_object() && reply.empty()) {
        throw Error("the platform's reply holds no record");
    }
    print_record(reply);
}

void register_machine(const Arguments&) {
    const auto project = guarded_project();
    print_result(machines::register_(project, system::get_machine_specifications()));
}

void list(const Arguments&) {
    print_reply(machines::get_all(guarded_project()));
}

void show(const Arguments& arguments) {
    print_reply(machines::get(arguments.at("UUID"), guarded_project()));
}

void unregister(const Arguments& arguments) {
    machines::unregister(arguments.at("UUID"), guarded_project());
    log::info("machine unregistered");
}

void connect(const Arguments& arguments) {
    asserts::is_authenticated();
    asserts::setup_completed();
    system::set_using_raw_code(!arguments.contains("--containers"));

    machines::MachineClient machine(arguments.at("UUID"));
    const ScopeExit end_tasks(loop::cancel_all);
    try {
        machine.connect();
    } catch (const KeyboardInterrupt&) {
        return;
    }
    machine.listen();
}

}  // namespace

Command machine_command() {
    const Parameter uuid{.name = "UUID", .help = "The machine's identifier", .required = true};
    const Parameter containers{.name = "--containers",
                               .help = "Run algorithms in containers, not from their code",
                               .kind = Parameter::Kind::FLAG};
    return {
        .name = "machine",
        .help = "Manage the machines of the chosen project",
        .commands =
            {
                {.name = "register", .help = "Add this machine and print its identifier", .run = register_machine},
                {.name = "list", .help = "Print all machines", .run = list},
                {.name = "show", .help = "Print one machine", .parameters = {uuid}, .run = show},
                {.name = "unregister", .help = "Remove a machine", .parameters = {uuid}, .run = unregister},
                {.name = "connect",
                 .help = "Serve the platform's sessions until interrupted",
                 .parameters = {uuid, containers},
                 .run = connect},
            },
    };
}

}  // namespace orvex::cli
