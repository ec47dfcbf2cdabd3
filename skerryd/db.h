// The index database on the worker thread: access, storing and removing,
// idle maintenance, queries.
#ifndef SKERRYD_DB_H
#define SKERRYD_DB_H

#include "skerryd/skerryd.h"

// State of one dispatcher wake-up, shared by the handler calls it makes.
struct db_wake_state {
    int put_count;
    int refill_count;
    int delete_count;
    bool optimized;
};

// Runs a database task, or one idle step when task is null; true ends the
// wake-up (nothing more to do while idle).
bool skerryd_db_handler(skerryd_ctx *ctx, db_wake_state *wake, skerryd_task *task);

// Opens the database read-only (db must be null); null on failure, which has
// been reported and has suspended the workers.
est::Database *skerryd_db_open(skerryd_ctx *ctx);
// The open handle when it is writable, else the database reopened for
// writing (created when missing).
est::Database *skerryd_db_open_writer(skerryd_ctx *ctx);
void skerryd_db_close(skerryd_ctx *ctx);
// The breakdown handling: fails every running gather and suspends every worker.
void skerryd_db_broken(skerryd_ctx *ctx);
const char *skerryd_db_errmsg(skerryd_ctx *ctx);
// A write whose open failed waits, held by the suspension that the breakdown
// handling has just broadcast, and is retried after a resume. With reuse the
// task record itself is queued again (the dispatcher does not free it).
void skerryd_db_retry_later(skerryd_ctx *ctx, task_message *task, bool reuse);
void skerryd_db_informer(const char *message, void *opaque);

// Makes sure the database exists and carries the attribute indexes the
// daemon needs.
void skerryd_db_setup_indexes(skerryd_ctx *ctx);
// On the worker thread when a resume ends a suspension: a database that had
// gone missing is created again, as at start-up.
void skerryd_db_resumed(skerryd_ctx *ctx);

// TK_LOAD_CACHE: one step of learning what the database already holds.
void skerryd_load_cache_step(skerryd_ctx *ctx, skerryd_task *task);

// Queries (TK_SEARCH, TK_SMEW) and parent guesses (TK_GUESS_PARENT).
void skerryd_search(skerryd_ctx *ctx, task_search *task);
void skerryd_smew(skerryd_ctx *ctx, task_smew *task);
void skerryd_guess_parent(skerryd_ctx *ctx, task_message *task);

#endif
