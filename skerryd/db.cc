// Database access, the document store and the idle maintenance.
#include "skerryd/db.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include <bsd/string.h>
#include <event2/event.h>

#include "est/database.h"
#include "estdraft.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "skerryd/skerryd.h"

namespace {

constexpr int kReaderMode = est::DBREADER;
constexpr int kWriterMode = est::DBWRITER | est::DBCREAT | est::DBHUGE;

// The indexes every database of ours carries: message-id, parent and thread
// root lookups for threads, titles for parent guesses.
constexpr const char *kIndexes[] = {"message-id", "x-mew-parid", "@title", SKERRYD_THREAD_ROOT};

// The line after a documented failure line: the engine's own account, which
// names the file, with the casket it belongs to.
void log_detail(const skerryd_ctx *ctx, int level, const std::string &detail)
{
    if (detail.empty())
        return;
    if (detail.rfind(ctx->conf.db_path, 0) == 0)
        skerryd_log(level, "%s", detail.c_str());
    else
        skerryd_log(level, "%s: %s", ctx->conf.db_path.c_str(), detail.c_str());
}

// The failure the handle reports, never est::ERRNOERR.
int failure_of(const est::Database *db)
{
    int ecode = db != nullptr ? db->error() : est::ERRNOERR;
    return ecode != est::ERRNOERR ? ecode : est::ERRMISC;
}

// Drops the handle; the failure of its close is logged after what. The
// error code, est::ERRNOERR when it closed.
int close_handle(skerryd_ctx *ctx, const char *what)
{
    int ecode = est::ERRNOERR;
    if (!ctx->db->handle->close(&ecode)) {
        skerryd_log(LOG_ERR, "%s: %s", what, est::err_msg(ecode));
        log_detail(ctx, LOG_ERR, ctx->db->handle->error_message());
        if (ecode == est::ERRNOERR)
            ecode = est::ERRMISC;
        ctx->db->server_lost = ctx->db->handle->server_lost();
    }
    ctx->db->handle.reset();
    return ecode;
}

// A commit (flush or close) of the writable handle has ended with ecode. The
// stores and removals it should have made durable are lost when it failed: each entry
// gets back the document it had, and its file is taken for changed, so that
// the next update stores it again, or removes the document again when the
// file is gone.
void give_back_uncommitted(skerryd_ctx *ctx)
{
    std::vector<std::pair<std::string, int>> changes;
    changes.swap(ctx->db->uncommitted);
    // Undone newest first, so that a file changed twice since the commit
    // ends with what the index still holds.
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        const auto &[path, previous_id] = *change;
        message_entry *entry = message_tree_get(ctx, path);
        entry->doc_id = previous_id;
        message_entry_forget_stat(entry);
        if (entry->doc_id == 0 && !entry->pending)
            message_tree_remove(ctx, entry);
    }
}

void committed(skerryd_ctx *ctx, int ecode)
{
    if (ecode == est::ERRNOERR) {
        ctx->db->uncommitted.clear();
        ctx->jobs->told_since_commit = false;
        return;
    }
    give_back_uncommitted(ctx);
    skerryd_db_broken(ctx, ecode);
}

// A handle that failed in a way no further call mends keeps its failure: a
// shard writer refuses all work after one. Once the cause is mended (room
// made, modes fixed) only a fresh open sees it, so the handle goes at once;
// what it had not committed goes back to the next update. Its close fails
// as the handle did, which has been reported already.
void drop_failed_handle(skerryd_ctx *ctx)
{
    if (ctx->db->handle == nullptr || !ctx->db->handle->fatal())
        return;
    int ecode;
    ctx->db->handle->close(&ecode);
    ctx->db->handle.reset();
    give_back_uncommitted(ctx);
}

// How long work waits when the daemon is short of descriptors or memory.
constexpr timeval kShortageRetry = {1, 0};

void retry_parked(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    std::vector<task_ptr> parked;
    parked.swap(ctx->db->parked);
    for (task_ptr &task : parked)
        task_worker_add_task(&ctx->db_worker, std::move(task));
}

