// TK_LOAD_CACHE: learns, in steps, which messages the database already holds.
#include <cstring>

#include <bsd/string.h>

#include "est/database.h"
#include "skerryd/db.h"
#include "skerryd/gather.h"
#include "skerryd/message.h"

namespace {

// A step yields once it has taken more than this many ids from the iterator,
// so that searches and scans run between steps.
constexpr int kStepIds = 4000;

void learn_document(skerryd_ctx *ctx, int id, const est::Document &doc, const std::string &uri)
{
    message_entry *entry = message_tree_get(ctx, std::string_view(uri).substr(7));
    // An entry that a scan has filled in, or whose parse is under way, keeps its values.
    if (!entry->pending && entry->doc_id == 0) {
        entry->doc_id = id;
        entry->mtime = skerryd_parse_mdate(doc.attr("@mdate"));
        entry->size = skerryd_parse_size(doc.attr("@size"));
    }
    entry->parid_known = doc.attr("x-mew-parid") != nullptr;
    if (ctx->guess_parid && !entry->parid_known) {
        const std::string *title = doc.attr("@title");
        if (skerryd_reply_subject(title != nullptr ? title->c_str() : nullptr) == nullptr)
            entry->parid_known = true;
        else
            ctx->guess_pending++;
    }
}

// Entries of folders scanned before the load whose files no scan has found
// are messages deleted while the daemon was down.
void clean_up_deferred_scans(skerryd_ctx *ctx)
{
    while (skerryd_task *task = TAILQ_FIRST(&ctx->deferred_scans)) {
        TAILQ_REMOVE(&ctx->deferred_scans, task, link);
        const char *folder = static_cast<task_scan_folder *>(task)->folder;
        char dir[SKERRYD_PATH_MAX];
        if (folder[0] == '/')
            strlcpy(dir, folder, sizeof(dir));
        else
            snprintf(dir, sizeof(dir), "%s/%s", ctx->maildir, folder);
        int count = 0;
        message_tree_under(ctx, dir, [&](message_entry *entry) {
            if (entry->seen != 0 || entry->pending)
                return;
            entry->pending = true;
            auto *remove = task_new<task_message>(TK_REMOVE_DOC, false);
            remove->entry = entry;
            task_worker_add_task(&ctx->db_worker, remove);
            count++;
        });
        if (count > 0)
            skerryd_log(LOG_INFO, "Cleanup %s%s (Remove: %d)", folder[0] == '/' ? "" : "+", folder, count);
        task_free(task);
    }
}

void complete(skerryd_ctx *ctx)
{
    free(ctx->cache_resume_uri);
    ctx->cache_resume_uri = nullptr;
    skerryd_log(LOG_INFO, "Database cache updated");
    clean_up_deferred_scans(ctx);
    ctx->cache_loaded = ctx->now.load();
    if (ctx->monitor) {
        folder_set folders;
        skerryd_known_folders(ctx, &folders);
        for (const std::string &folder : folders)
            skerryd_watch_folder(ctx, folder.c_str());
    }
    if (ctx->guess_parid) {
        skerryd_guess_parents(ctx);
        ctx->guess_pending = 0;
    }
}

} // namespace

void skerryd_load_cache_step(skerryd_ctx *ctx, skerryd_task *task)
{
    if (ctx->db == nullptr && skerryd_db_open(ctx) == nullptr) {
        // The failed open has suspended the workers: the step waits for the
        // resume instead of ending the load for the daemon's lifetime.
        task_worker_add_task(&ctx->db_worker, task);
        return;
    }
    est::Database *db = ctx->db;
    db->iter_init(ctx->cache_resume_uri);
    for (int i = 0;; i++) {
        int id = db->iter_next();
        if (id <= 0) {
            complete(ctx);
            break;
        }
        std::unique_ptr<est::Document> doc = db->get_doc(id, est::GDNOTEXT);
        if (doc == nullptr)
            continue;
        const std::string *uri = doc->attr("@uri");
        if (uri == nullptr || uri->compare(0, 8, "file:///") != 0)
            continue;
        learn_document(ctx, id, *doc, *uri);
        if (i >= kStepIds) {
            free(ctx->cache_resume_uri);
            ctx->cache_resume_uri = strdup_or_abort(uri->c_str());
            skerryd_load_cache(ctx);
            break;
        }
    }
    task_free(task);
}
