// Gather jobs: what one gather request caused, its progress replies and
// log lines, and its outcome. Database thread only.
#ifndef SKERRYD_JOB_H
#define SKERRYD_JOB_H

#include <cstdint>
#include <ctime>
#include <map>

#include "skerryd/task.h"

// The work one gather request caused. Copied whole into progress replies,
// so it holds no owned pointers.
struct gather_job {
    uint64_t id;
    uint32_t update_total;
    uint32_t remove_total;
    uint32_t folders_total;
    uint32_t updates_done;
    uint32_t removes_done;
    uint32_t folders_done;
    char status[80];
    char target[1024];
    struct timespec started;   // monotonic
    struct timespec logged_at; // monotonic: the start or the last progress line
};

// The running jobs. Worker thread.
struct gather_jobs {
    std::map<uint64_t, gather_job> running; // by id, so in order of creation
    event_ptr progress_timer; // ticks while jobs run
    // A job has told its client of work done since the database's last
    // commit: that client's next queries must see it, so until the commit
    // no query answers from the last commit alone.
    bool told_since_commit = false;
};

// A new running job for the request id; target is "all" for the empty
// pattern, else the pattern's folder name.
gather_job *gather_job_new(skerryd_ctx *ctx, uint64_t id, const char *pattern);
// The running job of that id, or null once it has ended. Work refers to its
// job by id, never by pointer: anything that may end jobs can run meanwhile.
gather_job *gather_job_find(skerryd_ctx *ctx, uint64_t id);

// Counts one finished piece of a job's work (a scan, a store or a removal);
// with a null task fails the job with its status. A null job is found
// through the task's message entry.
void gather_job_progress(skerryd_ctx *ctx, skerryd_task *task, gather_job *job);
// Ends the job with the status as its failure.
void gather_job_fail(skerryd_ctx *ctx, gather_job *job, const char *status);
// Fails every running job.
void gather_jobs_fail_all(skerryd_ctx *ctx, const char *status);

// What a job has done by now: its stores and removals (its folder scans
// are counted apart), and their rate since its start.
struct gather_job_work {
    uint64_t done;
    uint64_t total;
    double elapsed; // seconds
    double rate;    // per second
};
gather_job_work gather_job_work_at(const gather_job &job, const struct timespec &now);

// Logs the job's progress when it has run for another 10 s since its start
// or its last progress line.
void skerryd_log_progress_due(skerryd_ctx *ctx, gather_job *job);
// Keeps a timer ticking while jobs run, so that a job whose work has
// stalled still shows in the log.
void skerryd_progress_timer_start(skerryd_ctx *ctx);

#endif
