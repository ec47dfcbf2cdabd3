#include "skerryd/cache.h"

#include "est/database.h"
#include "skerryd/db.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "skerryd/skerryd.h"

namespace {

// A step yields once it has taken more than this many ids from the iterator,
// so that searches and scans run between steps.
constexpr int kStepIds = 4000;

void learn_document(skerryd_ctx *ctx, int id, const est::Document &doc, const std::string &path)
{
    message_entry *entry = message_tree_get(ctx, path);
    // An entry that a scan has filled in, or whose parse is under way, keeps its values.
    if (!entry->pending && entry->doc_id == 0) {
        entry->doc_id = id;
        skerryd_read_stored_stat(entry, doc);
        message_tree_index_inode(ctx, entry);
    }
    entry->parid_known = doc.attr("x-mew-parid") != nullptr;
    if (!entry->parid_known && skerryd_note_guess(ctx, entry, doc.attr("@title")))
        ctx->guess_pending++;
}

// Entries of folders scanned before the load whose files no scan has found
// are messages deleted while the daemon was down.
void clean_up_deferred_scans(skerryd_ctx *ctx)
{
    for (const std::string &folder : ctx->cache->deferred_scans) {
        int count = 0;
        message_tree_under(ctx, skerryd_folder_path(ctx, folder), [&](message_entry *entry) {
            if (entry->seen != 0 || entry->pending)
                return;
            entry->pending = true;
            auto remove = task_new<task_message>(TK_REMOVE_DOC, false);
            remove->entry = entry;
            task_worker_add_task(&ctx->db_worker, std::move(remove));
            count++;
        });
        if (count > 0)
            skerryd_log(LOG_INFO, "Cleanup %s%s (Remove: %d)", folder[0] == '/' ? "" : "+", folder.c_str(),
                        count);
    }
    ctx->cache->deferred_scans.clear();
}

void complete(skerryd_ctx *ctx)
{
    ctx->cache->resume_uri.clear();
    skerryd_log(LOG_INFO, "Database cache updated");
    clean_up_deferred_scans(ctx);
    ctx->cache->loaded = ctx->engine.now.load();
}

} // namespace

bool skerryd_load_cache_step(skerryd_ctx *ctx, db_wake_state *, task_ptr task)
{
    if (ctx->db->handle == nullptr && skerryd_db_open(ctx) == nullptr) {
        // The failed open has suspended the workers, or left the step to be
        // tried again: it waits instead of ending the load for the
        // daemon's lifetime.
        skerryd_db_hold(ctx, std::move(task));
        return false;
    }
    est::Database *db = ctx->db->handle.get();
    if (ctx->cache->resume_uri.empty())
        ctx->cache->index_held_documents = db->doc_num() > 0;
    db->iter_init(ctx->cache->resume_uri.empty() ? nullptr : ctx->cache->resume_uri.c_str());
    for (int i = 0;; i++) {
        int id = db->iter_next();
        if (id <= 0) {
            complete(ctx);
            return true;
        }
        std::unique_ptr<est::Document> doc = db->get_doc(id, est::GDNOTEXT);
        // A record that cannot be read leaves its message unknown, so the
        // next scan indexes the file again in its place.
        if (doc == nullptr) {
            skerryd_db_get_failed(db, id);
            continue;
        }
        const std::string *uri = doc->attr("@uri");
        std::optional<std::string> path = skerryd_uri_file(uri);
        if (!path)
            continue;
        learn_document(ctx, id, *doc, *path);
        if (i >= kStepIds) {
            ctx->cache->resume_uri = *uri;
            skerryd_load_cache(ctx);
            return false;
        }
    }
}

uint64_t skerryd_load_cache(skerryd_ctx *ctx)
{
    return task_worker_add_task(&ctx->db_worker, task_new<skerryd_task>(TK_LOAD_CACHE, false));
}
