/*
 * Tracks running gather jobs in ctx->jobs->running, counts their finished work, and reports it to
 * clients and the log. gather_job_new registers a job; finished tasks then go through
 * gather_job_progress, which bumps a counter, replies at milestones and erases the job once its
 * folder, remove and update counts match their totals. Failures use the same function with a null
 * task. One shared timer logs long jobs and stops when none remain.
 */
#include "skerryd/job.h"

#include <cstring>
#include <ctime>

#include <bsd/string.h>
#include <event2/event.h>

#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/reply.h"
#include "skerryd/skerryd.h"

namespace {

constexpr double kProgressInterval = 10.0; // seconds between progress lines of a job
constexpr timeval kTick = {1, 0};

struct timespec monotonic_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The nanosecond difference may be negative and corrects the whole seconds: from 1.9 s to 3.1 s
// gives 2 - 0.8 = 1.2.
double seconds_between(const struct timespec &from, const struct timespec &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

void log_progress(const gather_job &job, const struct timespec &now)
{
    gather_job_work w = gather_job_work_at(job, now);
    skerryd_log(LOG_INFO, "Updating %s (Folders: %u/%u Remove: %u/%u Update: %u/%u) %.0f/s", job.target,
                job.folders_done, job.folders_total, job.removes_done, job.remove_total, job.updates_done,
                job.update_total, w.rate);
}

void progress_tick(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    for (auto &[id, job] : ctx->jobs->running)
        skerryd_log_progress_due(ctx, &job);
    if (ctx->jobs->running.empty())
        event_del(ctx->jobs->progress_timer.get());
}

void send_progress(skerryd_ctx *ctx, const gather_job *job)
{
    // Raised only when the counts about to be sent include finished documents.
    if (job->updates_done + job->removes_done > 0)
        ctx->jobs->told_since_commit = true;
    skerryd_reply(ctx, job->id, job, sizeof(*job));
}

void end_job(skerryd_ctx *ctx, gather_job *job) { ctx->jobs->running.erase(job->id); }

bool all_done(const gather_job *job)
{
    return job->folders_done == job->folders_total && job->removes_done == job->remove_total &&
           job->updates_done == job->update_total;
}

} // namespace

gather_job *gather_job_new(skerryd_ctx *ctx, uint64_t id, const char *pattern)
{
    gather_job &job = ctx->jobs->running[id];
    // Also resets a record already under this id, and leaves no stale bytes behind the strings,
    // since the struct is sent whole.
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
    auto it = ctx->jobs->running.find(id);
    return it == ctx->jobs->running.end() ? nullptr : &it->second;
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
    // Without a job the task must be a task_message, as the cast is unchecked; its entry names the
    // job. If that job has already ended or failed, the late task is ignored.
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
        // Updates or removes that completed before the last folder sent no reply then, so it is
        // sent here. With removes 0/0 and updates 2/5 one reply goes out now and another at the
        // fifth update; with removes 1/3 and updates 2/5 none goes out until one kind completes.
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
        // This destroys the record, so a caller's job pointer may dangle once the function
        // returns.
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
    // Each failure erases its job, so the loop takes begin() afresh instead of keeping an
    // iterator, and ends when none are left.
    while (!ctx->jobs->running.empty())
        gather_job_fail(ctx, &ctx->jobs->running.begin()->second, status);
}

gather_job_work gather_job_work_at(const gather_job &job, const struct timespec &now)
{
    gather_job_work w;
    w.done = uint64_t{job.updates_done} + job.removes_done;
    w.total = uint64_t{job.update_total} + job.remove_total;
    w.elapsed = seconds_between(job.started, now);
    w.rate = w.elapsed > 0 ? static_cast<double>(w.done) / w.elapsed : 0;
    return w;
}

void skerryd_log_progress_due(skerryd_ctx *, gather_job *job)
{
    struct timespec now = monotonic_now();
    if (seconds_between(job->logged_at, now) < kProgressInterval)
        return;
    log_progress(*job, now);
    job->logged_at = now;
}

void skerryd_progress_timer_start(skerryd_ctx *ctx)
{
    // Outside a serving thread (a test driving the jobs directly) there is no loop to tick.
    if (skerryd_event_base() == nullptr)
        return;
    if (ctx->jobs->progress_timer == nullptr)
        ctx->jobs->progress_timer.reset(event_new(skerryd_event_base(), -1, EV_PERSIST, progress_tick, ctx));
    // Adding a pending event again would restart its timeout, so jobs created in quick succession
    // could keep postponing the tick.
    if (ctx->jobs->progress_timer != nullptr && !event_pending(ctx->jobs->progress_timer.get(), EV_TIMEOUT, nullptr))
        event_add(ctx->jobs->progress_timer.get(), &kTick);
}
