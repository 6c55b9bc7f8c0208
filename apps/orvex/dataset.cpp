#include <fmt/core.h>

#include "orvex/base/log.hpp"
#include "orvex/base/scope_exit.hpp"
#include "orvex/dataset/setup.hpp"
#include "orvex/loop/loop.hpp"
#include "orvex/platform/asserts.hpp"
#include "orvex/platform/authentication.hpp"
#include "orvex/system/system.hpp"

#include "command.hpp"

namespace orvex::cli {
namespace {

void pull(const Arguments& arguments) {
    asserts::is_authenticated();
    asserts::setup_completed();
    if (system::is_inside_gcloud_vm()) {
        throw Error("on a training cloud VM only a session can pull a dataset");
    }
    const Json args{{"field_path_name", "computer-vision"},
                    {"subfield_path_name", arguments.at("--subfield")},
                    {"dataset", arguments.at("NAME")},
                    {"project_id", authentication::chosen_project()}};
    setup::DatasetInstaller installer(args, {.parallel_files_count = std::stoi(arguments.at("--parallel"))});
    const ScopeExit end_downloads(loop::cancel_all);
    try {
        loop::run_until_complete([&]() -> Task<> {
            co_await installer.install();
            co_await installer.wait();
        }());
    } catch (...) {
        const auto failure = std::current_exception();
        if (is_interrupt(failure)) {
            // What has landed stays, and the record of what had not is there for the next pull.
            log::info(fmt::format("the pull was interrupted: {} goes on from where it stopped",
                                  setup::pull_command(arguments.at("NAME"), arguments.at("--subfield"))));
        } else if (is_out_of_files(failure)) {
            // The pull fits its downloads to the limit by itself, so fewer at once would not help.
            throw Error(describe(failure) + ". Raise the limit with ulimit -n");
        }
        throw;
    }
}

void translate(const Arguments& arguments) {
    const Json args{
        {"input", arguments.at("--input")}, {"output", arguments.at("--output")}, {"format", arguments.at("--format")}};
    setup::DatasetTranslator translator(args, {.from_cli = true});
    loop::run_until_complete([&]() -> Task<> {
        co_await translator.translate();
        co_await translator.wait();
    }());
}

}  // namespace

Command dataset_command() {
    const Command pull_command{
        .name = "pull",
        .help = "Fetch a dataset of the chosen project, or what has changed in it",
        .parameters = {{.name = "NAME", .help = "The dataset's name", .kind = Parameter::Kind::NAME, .required = true},
                       {.name = "--subfield",
                        .help = "What the dataset is for",
                        .fallback = std::string(setup::DEFAULT_SUBFIELD),
                        .choices = {"object-detection", "ocr"}},
                       {.name = "--parallel",
                        .help = "The most downloads at once",
                        .kind = Parameter::Kind::POSITIVE_NUMBER,
                        .fallback = std::to_string(setup::DEFAULT_PARALLEL_FILES_COUNT)}},
        .run = pull};
    const Command translate_command{
        .name = "translate",
        .help = "Write a pulled dataset in a training layout",
        .parameters = {{.name = "--input",
                        .help = "The formats/orvex folder of a pulled dataset: .../datasets/NAME/formats/orvex",
                        .required = true},
                       {.name = "--output",
                        .help = "A new or empty folder, or a translation's layout, which is replaced; what else is "
                                "in it stays",
                        .required = true},
                       {.name = "--format", .help = "The layout", .required = true, .choices = setup::label_formats()}},
        .run = translate};
    return {.name = "dataset", .help = "Pull and convert datasets", .commands = {pull_command, translate_command}};
}

}  // namespace orvex::cli
