// A daemon context for unit tests: the main and database workers with their
// wake-up pairs, served by no thread, so a test runs the dispatcher itself.
#ifndef SKERRY_TESTS_UNIT_TEST_CTX_H
#define SKERRY_TESTS_UNIT_TEST_CTX_H

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "skerryd/message.h"
#include "skerryd/skerryd.h"

class TestCtx {
  public:
    explicit TestCtx(const char *maildir = "/M") : ctx_(std::make_unique<skerryd_ctx>())
    {
        ctx_->conf.maildir = maildir;
        ctx_->conf.trim_size = 0;
        EXPECT_EQ(task_worker_init(&ctx_->main_worker, &ctx_->engine, ctx_.get(), &main_worker_handlers), 0);
        EXPECT_EQ(task_worker_init(&ctx_->db_worker, &ctx_->engine, ctx_.get(), &db_worker_handlers), 0);
        ctx_->engine.workers[0] = &ctx_->main_worker;
        ctx_->engine.workers[1] = &ctx_->db_worker;
    }
    ~TestCtx()
    {
        for (task_worker **w = ctx_->engine.workers; *w != nullptr; w++)
            task_worker_fini(*w);
    }
    TestCtx(const TestCtx &) = delete;
    TestCtx &operator=(const TestCtx &) = delete;

    skerryd_ctx *get() const { return ctx_.get(); }
    skerryd_ctx *operator->() const { return ctx_.get(); }

  private:
    std::unique_ptr<skerryd_ctx> ctx_;
};

#endif
