// The index database on the worker thread: access, the breakdown handling,
// storing and removing documents, and the idle maintenance.
#ifndef SKERRYD_DB_H
#define SKERRYD_DB_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "skerryd/message.h"
#include "skerryd/task.h"

namespace est {
class Database;
}

// The database handle and what its upkeep remembers. Worker thread.
struct db_state {
    std::unique_ptr<est::Database> handle;
    bool writable = false;
    // Stores and removals since the last commit: the path and the document
    // id the entry had before. They count as done only once a commit succeeds.
    std::vector<std::pair<std::string, int>> uncommitted;
    bool compact_due = false; // stores or removals since the last compaction was asked for
    // The casket's shards are all empty and have no record dictionaries:
    // the first store prepares the burst that fills them.
    bool first_fill_due = false;
    event_ptr compaction_timer; // looks whether a compaction has ended
    // The casket could not be opened or written for want of descriptors or
    // memory; the work that needs it waits here a moment.
    bool short_of_resources = false;
    // The handle's last failure was a remote shard's server out of reach:
    // nothing in the casket is damaged.
    bool server_lost = false;
    std::vector<task_ptr> parked;
    event_ptr retry_timer;
};

// Opens the database read-only (db must be null); null on failure, which has
// been reported and has suspended the workers.
est::Database *skerryd_db_open(skerryd_ctx *ctx);
// The open handle when it is writable, else the database reopened for
// writing (created when missing).
est::Database *skerryd_db_open_writer(skerryd_ctx *ctx);
void skerryd_db_close(skerryd_ctx *ctx);
// The breakdown handling after a failure with ecode: fails every running
// gather and suspends every worker.
void skerryd_db_broken(skerryd_ctx *ctx, int ecode);
const char *skerryd_db_errmsg(skerryd_ctx *ctx);
// Logs that the stored document id could not be read, with the layer's
// account, which names its shard.
void skerryd_db_get_failed(const est::Database *db, int id);
// Opens the database for a writing task; false when that failed. The task
// then waits, held by the suspension that the breakdown handling has just
// broadcast, and is retried after a resume.
bool skerryd_db_writer_or_hold(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> &task);
// Holds a task whose database could not be opened: queued again, to wait
// for the resume after a breakdown, or a moment later when the daemon was
// short of descriptors or memory.
void skerryd_db_hold(skerryd_ctx *ctx, task_ptr task);
void skerryd_db_informer(const char *message, void *opaque);

// Makes sure the database exists and carries the attribute indexes the
// daemon needs.
void skerryd_db_setup_indexes(skerryd_ctx *ctx);
// When a resume ends a suspension: a database that had gone missing is
// created again, as at start-up.
void skerryd_db_resumed(skerryd_ctx *ctx);

// TK_STORE_DOC and TK_REMOVE_DOC.
void skerryd_db_store(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);
void skerryd_db_remove(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);
// Until the next commit, what the index holds under path is document id
// (0: nothing): a failed commit gives path's entry that id back and has
// its file looked at again.
void skerryd_db_note_uncommitted(skerryd_ctx *ctx, const std::string &path, int id);
// Rewrites what stored document id records of its file: the URI of path
// and the file status the entry holds. The caller has the writer open and
// has noted the paths the edit changes. A failure hands the changes since
// the last commit back to the next update and suspends the workers; false
// then.
bool skerryd_db_edit_file(skerryd_ctx *ctx, int id, const std::string &path, const message_entry *entry);
// Closes the database before the stop tears the worker down.
void skerryd_db_stop(skerryd_ctx *ctx, db_wake_state *wake);
// One step of the idle maintenance; true when there is nothing left to do.
bool skerryd_db_idle(skerryd_ctx *ctx, db_wake_state *wake);
// The step every database task ends with: after stores, refills the parse
// pipeline up to its slots.
void skerryd_db_tail(skerryd_ctx *ctx, db_wake_state *wake);

#endif
