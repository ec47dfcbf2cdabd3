#include "skerryd/job.h"

#include <cstring>

#include <bsd/string.h>

#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/reply.h"
#include "skerryd/skerryd.h"
#include "skerryd/status.h"

namespace {

void send_progress(skerryd_ctx *ctx, const gather_job *job)
{
    skerryd_reply(ctx, job->id, job, sizeof(*job));
}

void end_job(skerryd_ctx *ctx, gather_job *job) { ctx->jobs.running.erase(job->id); }

bool all_done(const gather_job *job)
{
    return job->folders_done == job->folders_total && job->removes_done == job->remove_total &&
           job->updates_done == job->update_total;
}

} // namespace

gather_job *gather_job_new(skerryd_ctx *ctx, uint64_t id, const char *pattern)
{
    gather_job &job = ctx->jobs.running[id];
    memset(&job, 0, sizeof(job));
    job.id = id;
    clock_gettime(CLOCK_MONOTONIC, &job.started);
    job.logged_at = job.started;
    skerryd_progress_timer_start(ctx);
    if (pattern[0] == '\0')
        strlcpy(job.target, "all", sizeof(job.target));
    else
        skerryd_folder_name(ctx, pattern, job.target);
    return &job;
}

gather_job *gather_job_find(skerryd_ctx *ctx, uint64_t id)
{
    auto it = ctx->jobs.running.find(id);
    return it == ctx->jobs.running.end() ? nullptr : &it->second;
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
    skerryd_log_progress_due(ctx, job);
    if (all_done(job)) {
        skerryd_log(LOG_INFO, "Updated %s (Folders: %d Remove: %d Update: %d)", job->target,
                    job->folders_done, job->removes_done, job->updates_done);
        end_job(ctx, job);
    }
}

void gather_job_fail(skerryd_ctx *ctx, gather_job *job, const char *status)
{
    strlcpy(job->status, status, sizeof(job->status));
    gather_job_progress(ctx, nullptr, job);
}

void gather_jobs_fail_all(skerryd_ctx *ctx, const char *status)
{
    while (!ctx->jobs.running.empty())
        gather_job_fail(ctx, &ctx->jobs.running.begin()->second, status);
}
