// The cache load: learns, in steps, which messages the database holds.
#ifndef SKERRYD_CACHE_H
#define SKERRYD_CACHE_H

#include "skerryd/skerryd.h"

// Queues the first step of the load.
uint64_t skerryd_load_cache(skerryd_ctx *ctx);
// TK_LOAD_CACHE on the worker thread: one step; the next is queued behind
// the work waiting meanwhile.
void skerryd_load_cache_step(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task);

#endif
