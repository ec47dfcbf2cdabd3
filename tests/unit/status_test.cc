#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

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
    job.started = seconds_ago(11);
    job.logged_at = job.started;

    std::string line = logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); });
    EXPECT_NE(line.find("Updating +inbox (Folders: 1/2 Remove: 0/0 Update: 55/100) 5/s\n"), std::string::npos)
        << line;
    EXPECT_EQ(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "") << "logged twice in 10 s";

    job.logged_at = seconds_ago(9);
    EXPECT_EQ(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "");
    job.logged_at = seconds_ago(10);
    EXPECT_NE(logged_by([&] { skerryd_log_progress_due(ctx.get(), &job); }), "");
}

} // namespace
