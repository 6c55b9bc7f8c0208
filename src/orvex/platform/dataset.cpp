/*
 * Asks the platform to build a manifest, then polls the resulting task until a reply marks it
 * complete. Each reply is folded into one Build record and the progress bar, so what an earlier
 * reply told stays in force when a later one leaves it out. The address is returned from that
 * record once the loop ends.
 */
#include "orvex/platform/dataset.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

#include "orvex/base/console.hpp"
#include "orvex/base/log.hpp"
#include "orvex/base/progress_bar.hpp"
#include "orvex/platform/connector.hpp"

namespace orvex::dataset {
namespace {

constexpr int WHOLE_PERCENT = 100;

/// What the platform has told of a manifest's build so far. A reply changes only what it mentions.
struct Build {
    std::string manifest_url;
    bool complete = false;
};

void show_progress(const Json& progress, ProgressBar& bar) {
    if (!progress.is_structured() && !progress.is_string()) {
        throw JsonError("the \"progress\" of the manifest's build is not an object");
    }
    if (json::find(progress, "percent") != nullptr) {
        const double percent = std::clamp<double>(json::number_at(progress, "percent"), 0, WHOLE_PERCENT);
        // The bar moves by steps, so the difference from its count is passed: at 30, a percent of
        // 45.4 rounds to 45 and advances it by 15. NaN gets through clamp and is turned into 0
        // here, as lround has no defined result for it.
        bar.advance(std::lround(std::isnan(percent) ? 0 : percent) - bar.count());
    }
}

void take_reply(const Json& reply, Build& build, ProgressBar& bar) {
    const Json* state = json::find(reply, "state");
    // A result counts as the address only beside the state "SUCCESS". With another state the
    // address stays as it was, empty at the start, and that is how a failed build shows in the
    // end.
    if (const Json* result = json::find(reply, "result"); result && state && json::equal(*state, "SUCCESS")) {
        build.manifest_url = result->is_null() ? "" : json::to_text(*result);
    }
    if (const Json* progress = json::find(reply, "progress")) {
        show_progress(*progress, bar);
    }
    if (const Json* complete = json::find(reply, "complete")) {
        build.complete = json::is_truthy(*complete);
    }
}

}  // namespace

std::optional<std::string> get_dataset_manifest_url(const std::string& project_id, const std::string& dataset) {
    // This request stands outside the try below, so an interrupt raised here reaches the caller
    // instead of becoming an empty optional.
    const auto task = connector::checked(
        connector::request({"projects", project_id, "datasets", "image", dataset, "manifest"}).get());
    const auto task_id = json::to_text(json::at(task, "task_id"));

    log::info(fmt::format("creating {} dataset manifest:", dataset));
    console::print_space();
    ProgressBar bar({.total = WHOLE_PERCENT});
    Build build;
    try {
        while (!build.complete) {
            take_reply(connector::request({"tasks", task_id}).get().data, build, bar);
            loop::pause(MANIFEST_POLL_INTERVAL);
        }
    } catch (const KeyboardInterrupt&) {
        return std::nullopt;
    }
    bar.close();
    console::print_space();
    return build.manifest_url;
}

}  // namespace orvex::dataset