// Nothing is broken: the work is given back and tried again, without the
// suspension a broken casket needs, which only a resume would lift.
void short_of_resources(skerryd_ctx *ctx, int ecode)
{
    gather_jobs_fail_all(ctx, est::err_msg(ecode));
    drop_failed_handle(ctx);
    if (!ctx->db->short_of_resources)
        skerryd_log(LOG_WARNING,
                    "Database work is short of file descriptors or memory.  The database is not broken; "
                    "the work waits and is tried again");
    ctx->db->short_of_resources = true;
}

// Messages converted for the dictionaries' sample: spread over the burst,
// enough for the training to learn what repeats across folders, few enough
// that converting them twice costs the burst a fraction of a second.
constexpr std::size_t kSampleMessages = 1000;
// Larger files are left out of the sample: their texts would crowd out
// everything else's.
constexpr off_t kMaxSampleFile = 1 << 20;
// Threads that convert the sample, each a share of it.
constexpr unsigned kSampleThreads = 8;

// A message converted for the sample alone, as the parse threads would
// make it, except for its thread attributes; nothing is logged (its parse
// in the burst tells what is wrong with the file) and the entry is left as
// it is. Null for a file that does not convert.
std::unique_ptr<est::Document> sample_document(const skerryd_ctx *ctx, const message_entry *entry)
{
    int fd = open(entry->path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return nullptr;
    std::string bytes;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSampleFile) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    close(fd);
    if (bytes.empty())
        return nullptr;
    std::unique_ptr<est::Document> doc =
        est_doc_new_from_mime(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0, false);
    if (doc == nullptr)
        return nullptr;
    if (ctx->conf.trim_size > 0)
        doc->slim(static_cast<std::size_t>(ctx->conf.trim_size));
    doc->add_attr("@uri", skerryd_message_uri(entry->path));
    skerryd_add_stat_attrs(doc.get(), entry);
    return doc;
}

// The first store into a casket whose shards are all empty: its record
// dictionaries are trained first, on messages spread over the files the
// burst is about to store (those waiting for a parse slot, which every
// scan of the update has queued by now), so that the burst packs every
// record with them and no repacking follows it.
void train_dictionaries_ahead(skerryd_ctx *ctx, const est::Document &first)
{
    const std::deque<message_entry *> &waiting = ctx->parse->waiting;
    const std::size_t step = std::max<std::size_t>(1, waiting.size() / kSampleMessages);
    std::vector<const message_entry *> picked;
    for (std::size_t i = 0; i < waiting.size() && picked.size() < kSampleMessages; i += step)
        picked.push_back(waiting[i]);
    std::vector<std::unique_ptr<est::Document>> converted(picked.size());
    auto convert_share = [&](unsigned share) {
        for (std::size_t i = share; i < picked.size(); i += kSampleThreads)
            converted[i] = sample_document(ctx, picked[i]);
    };
    std::vector<std::thread> threads;
    for (unsigned share = 1; share < kSampleThreads && picked.size() > share; share++) {
        try {
            threads.emplace_back(convert_share, share);
        } catch (const std::system_error &) {
            // Without a thread, this one converts the share.
            convert_share(share);
        }
    }
    convert_share(0);
    for (std::thread &t : threads)
        t.join();
    std::vector<const est::Document *> sample = {&first};
    for (const auto &doc : converted)
        if (doc != nullptr)
            sample.push_back(doc.get());
    const long long coming = static_cast<long long>(waiting.size()) + ctx->parse->in_flight;
    if (ctx->db->handle->train_dictionaries(sample, coming))
        skerryd_log(LOG_DEBUG, "Trained the record dictionaries on %zu messages", sample.size());
}

// The burst that fills an empty casket: its records are packed with
// dictionaries from the start, and its commits wait for no disk until the
// burst's own commit point, which makes all of it last at once. On the
// bulk corpus (bench/README.md) the flushes of the rolling commits were a
// fifth of the burst. A system crash before that point may damage a
// casket that holds nothing the messages do not; a killed daemon loses
// nothing committed either way.
void prepare_first_fill(skerryd_ctx *ctx, const est::Document &first)
{
    train_dictionaries_ahead(ctx, first);
    ctx->db->handle->fill_without_syncs();
}

