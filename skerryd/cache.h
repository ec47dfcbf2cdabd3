// The cache load: learns, in steps, which messages the database holds.
#ifndef SKERRYD_CACHE_H
#define SKERRYD_CACHE_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "skerryd/task.h"

// How far the load has come. Worker thread, but for `loaded`.
struct cache_state {
    std::string resume_uri; // empty: the load starts at the beginning
    // When the load completed, 0 before; read by other threads.
    std::atomic<time_t> loaded{0};
    // Whether the index held documents when the load began; updates that
    // run during the load may store some before it ends.
    bool index_held_documents = false;
    std::vector<std::string> deferred_scans; // folders scanned before the load completed
};

// Queues the first step of the load.
uint64_t skerryd_load_cache(skerryd_ctx *ctx);
// TK_LOAD_CACHE on the worker thread: one step; the next is queued behind
// the work waiting meanwhile. True when the step completed the load.
bool skerryd_load_cache_step(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task);

#endif
