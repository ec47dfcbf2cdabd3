#include "skerryd/gather.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fts.h>
#include <glob.h>
#include <sys/stat.h>
#include <vector>

#include <bsd/stdlib.h>
#include <bsd/string.h>

#include "est/database.h"
#include "skerryd/db.h"
#include "skerryd/message.h"

namespace {

void send_progress(skerryd_ctx *ctx, const gather_job *job)
{
    skerryd_reply(ctx, job->id, job, sizeof(*job));
}

void end_job(skerryd_ctx *ctx, gather_job *job)
{
    TAILQ_REMOVE(&ctx->gather_jobs, job, link);
    free(job);
}

void fail_job(skerryd_ctx *ctx, gather_job *job, const char *status)
{
    strlcpy(job->status, status, sizeof(job->status));
    gather_job_progress(ctx, nullptr, job);
}

using scan_list = std::vector<task_scan_folder *>;

void add_scan(gather_job *job, scan_list *scans, const char *folder)
{
    auto *scan = task_new<task_scan_folder>(TK_SCAN_FOLDER, true);
    scan->job_id = job->id;
    strlcpy(scan->folder, folder, sizeof(scan->folder));
    job->folders_total++;
    scans->push_back(scan);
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
    DIR *dir = opendir(ctx->maildir);
    if (dir == nullptr) {
        skerryd_log(LOG_ERR, "%s: %m", ctx->maildir);
    } else {
        folder_set known;
        skerryd_known_folders(ctx, &known);
        while (struct dirent *de = readdir(dir)) {
            if (de->d_type != DT_DIR || strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                continue;
            if (!skerryd_folder_match(ctx->folders, de->d_name))
                continue;
            add_scan(job, scans, de->d_name);
            known.erase(de->d_name);
        }
        closedir(dir);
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
    char uri[SKERRYD_URI_MAX];
    snprintf(uri, sizeof(uri), "file://%s", entry->path.c_str());
    int id = ctx->db->uri_to_id(uri);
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
        auto *task = task_new<task_message>(TK_REMOVE_DOC, false);
        task->entry = entry;
        task_worker_add_task(&ctx->db_worker, task);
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
    for (char **s = ctx->suffixes; s != nullptr && *s != nullptr && **s != '\0'; s++)
        if (strcmp(rest, *s) == 0)
            return true;
    return false;
}

gather_job *gather_job_find(skerryd_ctx *ctx, uint64_t id)
{
    gather_job *job;
    TAILQ_FOREACH(job, &ctx->gather_jobs, link)
    if (job->id == id)
        return job;
    return nullptr;
}

void gather_jobs_free(skerryd_ctx *ctx)
{
    while (gather_job *job = TAILQ_FIRST(&ctx->gather_jobs))
        end_job(ctx, job);
}

void gather_job_progress(skerryd_ctx *ctx, skerryd_task *task, gather_job *job)
{
    if (task == nullptr) {
        skerryd_log(LOG_INFO, "Updating %s failed (Folders: %d Remove: %d Update: %d): %s", job->target,
                    job->folders_done, job->removes_done, job->updates_done, job->status);
        send_progress(ctx, job);
        end_job(ctx, job);
        return;
    }
    if (job == nullptr) {
        job = gather_job_find(ctx, static_cast<task_message *>(task)->entry->job_id);
        if (job == nullptr)
            return;
    }
    switch (task->kind) {
    case TK_STORE_DOC:
        if (++job->updates_done == job->update_total && job->folders_done == job->folders_total)
            send_progress(ctx, job);
        break;
    case TK_REMOVE_DOC:
        if (++job->removes_done == job->remove_total && job->folders_done == job->folders_total)
            send_progress(ctx, job);
        else
            return;
        break;
    case TK_SCAN_FOLDER:
        if (++job->folders_done != job->folders_total)
            return;
        if (job->removes_done == job->remove_total || job->updates_done == job->update_total)
            send_progress(ctx, job);
        break;
    default:
        return;
    }
    if (job->folders_done == job->folders_total && job->removes_done == job->remove_total &&
        job->updates_done == job->update_total) {
        skerryd_log(LOG_INFO, "Updated %s (Folders: %d Remove: %d Update: %d)", job->target,
                    job->folders_done, job->removes_done, job->updates_done);
        end_job(ctx, job);
    }
}

void skerryd_update(skerryd_ctx *ctx, task_update *task)
{
    auto *job = static_cast<gather_job *>(calloc_or_abort(1, sizeof(gather_job)));
    job->id = task->request_id;
    if (task->pattern[0] == '\0')
        strlcpy(job->target, "all", sizeof(job->target));
    else
        skerryd_folder_name(ctx, task->pattern, job->target);
    TAILQ_INSERT_TAIL(&ctx->gather_jobs, job, link);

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
    task_free(task);

    if (job->folders_total == 0) {
        fail_job(ctx, job, "grabing folders");
        return;
    }
    for (task_scan_folder *scan : scans)
        task_worker_add_task(&ctx->db_worker, scan);
}

void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task)
{
    gather_job *job = gather_job_find(ctx, task->job_id);
    char path[SKERRYD_PATH_MAX];
    if (task->folder[0] == '/')
        strlcpy(path, task->folder, sizeof(path));
    else
        snprintf(path, sizeof(path), "%s/%s", ctx->maildir, task->folder);
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Gathering %s ...", skerryd_folder_name(ctx, path, name));

    folder_set dirs;
    scan_counts counts;
    walk_folder(ctx, job, task->folder, path, &dirs, &counts);

    if (job != nullptr) {
        if (job->update_total == job->updates_done && job->remove_total == job->removes_done &&
            (counts.update >= 1 || counts.remove >= 1))
            fail_job(ctx, job, "other task exists");
        else if (ctx->db_worker.suspended)
            fail_job(ctx, job, "database tasks are suspended");
        else
            gather_job_progress(ctx, task, job);
    }
    for (const std::string &dir : dirs)
        skerryd_watch_folder(ctx, dir.c_str());

    if (ctx->cache_loaded.load() != 0)
        task_free(task);
    else
        TAILQ_INSERT_TAIL(&ctx->deferred_scans, task, link);
}

int64_t skerryd_parse_mdate(const std::string *mdate)
{
    if (mdate == nullptr)
        return 0;
    struct tm tm = {};
    if (strptime(mdate->c_str(), "%a, %d %b %Y %H:%M:%S +0000", &tm) == nullptr)
        return 0;
    return timegm(&tm);
}

int64_t skerryd_parse_size(const std::string *size)
{
    if (size == nullptr)
        return 0;
    const char *error = nullptr;
    long long n = strtonum(size->c_str(), 0, INT64_MAX, &error);
    return error != nullptr ? 0 : n;
}

const char *skerryd_reply_subject(const char *title)
{
    if (title == nullptr || (title[0] != 'R' && title[0] != 'r') || (title[1] != 'E' && title[1] != 'e'))
        return nullptr;
    const char *p = title + 2;
    p += strspn(p, "*^");
    p += strspn(p, "0123456789");
    if (*p != ':')
        return nullptr;
    p++;
    p += strspn(p, " \t\n\v\f\r");
    return p;
}
