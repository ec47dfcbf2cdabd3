/*
 * Calls work for every index below count, shared between the calling thread and at most seven
 * helpers that claim runs of indexes from one atomic counter.
 */
#include "skerryd/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kMaxThreads = 8;

unsigned helpers_for(std::size_t count, const batch_shape &shape)
{
    std::size_t wanted = count / std::max<std::size_t>(shape.items_per_thread, 1);
    if (wanted == 0)
        return 0;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The caller is one of the threads: 100 items at 30 per thread want 3, so 2 helpers given
    // enough cores.
    return static_cast<unsigned>(std::min<std::size_t>({wanted, cores, kMaxThreads})) - 1;
}

void take_runs(std::size_t count, const std::function<void(std::size_t)> &work, std::size_t run,
               std::atomic<std::size_t> &next)
{
    for (;;) {
        std::size_t from = next.fetch_add(run, std::memory_order_relaxed);
        if (from >= count)
            return;
        // With count 10 and run 4, the last claim starts at 8 and is cut to two items.
        for (std::size_t i = from; i < std::min(count, from + run); ++i)
            work(i);
    }
}

} // namespace

void run_batch(std::size_t count, const std::function<void(std::size_t)> &work, batch_shape shape)
{
    const std::size_t run = std::max<std::size_t>(shape.run, 1);
    std::atomic<std::size_t> next{0};
    // Declared after next, so the helpers are joined before the counter they use is destroyed.
    std::vector<std::jthread> helpers;
    try {
        unsigned n = helpers_for(count, shape);
        helpers.reserve(n);
        while (helpers.size() < n)
            helpers.emplace_back([&] { take_runs(count, work, run, next); });
    } catch (const std::exception &) {
        // Short of threads or memory: fewer hands do the same work.
    }
    take_runs(count, work, run, next);
}
