#include "orvex/containers/container.hpp"
#include "orvex/containers/linux.hpp"
#include "orvex/data/config.hpp"
#include "orvex/system/system.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

void set_up(const Arguments& /*arguments*/) {
    config::create_system_folder();
    linux::run_setup();
}

void print_specifications(const Arguments& /*arguments*/) {
    print_record(system::get_machine_specifications());
}

void print_information(const Arguments& /*arguments*/) {
    const auto information = system::get_all_information();
    if (information.empty()) {
        throw Error("the system's memory and boot figures can't be read");
    }
    print_record(information);
}

void list_containers(const Arguments& /*arguments*/) {
    auto entries = Json::array();
    for (const auto& algorithm : container::get_all_algorithms_running()) {
        entries.push_back({{"id", algorithm.id}, {"name", algorithm.name}});
    }
    print_record(entries);
}

void kill_containers(const Arguments& arguments) {
    if (arguments.contains("ID") == arguments.contains("--all")) {
        throw UsageError("give either an ID or --all");
    }
    if (arguments.contains("--all")) {
        container::kill_all_algorithms();
    } else {
        container::kill_algorithm(arguments.at("ID"));
    }
}

}  // namespace

Command setup_command() {
    return {.name = "setup", .help = "Create the system folder and prepare this host for containers", .run = set_up};
}

Command system_command() {
    return {
        .name = "system",
        .help = "Describe this machine",
        .commands = {
            {.name = "specifications", .help = "Print what it is registered with", .run = print_specifications},
            {.name = "information", .help = "Print its system, CPU, GPU and memory figures", .run = print_information},
        }};
}

Command containers_command() {
    const Command kill{
        .name = "kill",
        .help = "Stop and remove one of them, or all",
        .parameters = {{.name = "ID", .help = "The container's identifier or name"},
                       {.name = "--all", .help = "Every algorithm container", .kind = Parameter::Kind::FLAG}},
        .run = kill_containers};
    return {.name = "containers",
            .help = "Manage the running algorithm containers",
            .commands = {{.name = "list", .help = "Print them", .run = list_containers}, kill}};
}

}  // namespace orvex::cli