void put_document(skerryd_ctx *ctx, message_entry *entry)
{
    int previous_id = entry->doc_id;
    if (ctx->db->handle->put_doc(*entry->doc, 0)) {
        entry->doc_id = entry->doc->id();
        ctx->db->uncommitted.emplace_back(entry->path, previous_id);
        ctx->db->compact_due = true;
        if (debug_level > 2)
            skerryd_log(LOG_DEBUG, "put %s successfully.  id=%d", entry->path.c_str(), entry->doc_id);
    } else {
        skerryd_log(LOG_WARNING, "putting %s failed: %s", entry->path.c_str(), skerryd_db_errmsg(ctx));
        log_detail(ctx, LOG_WARNING, ctx->db->handle->error_message());
        // The index still holds what it held; the file is not in it. A put
        // may commit, so what the failure took with it is not known: every
        // store since the last commit is taken for lost.
        message_entry_forget_stat(entry);
        committed(ctx, failure_of(ctx->db->handle.get()));
    }
    entry->doc.reset();
}

void out_document(skerryd_ctx *ctx, message_entry *entry)
{
    if (!ctx->db->handle->out_doc(entry->doc_id, 0)) {
        skerryd_log(LOG_WARNING, "deleting %s(%d) failed: %s", entry->path.c_str(), entry->doc_id,
                    skerryd_db_errmsg(ctx));
        log_detail(ctx, LOG_WARNING, ctx->db->handle->error_message());
        // As for a failed put: the removal is not made, and what the
        // failure took with it since the last commit is done again.
        message_entry_forget_stat(entry);
        committed(ctx, failure_of(ctx->db->handle.get()));
        return;
    } else {
        ctx->db->uncommitted.emplace_back(entry->path, entry->doc_id);
        ctx->db->compact_due = true;
        if (debug_level > 2)
            skerryd_log(LOG_DEBUG, "delete %s(%d) successfully", entry->path.c_str(), entry->doc_id);
    }
    entry->doc_id = 0;
}

void close_logged(skerryd_ctx *ctx, const db_wake_state *wake)
{
    skerryd_log(LOG_INFO, "Closing DB");
    skerryd_db_close(ctx);
    skerryd_log(LOG_INFO, "Closed DB (put=%d delete=%d)", wake->put_count, wake->delete_count);
}

// Which of the daemon's indexes the open database lacks.
std::vector<const char *> missing_indexes(est::Database *db)
{
    std::vector<std::string> exprs = db->attr_index_exprs();
    std::vector<const char *> missing;
    for (const char *name : kIndexes) {
        std::string prefix = std::string(name) + "=";
        bool found = false;
        for (const std::string &expr : exprs)
            found |= strncasecmp(expr.c_str(), prefix.c_str(), prefix.size()) == 0;
        if (!found)
            missing.push_back(name);
    }
    return missing;
}

void add_indexes(skerryd_ctx *ctx, const std::vector<const char *> &names)
{
    if (skerryd_db_open_writer(ctx) == nullptr)
        return;
    for (const char *name : names) {
        skerryd_log(LOG_INFO, "Adding \"%s\" index", name);
        ctx->db->handle->add_attr_index(name, est::IDXATTRSTR);
    }
    skerryd_db_close(ctx);
}

// Bytes of changes the index buffers before it commits them by itself, shard
// by shard in the background, which bounds the daemon's memory during a burst.
constexpr long long kBurstCommitBytes = 24LL << 20;

// Opens the database into ctx->db->handle; a failure is reported and runs the
// breakdown handling.
bool open_database(skerryd_ctx *ctx, int mode)
{
    int ecode = 0;
    std::string detail;
    est::OpenOptions how;
    how.shards = ctx->conf.db_shards;
    how.remote = ctx->conf.db_remote;
    how.message = &detail;
    how.server_lost = &ctx->db->server_lost;
    std::unique_ptr<est::Database> db = est::Database::open(ctx->conf.db_path.c_str(), mode, &ecode, how);
    if (db == nullptr) {
        // A shortage is told of once, not at every retry.
        if (!(ctx->db->short_of_resources && ecode == est::ERRNORES)) {
            skerryd_log(LOG_ERR, "Opening DB: %s", est::err_msg(ecode));
            log_detail(ctx, LOG_ERR, detail);
        }
        skerryd_db_broken(ctx, ecode);
        return false;
    }
    if (ctx->db->short_of_resources) {
        ctx->db->short_of_resources = false;
        skerryd_log(LOG_INFO, "Database work goes on: descriptors and memory are available again");
    }
    ctx->db->handle = std::move(db);
    ctx->db->writable = mode == kWriterMode;
    ctx->db->first_fill_due = false;
    if (ctx->db->writable) {
        ctx->db->handle->set_cache_size(kBurstCommitBytes, -1, -1, -1);
        ctx->db->first_fill_due = ctx->db->handle->wants_dictionaries();
    }
    return true;
}

