/*
 * Checks how progress is reported on both sides: the line the daemon logs for a running job, and
 * the line the tool builds from the daemon's status JSON. The log tests set a job's times back
 * instead of waiting, and capture stderr to see whether a line was written. The job carries its
 * last log time from one call to the next, so the order of the steps matters there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "skerryctl/progress.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/status.h"
#include "tests/unit/test_ctx.h"

namespace {

struct timespec seconds_ago(int seconds)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec -= seconds;
    return t;
}

std::string logged_by(const std::function<void()> &step)
{
    testing::internal::CaptureStderr();
    step();
    return testing::internal::GetCapturedStderr();
}

TEST(ProgressLog, OneLineEveryTenSecondsOfAJob)
{
    TestCtx ctx;
    gather_job job{};
    std::strcpy(job.target, "+inbox");
    job.folders_total = 2;
    job.folders_done = 1;
    job.update_total = 100;
    job.updates_done = 55;
    // 55 updates in 11 seconds give the 5/s expected below. With logged_at equally old, the first
    // line is already due.
    job.started = seconds_ago(11);
    job.logged_at = job.started;

    std::string line = logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); });
    EXPECT_NE(line.find("Updating +inbox (Folders: 1/2 Remove: 0/0 Update: 55/100) 5/s\n"), std::string::npos)
        << line;
    EXPECT_EQ(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "") << "logged twice in 10 s";

    // The ten seconds are inclusive: nothing at 9, a line at 10.
    job.logged_at = seconds_ago(9);
    EXPECT_EQ(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "");
    job.logged_at = seconds_ago(10);
    EXPECT_NE(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "");
}

nlohmann::json job(uint64_t folders_done, uint64_t folders_total, uint64_t done, uint64_t total, double rate)
{
    return {{"folders", {{"done", folders_done}, {"total", folders_total}}}, {"done", done}, {"total", total},
            {"rate", rate}};
}

TEST(ProgressLine, SaysHowFarAndHowLong)
{
    struct line_case {
        nlohmann::json jobs;
        std::string line;
    };
    // The time left is what remains divided by the rate: (102,620 - 40,120) / 1,250 = 50 s. A rate
    // of 0.4 prints as 0/s but still counts, 1 / 0.4 = 2.5 giving 3 s. 1,234,567 at 1,000/s is
    // about 20.6 minutes, shown as 21. With nothing left, or a rate of zero, the estimate is
    // omitted.
    const line_case cases[] = {
        {nlohmann::json::array(), ""},
        {{job(20, 20, 40120, 102620, 1250)}, "indexed 40,120 of 102,620, 1,250/s, 50 s left"},
        {{job(20, 20, 999, 1000, 0.4)}, "indexed 999 of 1,000, 0/s, 3 s left"},
        {{job(1, 1, 0, 1234567, 1000)}, "indexed 0 of 1,234,567, 1,000/s, 21 min left"},
        {{job(1, 1, 5, 5, 10)}, "indexed 5 of 5, 10/s"},
        {{job(1, 1, 0, 7, 0)}, "indexed 0 of 7, 0/s"},
        // The total still grows while folders are scanned: no estimate yet.
        {{job(11, 20, 1200, 5000, 1250)}, "indexed 1,200 of 5,000, 1,250/s, scanning folder 12 of 20"},
        // A second job (the monitor's, say) is added in.
        {{job(1, 1, 100, 200, 10), job(2, 2, 50, 100, 5)}, "indexed 150 of 300, 15/s, 10 s left"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(skerryctl_progress_line({{"pid", 1}, {"jobs", c.jobs}}), c.line) << c.jobs.dump();
    // Suspended, the jobs do not move: the line says what they wait for.
    EXPECT_EQ(skerryctl_progress_line({{"pid", 1}, {"suspended", true}, {"jobs", {job(1, 1, 5, 7, 1)}}}),
              "database work is suspended: the update waits for \"skerryctl resume\"");
}

} // namespace
