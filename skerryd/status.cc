/*
 * Answers a status request with a snapshot of the daemon as one JSON object: process facts, the
 * state of the casket, whether the database worker is suspended, and the progress of each running
 * job. The document count comes from the daemon's open handle if there is one, otherwise from a
 * reader opened for this one question. A negative count from either marks the casket broken and
 * puts a failure text in the answer.
 */
#include "skerryd/status.h"

#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <event2/event.h>
#include <nlohmann/json.hpp>

#include "est/database.h"
#include "skerry/version.h"
#include "skerryd/db.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/reply.h"
#include "skerryd/skerryd.h"

namespace {

// The monotonic clock does not jump when the system time is set, so differences between its
// readings stay usable as durations.
struct timespec monotonic_now()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

nlohmann::json count(uint32_t done, uint32_t total)
{
    return {{status_key::DONE, done}, {status_key::TOTAL, total}};
}

nlohmann::json job_json(const gather_job &job, const struct timespec &now)
{
    gather_job_work w = gather_job_work_at(job, now);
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
    if (ctx->db->handle != nullptr) {
        documents = ctx->db->handle->doc_num();
        ecode = ctx->db->handle->error();
        detail = ctx->db->handle->error_message();
    } else {
        documents = skerryd_casket_documents(ctx, &ecode, &detail);
    }
    // Zero is a valid count: an empty casket reports 0 documents and no error, while -1 gives a
    // null count and the failure text.
    bool broken = documents < 0;
    status[status_key::DOCUMENTS] = broken ? nlohmann::json(nullptr) : nlohmann::json(documents);
    status[status_key::BROKEN] = broken;
    status[status_key::CASKET_ERROR] =
        broken ? nlohmann::json(skerryd_db_failure_text(ecode, detail)) : nlohmann::json(nullptr);
}

} // namespace

void skerryd_status(skerryd_ctx *ctx, db_wake_state *, task_ptr task)
{
    // Read once, so that the figures of all jobs refer to the same instant.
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
    // Made an array explicitly so that no running jobs gives [] and not null.
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto &[id, job] : ctx->jobs->running)
        jobs.push_back(job_json(job, now));
    status[status_key::JOBS] = std::move(jobs);
    // Paths and folder names are bytes; the answer must be valid JSON whatever they hold.
    std::string text = status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // The compact dump escapes line breaks inside strings, so the appended newline is the only one
    // in the answer.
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
    // Takes the close's own code, so that *ecode keeps what the open left there.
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

