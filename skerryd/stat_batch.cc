#include "skerryd/stat_batch.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>

namespace {

// Below this many names per thread, starting one costs more than it saves.
constexpr std::size_t kNamesPerThread = 256;
constexpr unsigned kMaxThreads = 8;
// Names are taken in runs of this many, so that threads share the work
// evenly without contending for every name.
constexpr std::size_t kRun = 64;

unsigned helper_threads(std::size_t names)
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::size_t wanted = names / kNamesPerThread;
    return static_cast<unsigned>(std::min<std::size_t>({wanted, cores, kMaxThreads})) - (wanted > 0 ? 1 : 0);
}

void stat_runs(int dir_fd, const std::vector<std::string> &names, int flags, std::vector<stat_result> &out,
               std::atomic<std::size_t> &next)
{
    for (;;) {
        std::size_t from = next.fetch_add(kRun, std::memory_order_relaxed);
        if (from >= names.size())
            return;
        std::size_t to = std::min(names.size(), from + kRun);
        for (std::size_t i = from; i < to; ++i)
            out[i].error = fstatat(dir_fd, names[i].c_str(), &out[i].st, flags) == 0 ? 0 : errno;
    }
}

} // namespace

void stat_batch(int dir_fd, const std::vector<std::string> &names, int flags, std::vector<stat_result> &out)
{
    out.resize(names.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> helpers;
    try {
        unsigned n = helper_threads(names.size());
        helpers.reserve(n);
        while (helpers.size() < n)
            helpers.emplace_back([&] { stat_runs(dir_fd, names, flags, out, next); });
    } catch (const std::exception &) {
        // Short of threads or memory: fewer hands do the same work.
    }
    stat_runs(dir_fd, names, flags, out, next);
}
