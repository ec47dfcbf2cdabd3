#include "skerryd/batch.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace {

// Below this many items per thread, starting one costs more than it saves.
constexpr std::size_t kItemsPerThread = 256;
constexpr unsigned kMaxThreads = 8;
// Items are taken in runs of this many, so that threads share the work
// evenly without contending for every item.
constexpr std::size_t kRun = 64;

unsigned helpers_for(std::size_t count)
{
    std::size_t wanted = count / kItemsPerThread;
    if (wanted == 0)
        return 0;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::min<std::size_t>({wanted, cores, kMaxThreads})) - 1;
}

void take_runs(std::size_t count, const std::function<void(std::size_t)> &work, std::atomic<std::size_t> &next)
{
    for (;;) {
        std::size_t from = next.fetch_add(kRun, std::memory_order_relaxed);
        if (from >= count)
            return;
        for (std::size_t i = from; i < std::min(count, from + kRun); ++i)
            work(i);
    }
}

} // namespace

void run_batch(std::size_t count, const std::function<void(std::size_t)> &work)
{
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> helpers;
    try {
        unsigned n = helpers_for(count);
        helpers.reserve(n);
        while (helpers.size() < n)
            helpers.emplace_back([&] { take_runs(count, work, next); });
    } catch (const std::exception &) {
        // Short of threads or memory: fewer hands do the same work.
    }
    take_runs(count, work, next);
}
