#include "skerryd/db.h"

// The index is not kept yet: database tasks are released unrun and the idle
// processing has nothing to do.
bool skerryd_db_handler(skerryd_ctx *ctx, db_wake_state *wake, skerryd_task *task)
{
    if (task != nullptr && task->kind == TK_STORE_DOC)
        task_free(task);
    return true;
}

void skerryd_db_setup_indexes(skerryd_ctx *ctx) {}

void skerryd_load_cache_step(skerryd_ctx *ctx, skerryd_task *task)
{
    ctx->cache_loaded = ctx->now.load();
    task_free(task);
}