// How often the idle maintenance looks whether a compaction has ended.
constexpr timeval kCompactionPoll = {0, 200 * 1000};

bool burst_goes_on(const skerryd_ctx *ctx) { return ctx->parse->in_flight > 0 || !ctx->parse->waiting.empty(); }

// A failed commit closes the handle, which tries the commit once more and,
// failing, gives the stores since the last good one back to the next update.
void commit_failed(skerryd_ctx *ctx, const db_wake_state *wake)
{
    skerryd_log(LOG_ERR, "Flushing DB: %s", skerryd_db_errmsg(ctx));
    log_detail(ctx, LOG_ERR, ctx->db->handle->error_message());
    close_logged(ctx, wake);
}

// The end of a burst: everything is committed, then the shards that grew
// are compacted in the background.
bool commit_and_compact(skerryd_ctx *ctx, const db_wake_state *wake)
{
    skerryd_log(LOG_DEBUG, "Optimizing DB");
    if (!ctx->db->handle->optimize(est::OPTNOPURGE)) {
        commit_failed(ctx, wake);
        return false;
    }
    committed(ctx, est::ERRNOERR);
    skerryd_log(LOG_DEBUG, "Optimized DB");
    return true;
}

void compaction_poll_due(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    task_worker_add_task(&ctx->db_worker, task_new<skerryd_task>(TK_NOOP, true));
}

// Comes back to the idle maintenance once the compaction may have ended;
// nothing else would wake the worker.
void poll_compaction(skerryd_ctx *ctx)
{
    if (skerryd_event_base() == nullptr)
        return;
    if (ctx->db->compaction_timer == nullptr)
        ctx->db->compaction_timer.reset(event_new(skerryd_event_base(), -1, 0, compaction_poll_due, ctx));
    if (ctx->db->compaction_timer != nullptr)
        event_add(ctx->db->compaction_timer.get(), &kCompactionPoll);
}

} // namespace

est::Database *skerryd_db_open(skerryd_ctx *ctx)
{
    if (!open_database(ctx, kReaderMode))
        return nullptr;
    skerryd_log(LOG_DEBUG, "Opened DB");
    return ctx->db->handle.get();
}

est::Database *skerryd_db_open_writer(skerryd_ctx *ctx)
{
    if (ctx->db->handle != nullptr && ctx->db->writable)
        return ctx->db->handle.get();
    if (ctx->db->handle != nullptr)
        close_handle(ctx, "est_db_close");
    if (!open_database(ctx, kWriterMode))
        return nullptr;
    skerryd_log(LOG_INFO, "Opened DB for writing");
    return ctx->db->handle.get();
}

void skerryd_db_close(skerryd_ctx *ctx)
{
    if (ctx->db->handle == nullptr)
        return;
    if (debug_level > 1)
        ctx->db->handle->set_informer(skerryd_db_informer, nullptr);
    bool writable = ctx->db->writable;
    int ecode = close_handle(ctx, "Closing DB");
    if (writable)
        committed(ctx, ecode);
}

