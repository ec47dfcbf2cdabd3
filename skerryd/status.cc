#include "skerryd/status.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <event2/event.h>
#include <nlohmann/json.hpp>

#include "est/database.h"
#include "skerry/version.h"
#include "skerryd/log.h"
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

double seconds_between(const struct timespec &from, const struct timespec &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) + static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

struct job_work {
    uint64_t done;
    uint64_t total;
    double elapsed;
    double rate;
};

// Stores and removals; folder scans are counted apart.
job_work work_of(const gather_job &job, const struct timespec &now)
{
    job_work w;
    w.done = uint64_t{job.updates_done} + job.removes_done;
    w.total = uint64_t{job.update_total} + job.remove_total;
    w.elapsed = seconds_between(job.started, now);
    w.rate = w.elapsed > 0 ? static_cast<double>(w.done) / w.elapsed : 0;
    return w;
}

nlohmann::json count(uint32_t done, uint32_t total)
{
    return {{status_key::DONE, done}, {status_key::TOTAL, total}};
}

nlohmann::json job_json(const gather_job &job, const struct timespec &now)
{
    job_work w = work_of(job, now);
    return {
        {status_key::ID, job.id},
        {status_key::TARGET, job.target},
        {status_key::FOLDERS, count(job.folders_done, job.folders_total)},
        {status_key::UPDATES, count(job.updates_done, job.update_total)},
        {status_key::REMOVALS, count(job.removes_done, job.remove_total)},
        {status_key::DONE, w.done},
        {status_key::TOTAL, w.total},
        {status_key::ELAPSED, w.elapsed},
        {status_key::RATE, w.rate},
    };
}

// A question about the casket must not set off the breakdown handling that a
// failed open of the daemon's own handle runs.
void add_casket_state(skerryd_ctx *ctx, nlohmann::json &status)
{
    int ecode = est::ERRNOERR;
    std::string detail;
    int documents;
    if (ctx->db.handle != nullptr) {
        documents = ctx->db.handle->doc_num();
        ecode = ctx->db.handle->error();
        detail = ctx->db.handle->error_message();
    } else {
        documents = skerryd_casket_documents(ctx, &ecode, &detail);
    }
    bool broken = documents < 0;
    status[status_key::DOCUMENTS] = broken ? nlohmann::json(nullptr) : nlohmann::json(documents);
    status[status_key::BROKEN] = broken;
    status[status_key::CASKET_ERROR] =
        broken ? nlohmann::json(skerryd_db_failure_text(ecode, detail)) : nlohmann::json(nullptr);
}

void log_progress(const gather_job &job, const struct timespec &now)
{
    job_work w = work_of(job, now);
    skerryd_log(LOG_INFO, "Updating %s (Folders: %u/%u Remove: %u/%u Update: %u/%u) %.0f/s", job.target,
                job.folders_done, job.folders_total, job.removes_done, job.remove_total, job.updates_done,
                job.update_total, w.rate);
}

void progress_tick(evutil_socket_t, short, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    for (auto &[id, job] : ctx->jobs.running)
        skerryd_log_progress_due(ctx, &job);
    if (ctx->jobs.running.empty())
        event_del(ctx->jobs.progress_timer.get());
}

} // namespace

void skerryd_status(skerryd_ctx *ctx, db_wake_state *, task_ptr task)
{
    struct timespec now = monotonic_now();
    nlohmann::json status = {
        {status_key::PID, getpid()},
        {status_key::VERSION, SKERRY_VERSION},
        {status_key::MAILDIR, ctx->conf.maildir},
        // A path relative to the daemon's directory would mislead a client elsewhere.
        {status_key::CASKET, std::filesystem::absolute(ctx->conf.db_path).lexically_normal().string()},
    };
    add_casket_state(ctx, status);
    status[status_key::SUSPENDED] = ctx->db_worker.suspended;
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto &[id, job] : ctx->jobs.running)
        jobs.push_back(job_json(job, now));
    status[status_key::JOBS] = std::move(jobs);
    // Paths and folder names are bytes; the answer must be valid JSON whatever they hold.
    std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    skerryd_reply(ctx, task->id, text.data(), text.size());
}

int skerryd_casket_documents(const skerryd_ctx *ctx, int *ecode, std::string *detail)
{
    est::OpenOptions how;
    how.message = detail;
    std::unique_ptr<est::Database> db = est::Database::open(ctx->conf.db_path.c_str(), est::DBREADER, ecode, how);
    if (db == nullptr)
        return -1;
    int documents = db->doc_num();
    int ignored;
    db->close(&ignored);
    return documents;
}

std::string skerryd_db_failure_text(int ecode, const std::string &detail)
{
    std::string text = est::err_msg(ecode);
    if (!detail.empty())
        text += " (" + detail + ")";
    return text;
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
    if (ctx->jobs.progress_timer == nullptr)
        ctx->jobs.progress_timer.reset(event_new(skerryd_event_base(), -1, EV_PERSIST, progress_tick, ctx));
    if (ctx->jobs.progress_timer != nullptr && !event_pending(ctx->jobs.progress_timer.get(), EV_TIMEOUT, nullptr))
        event_add(ctx->jobs.progress_timer.get(), &kTick);
}
