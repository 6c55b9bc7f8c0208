#pragma once

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvex/base/scope_exit.hpp"

namespace orvex::parallel {

/// Does what `for (item : items) consume(item, produce(item))` does, with `produce` running ahead on all cores.
///
/// `consume` runs on the calling thread, in order, and the failure thrown is the one that the plain loop would meet
/// first. Only a few results per core wait at a time. Blocks; no thread is left when it returns.
template <typename Item, typename Produce, typename Consume>
void in_order(const std::vector<Item>& items, const Produce& produce, const Consume& consume) {
    struct Outcome {
        std::optional<std::invoke_result_t<Produce, const Item&>> value;
        std::exception_ptr failure;
    };
    constexpr std::size_t RESULTS_PER_CORE = 32;
    const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());

    std::vector<Outcome> ring(cores * RESULTS_PER_CORE);
    std::size_t claimed = 0;
    std::size_t consumed = 0;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable has_room;
    std::condition_variable has_result;

    const auto work = [&] {
        std::unique_lock lock(mutex);
        while (true) {
            has_room.wait(lock, [&] { return stopping || claimed < consumed + ring.size(); });
            if (stopping || claimed == items.size()) {
                return;
            }
            const auto index = claimed++;
            lock.unlock();
            Outcome outcome;
            try {
                outcome.value.emplace(produce(items[index]));
            } catch (...) {
                outcome.failure = std::current_exception();
            }
            lock.lock();
            ring[index % ring.size()] = std::move(outcome);
            if (index == consumed) {
                has_result.notify_one();
            }
        }
    };
    const auto take_next = [&] {
        std::unique_lock lock(mutex);
        auto& next = ring[consumed % ring.size()];
        has_result.wait(lock, [&] { return next.value || next.failure; });
        ++consumed;
        has_room.notify_one();
        return std::exchange(next, {});
    };

    std::vector<std::jthread> workers;
    const ScopeExit stop([&] {
        const std::scoped_lock lock(mutex);
        stopping = true;
        has_room.notify_all();
    });
    while (workers.size() < std::min(cores, items.size())) {
        workers.emplace_back(work);
    }
    for (const auto& item : items) {
        auto outcome = take_next();
        if (!outcome.value) {
            std::rethrow_exception(outcome.failure);
        }
        consume(item, std::move(*outcome.value));
    }
}

}  // namespace orvex::parallel