void skerryd_db_broken(skerryd_ctx *ctx, int ecode)
{
    if (ecode == est::ERRNORES) {
        short_of_resources(ctx, ecode);
        return;
    }
    gather_jobs_fail_all(ctx, "Database broken");
    // A full or read-only casket is whole: a rebuild would fail the same way;
    // so is one whose shard's server is away, which a rebuild cannot reach.
    if (ctx->db->handle != nullptr)
        ctx->db->server_lost = ctx->db->handle->server_lost();
    if (std::exchange(ctx->db->server_lost, false))
        skerryd_log(LOG_WARNING,
                    "Database cannot be reached.  Operations for the database will be suspended.  "
                    "Bring the server of its remote shard back, then \"skerryctl resume\"");
    else if (ecode == est::ERRNOSPC || ecode == est::ERRRDONLY)
        skerryd_log(LOG_WARNING,
                    "Database cannot be written: %s.  Operations for the database will be suspended.  "
                    "Make room or mend the permissions of %s, then \"skerryctl resume\"",
                    est::err_msg(ecode), ctx->conf.db_path.c_str());
    else
        skerryd_log(LOG_WARNING,
                    "Database may be broken.  Operations for the datatabase will be suspended.  Try "
                    "\"skerry-index rebuild %s\", then \"skerryctl resume\".  If the error continues, you "
                    "may need to recreate the database",
                    ctx->conf.db_path.c_str());
    drop_failed_handle(ctx);
    // A stop closes the workers' queues itself; nothing is left to hold.
    if (!ctx->stopping.load())
        task_worker_broadcast(&ctx->engine, TK_SUSPEND);
}

void skerryd_db_get_failed(const est::Database *db, int id)
{
    skerryd_log(LOG_WARNING, "est_db_get_doc(id=%d) failed: %s", id, est::err_msg(db->error()));
    const std::string detail = db->error_message();
    if (!detail.empty())
        skerryd_log(LOG_WARNING, "%s", detail.c_str());
}

const char *skerryd_db_errmsg(skerryd_ctx *ctx)
{
    return est::err_msg(ctx->db->handle != nullptr ? ctx->db->handle->error() : est::ERRNOERR);
}

bool skerryd_db_writer_or_hold(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> &task)
{
    if (skerryd_db_open_writer(ctx) != nullptr)
        return true;
    skerryd_db_hold(ctx, std::move(task));
    skerryd_db_tail(ctx, wake);
    return false;
}

void skerryd_db_hold(skerryd_ctx *ctx, task_ptr task)
{
    if (!ctx->db->short_of_resources || skerryd_event_base() == nullptr) {
        task_worker_add_task(&ctx->db_worker, std::move(task));
        return;
    }
    ctx->db->parked.push_back(std::move(task));
    if (ctx->db->retry_timer == nullptr)
        ctx->db->retry_timer.reset(event_new(skerryd_event_base(), -1, 0, retry_parked, ctx));
    if (ctx->db->retry_timer != nullptr && !event_pending(ctx->db->retry_timer.get(), EV_TIMEOUT, nullptr))
        event_add(ctx->db->retry_timer.get(), &kShortageRetry);
}

void skerryd_db_informer(const char *message, void *opaque) { skerryd_log(LOG_DEBUG, "DB: %s", message); }

void skerryd_db_setup_indexes(skerryd_ctx *ctx)
{
    if (!est::casket_exists(ctx->conf.db_path)) {
        add_indexes(ctx, {std::begin(kIndexes), std::end(kIndexes)});
        return;
    }
    if (skerryd_db_open(ctx) == nullptr)
        return;
    skerryd_log(LOG_INFO, "Opened database(%s) has %d docs", ctx->conf.db_path.c_str(), ctx->db->handle->doc_num());
    std::vector<const char *> missing = missing_indexes(ctx->db->handle.get());
    if (missing.empty())
        return;
    bool title_only = missing.size() == 1 && strcmp(missing[0], "@title") == 0;
    if (title_only && !ctx->conf.guess_parid)
        return;
    add_indexes(ctx, missing);
}

void skerryd_db_resumed(skerryd_ctx *ctx)
{
    drop_failed_handle(ctx);
    if (ctx->db->handle == nullptr && !est::casket_exists(ctx->conf.db_path))
        skerryd_db_setup_indexes(ctx);
}

void skerryd_db_stop(skerryd_ctx *ctx, db_wake_state *wake)
{
    // The timer belongs to this thread's event base, which goes first.
    ctx->jobs->progress_timer.reset();
    ctx->db->compaction_timer.reset();
    ctx->db->retry_timer.reset();
    if (ctx->db->handle != nullptr)
        close_logged(ctx, wake);
    skerryd_db_tail(ctx, wake);
}

void skerryd_db_tail(skerryd_ctx *ctx, db_wake_state *wake)
{
    if (wake->refill_count != 0) {
        skerryd_parse_refill(ctx);
        wake->refill_count = 0;
    }
}

