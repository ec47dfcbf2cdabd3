// Work on many independent items shared out among a few threads, when
// there are enough items to pay for starting them. A scan of a large store
// that has not changed spends most of its time looking up names in the
// kernel and paths in the message tree, item by item; both run in parallel.
#ifndef SKERRYD_BATCH_H
#define SKERRYD_BATCH_H

#include <cstddef>
#include <functional>

// How items are shared out: a helper is started for every items_per_thread
// items (up to a few), and each thread takes them run at a time, so that
// threads share the work evenly without contending for every item.
struct batch_shape {
    std::size_t items_per_thread = 256;
    std::size_t run = 64;
};

// Calls work(i) once for every i below count, on the calling thread and on
// helpers it starts and joins before it returns. Helpers that cannot be
// started leave their share to the others.
void run_batch(std::size_t count, const std::function<void(std::size_t)> &work, batch_shape shape = {});

#endif
