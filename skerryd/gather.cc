#include "skerryd/gather.h"

#include <cerrno>
#include <cstring>
#include <fts.h>
#include <glob.h>
#include <sys/stat.h>
#include <vector>

#include <bsd/stdlib.h>
#include <bsd/string.h>

#include "est/database.h"
#include "skerryd/db.h"
#include "skerryd/job.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"

namespace {

using scan_list = std::vector<std::unique_ptr<task_scan_folder>>;

void add_scan(gather_job *job, scan_list *scans, const char *folder)
{
    auto scan = task_new<task_scan_folder>(TK_SCAN_FOLDER, true);
    scan->job_id = job->id;
    strlcpy(scan->folder, folder, sizeof(scan->folder));
    job->folders_total++;
    scans->push_back(std::move(scan));
}

bool has_known_messages(skerryd_ctx *ctx, const char *path)
{
    bool any = false;
    message_tree_under(ctx, path, [&any](message_entry *) { any = true; });
    return any;
}

// A folder that is gone or not a directory is still scanned when messages
// under it are known, so that the scan removes them.
void add_scan_if_known(skerryd_ctx *ctx, gather_job *job, scan_list *scans, const char *path)
{
    if (has_known_messages(ctx, path))
        add_scan(job, scans, path);
}

bool is_directory(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void collect_all_folders(skerryd_ctx *ctx, gather_job *job, scan_list *scans)
{
    std::vector<std::string> top;
    if (!skerryd_top_folders(ctx, &top)) {
        skerryd_log(LOG_ERR, "%s: %m", ctx->maildir);
    } else {
        folder_set known;
        skerryd_known_folders(ctx, &known);
        for (const std::string &folder : top) {
            add_scan(job, scans, folder.c_str());
            known.erase(folder);
        }
        for (const std::string &folder : known)
            add_scan(job, scans, folder.c_str());
    }
    if (ctx->monitor)
        skerryd_watch_folder(ctx, ctx->maildir);
}

void collect_pattern(skerryd_ctx *ctx, gather_job *job, scan_list *scans, const char *pattern)
{
    char path[SKERRYD_PATH_MAX];
    snprintf(path, sizeof(path), "%s/%s", ctx->maildir, pattern);
    glob_t g;
    if (glob(path, GLOB_BRACE, nullptr, &g) != 0) {
        globfree(&g);
        add_scan_if_known(ctx, job, scans, path);
        return;
    }
    for (size_t i = 0; i < g.gl_pathc; i++) {
        const char *found = g.gl_pathv[i];
        if (!is_directory(found) || !skerryd_in_maildir(ctx, found))
            continue;
        const char *relative = found + ctx->maildir_len + 1;
        if (skerryd_folder_match(ctx->folders, relative))
            add_scan(job, scans, relative);
    }
    globfree(&g);
}

// Reads a stored document's file time and size into the entry, when the
// database already holds the message (before the cache load has told us).
void look_up_stored(skerryd_ctx *ctx, message_entry *entry)
{
    if (ctx->db == nullptr && skerryd_db_open(ctx) == nullptr)
        return;
    int id = ctx->db->uri_to_id(skerryd_message_uri(entry->path));
    if (id == -1)
        return;
    std::unique_ptr<est::Document> doc = ctx->db->get_doc(id, est::GDNOKWD);
    if (doc == nullptr)
        return;
    entry->doc_id = id;
    entry->mtime = skerryd_parse_mdate(doc->attr("@mdate"));
    entry->size = skerryd_parse_size(doc->attr("@size"));
}

struct scan_counts {
    int update = 0;
    int remove = 0;
    int total = 0;
};

void scan_message(skerryd_ctx *ctx, gather_job *job, FTSENT *ent, int64_t stamp, scan_counts *counts)
{
    message_entry *entry = message_tree_find(ctx, ent->fts_path);
    if (entry == nullptr) {
        entry = message_tree_get(ctx, ent->fts_path);
        if (ctx->cache_loaded.load() == 0)
            look_up_stored(ctx, entry);
    }
    int64_t mtime = ent->fts_statp->st_mtim.tv_sec;
    int64_t size = ent->fts_statp->st_size;
    entry->seen = stamp;
    if (entry->doc_id != 0 && entry->mtime == mtime && entry->size == size)
        return;
    counts->update++;
    entry->mtime = mtime;
    entry->size = size;
    if (entry->pending)
        return;
    entry->pending = true;
    entry->job_id = job != nullptr ? job->id : 0;
    skerryd_request_parse(ctx, entry);
    if (job != nullptr)
        job->update_total++;
}

// Returns false when the folder could not be walked.
bool walk_folder(skerryd_ctx *ctx, gather_job *job, const char *folder, const char *path,
                 folder_set *dirs, scan_counts *counts)
{
    char *roots[] = {const_cast<char *>(path), nullptr};
    FTS *fts = fts_open(roots, FTS_LOGICAL | FTS_NOCHDIR, nullptr);
    if (fts == nullptr) {
        skerryd_log(LOG_ERR, "fts_open(%s): %m", folder);
        return false;
    }
    int64_t stamp = ctx->now.load();
    while (FTSENT *ent = fts_read(fts)) {
        if (ctx->monitor && ent->fts_info == FTS_D)
            dirs->insert(ent->fts_path);
        if (ent->fts_info != FTS_F && ent->fts_info != FTS_SL)
            continue;
        if (!skerryd_is_message_name(ctx, ent->fts_name))
            continue;
        scan_message(ctx, job, ent, stamp, counts);
    }
    fts_close(fts);

    std::vector<message_entry *> gone;
    message_tree_under(ctx, path, [&](message_entry *entry) {
        counts->total++;
        if (entry->seen != stamp)
            gone.push_back(entry);
    });
    for (message_entry *entry : gone) {
        counts->remove++;
        if (entry->pending)
            continue;
        entry->pending = true;
        entry->job_id = job != nullptr ? job->id : 0;
        auto task = task_new<task_message>(TK_REMOVE_DOC, false);
        task->entry = entry;
        task_worker_add_task(&ctx->db_worker, std::move(task));
        if (job != nullptr)
            job->remove_total++;
    }
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Gathered %s (Total: %d Remove: %d Update: %d)",
                skerryd_folder_name(ctx, path, name), counts->total, counts->remove, counts->update);
    return true;
}

} // namespace

bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name)
{
    const char *rest = name + strspn(name, "0123456789");
    if (*rest == '\0')
        return true;
    for (const std::string &suffix : ctx->suffixes) {
        if (suffix.empty())
            break;
        if (suffix == rest)
            return true;
    }
    return false;
}

void skerryd_update(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_update> task)
{
    gather_job *job = gather_job_new(ctx, task->request_id, task->pattern);

    scan_list scans;
    if (task->pattern[0] == '\0') {
        collect_all_folders(ctx, job, &scans);
    } else if (task->pattern[0] == '/') {
        char real[PATH_MAX];
        if (is_directory(task->pattern) && realpath(task->pattern, real) != nullptr)
            add_scan(job, &scans, real);
        else
            add_scan_if_known(ctx, job, &scans, task->pattern);
    } else {
        collect_pattern(ctx, job, &scans, task->pattern);
    }

    if (job->folders_total == 0) {
        gather_job_fail(ctx, job, "grabing folders");
        return;
    }
    for (std::unique_ptr<task_scan_folder> &scan : scans)
        task_worker_add_task(&ctx->db_worker, std::move(scan));
}

void skerryd_scan_folder(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_scan_folder> task)
{
    gather_job *job = gather_job_find(ctx, task->job_id);
    std::string path = skerryd_folder_path(ctx, task->folder);
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Gathering %s ...", skerryd_folder_name(ctx, path.c_str(), name));

    folder_set dirs;
    scan_counts counts;
    walk_folder(ctx, job, task->folder, path.c_str(), &dirs, &counts);

    if (job != nullptr) {
        if (job->update_total == job->updates_done && job->remove_total == job->removes_done &&
            (counts.update >= 1 || counts.remove >= 1))
            gather_job_fail(ctx, job, "other task exists");
        else if (ctx->db_worker.suspended)
            gather_job_fail(ctx, job, "database tasks are suspended");
        else
            gather_job_progress(ctx, task.get(), job);
    }
    for (const std::string &dir : dirs)
        skerryd_watch_folder(ctx, dir.c_str());

    if (ctx->cache_loaded.load() == 0)
        ctx->deferred_scans.emplace_back(task->folder);
}