void skerryd_db_store(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task)
{
    message_entry *entry = task->entry;
    if (task->unread == 0 && !skerryd_db_writer_or_hold(ctx, wake, task))
        return;
    wake->put_count++;
    wake->refill_count++;
    if (task->unread != 0) {
        // Nothing is known of the message: the index keeps what it has, the
        // file stays due for the next update, and this one has failed.
        message_entry_forget_stat(entry);
        if (gather_job *job = gather_job_find(ctx, entry->job_id))
            gather_job_fail(ctx, job, strerror(task->unread));
    } else if (entry->doc != nullptr) {
        if (std::exchange(ctx->db->first_fill_due, false))
            prepare_first_fill(ctx, *entry->doc);
        put_document(ctx, entry);
    } else if (entry->doc_id != 0) {
        // The file no longer holds a message that converts: its old
        // document must not keep answering for it.
        out_document(ctx, entry);
    }
    gather_job_progress(ctx, task.get(), nullptr);
    ctx->parse->slots.push_back(std::move(task));
    ctx->parse->in_flight--;
    if (!skerryd_finish_pending(ctx, entry)) {
        if (entry->doc_id == 0)
            message_tree_remove(ctx, entry);
        else if (ctx->conf.guess_parid && !entry->parid_known)
            ctx->guess_pending++;
    }
    skerryd_db_tail(ctx, wake);
}

void skerryd_db_note_uncommitted(skerryd_ctx *ctx, const std::string &path, int id)
{
    ctx->db->uncommitted.emplace_back(path, id);
    ctx->db->compact_due = true;
}

bool skerryd_db_edit_file(skerryd_ctx *ctx, int id, const std::string &path, const message_entry *entry)
{
    est::Document changes;
    changes.add_attr("@uri", skerryd_message_uri(path));
    skerryd_add_stat_attrs(&changes, entry);
    if (ctx->db->handle->edit_attrs(id, changes)) {
        if (debug_level > 2)
            skerryd_log(LOG_DEBUG, "edit %s successfully.  id=%d", path.c_str(), id);
        return true;
    }
    skerryd_log(LOG_WARNING, "editing %s(%d) failed: %s", path.c_str(), id, skerryd_db_errmsg(ctx));
    log_detail(ctx, LOG_WARNING, ctx->db->handle->error_message());
    committed(ctx, failure_of(ctx->db->handle.get()));
    return false;
}

void skerryd_db_remove(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task)
{
    if (!skerryd_db_writer_or_hold(ctx, wake, task))
        return;
    wake->delete_count++;
    gather_job_progress(ctx, task.get(), nullptr);
    message_entry *entry = task->entry;
    if (entry->doc_id != 0)
        out_document(ctx, entry);
    // A file that came back while its removal waited is indexed anew; one
    // whose removal failed stays known, so that the next update removes it.
    if (!skerryd_finish_pending(ctx, entry) && entry->doc_id == 0)
        message_tree_remove(ctx, entry);
    skerryd_db_tail(ctx, wake);
}

bool skerryd_db_idle(skerryd_ctx *ctx, db_wake_state *wake)
{
    if (wake->refill_count != 0)
        skerryd_parse_refill(ctx);
    if (ctx->db->handle == nullptr || !ctx->db->writable) {
        skerryd_db_tail(ctx, wake);
        return true;
    }
    if (ctx->conf.guess_parid && ctx->guess_pending > 0) {
        skerryd_guess_parents(ctx);
        ctx->guess_pending = 0;
    }
    // Conversions on their way to be stored belong to this burst: committing
    // or closing now would do it once per message, as puts return at once.
    if (burst_goes_on(ctx)) {
        skerryd_db_tail(ctx, wake);
        return true;
    }
    if (ctx->db->compact_due) {
        ctx->db->compact_due = false;
        if (commit_and_compact(ctx, wake))
            return false;
        skerryd_db_tail(ctx, wake);
        return true;
    }
    // The handle answers searches from the last commit while the shards are
    // compacted; closing would wait for the compaction.
    if (ctx->db->handle->compacting()) {
        poll_compaction(ctx);
        skerryd_db_tail(ctx, wake);
        return true;
    }
    close_logged(ctx, wake);
    skerryd_db_tail(ctx, wake);
    return true;
}
