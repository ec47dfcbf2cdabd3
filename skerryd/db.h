// Database tasks on the worker thread.
#ifndef SKERRYD_DB_H
#define SKERRYD_DB_H

#include "skerryd/skerryd.h"

// State of one dispatcher wake-up, shared by the handler calls it makes.
struct db_wake_state {
    int idle_steps;
};

// Runs a database task, or one idle step when task is null; true ends the
// wake-up (nothing more to do while idle).
bool skerryd_db_handler(skerryd_ctx *ctx, db_wake_state *wake, skerryd_task *task);

// Makes sure the database carries the attribute indexes the daemon needs.
void skerryd_db_setup_indexes(skerryd_ctx *ctx);

// TK_LOAD_CACHE: learns what the database already holds.
void skerryd_load_cache_step(skerryd_ctx *ctx, skerryd_task *task);

#endif
