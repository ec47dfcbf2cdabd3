// Work on many independent items shared out among a few threads, when
// there are enough items to pay for starting them. A scan of a large store
// that has not changed spends most of its time looking up names in the
// kernel and paths in the message tree, item by item; both run in parallel.
#ifndef SKERRYD_BATCH_H
#define SKERRYD_BATCH_H

#include <cstddef>
#include <functional>

// Calls work(i) once for every i below count, on the calling thread and on
// helpers it starts and joins before it returns. Helpers that cannot be
// started leave their share to the others.
void run_batch(std::size_t count, const std::function<void(std::size_t)> &work);

#endif
