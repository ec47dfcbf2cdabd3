#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <event2/event.h>

#include "skerryd/skerryd.h"
#include "tests/unit/test_ctx.h"

namespace {

class TaskWorker : public ::testing::Test {
  protected:
    // Queues a header-only task named by its kind and priority for the order tests.
    uint64_t add(task_worker *w, uint32_t kind, bool high)
    {
        return task_worker_add_task(w, task_new<skerryd_task>(kind, high));
    }

    std::vector<uint64_t> queued(task_worker *w)
    {
        std::vector<uint64_t> ids;
        for (const task_ptr &t : w->queue)
            ids.push_back(t->id);
        return ids;
    }

    TestCtx ctx_;
};

TEST_F(TaskWorker, IdsStartAtOneAndGatherTakesTwo)
{
    EXPECT_EQ(add(&ctx_->main_worker, TK_NOOP, false), 1u);
    // The request id is taken before the TK_UPDATE task gets its own id.
    EXPECT_EQ(skerryd_gather(ctx_.get(), "inbox"), 2u);
    std::vector<uint64_t> db = queued(&ctx_->db_worker);
    ASSERT_EQ(db.size(), 1u);
    EXPECT_EQ(db[0], 3u);
}

TEST_F(TaskWorker, HighPriorityQueueOrder)
{
    // Tasks are queued in the order of `adds` (name, high); `expected` is the
    // resulting queue from head to tail.
    struct Case {
        std::vector<std::pair<std::string, bool>> adds;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // [H1, H2, N1] + H3: behind the waiting high tasks, before the first normal one.
        {{{"N1", false}, {"H1", true}, {"H2", true}, {"H3", true}}, {"H1", "H2", "H3", "N1"}},
        // [H1, H2] + H3: no normal task waits, so the new one goes to the head.
        {{{"H2", true}, {"H1", true}, {"H3", true}}, {"H3", "H1", "H2"}},
        {{{"H3", true}}, {"H3"}},
        // A normal task always goes to the tail.
        {{{"H1", true}, {"N1", false}, {"N2", false}}, {"H1", "N1", "N2"}},
    };
    for (const Case &c : cases) {
        task_worker *w = &ctx_->main_worker;
        task_worker_fini(w);
        ASSERT_EQ(task_worker_init(w, ctx_.get(), &main_worker_handlers), 0);
        std::map<uint64_t, std::string> names;
        for (const auto &[name, high] : c.adds)
            names[add(w, TK_NOOP, high)] = name;
        std::vector<std::string> got;
        for (uint64_t id : queued(w))
            got.push_back(names[id]);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(TaskWorker, ConcreteOrdersFromTheQueuingRule)
{
    task_worker *w = &ctx_->main_worker;
    uint64_t h1 = add(w, TK_NOOP, true);  // [H1]
    uint64_t h2 = add(w, TK_NOOP, true);  // high into a queue without normal tasks: head
    EXPECT_EQ(queued(w), (std::vector<uint64_t>{h2, h1}));
    uint64_t n1 = add(w, TK_NOOP, false);
    uint64_t h3 = add(w, TK_NOOP, true);
    uint64_t h4 = add(w, TK_NOOP, true);
    // While a normal task waits, high tasks keep their queuing order.
    EXPECT_EQ(queued(w), (std::vector<uint64_t>{h2, h1, h3, h4, n1}));
}

// A parse task that runs turns into a store task on the database worker,
// which shows whether it ran.
task_ptr parse_task(message_entry *entry)
{
    auto task = task_new<task_message>(TK_PARSE_MESSAGE, false);
    task->entry = entry;
    return task;
}

TEST_F(TaskWorker, StopRunsFirstAndFreesQueuedTasksUnrun)
{
    message_entry entry("/nonexistent/skerry-test/1");
    task_worker *w = &ctx_->main_worker;
    task_worker_add_task(w, parse_task(&entry));
    add(w, TK_STOP, true);
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_TRUE(ctx_->db_worker.queue.empty());
    EXPECT_TRUE(w->queue.empty());
    EXPECT_EQ(w->read_fd, -1);
    EXPECT_EQ(w->write_fd, -1);
    // A task queued after the teardown is released without running.
    task_worker_add_task(w, parse_task(&entry));
    EXPECT_TRUE(w->queue.empty());
    EXPECT_TRUE(ctx_->db_worker.queue.empty());
}

TEST_F(TaskWorker, SuspendedWorkerHoldsNormalTasksUntilResume)
{
    message_entry entry("/nonexistent/skerry-test/1");
    task_worker *w = &ctx_->main_worker;
    add(w, TK_SUSPEND, true);
    task_worker_dispatch(w->read_fd, EV_READ, w);
    ASSERT_TRUE(w->suspended);
    task_worker_add_task(w, parse_task(&entry));
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_EQ(queued(w).size(), 1u);
    EXPECT_TRUE(ctx_->db_worker.queue.empty());
    add(w, TK_RESUME, true); // goes before the held head and is taken
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_FALSE(w->suspended);
    EXPECT_TRUE(w->queue.empty());
    ASSERT_FALSE(ctx_->db_worker.queue.empty());
    EXPECT_EQ(ctx_->db_worker.queue.front()->kind, uint32_t{TK_STORE_DOC});
}

TEST_F(TaskWorker, SuspendedWorkerTakesScansOnlyAfterTheCacheLoad)
{
    task_worker *w = &ctx_->db_worker;
    w->thread = pthread_self();
    w->suspended = true;
    auto scan = task_new<task_scan_folder>(TK_SCAN_FOLDER, true);
    scan->folder = "/nonexistent/skerry-test";
    task_worker_add_task(w, std::move(scan));
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_EQ(queued(w).size(), 1u);
    ctx_->cache_loaded = 1;
    add(w, TK_NOOP, false); // a wake-up; the normal task stays held
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_EQ(queued(w).size(), 1u);
    EXPECT_EQ(w->queue.front()->kind, uint32_t{TK_NOOP});
    EXPECT_TRUE(ctx_->deferred_scans.empty());
}

TEST_F(TaskWorker, DispatchWithoutReadableFlagOnlyStampsTime)
{
    task_worker *w = &ctx_->main_worker;
    add(w, TK_SUSPEND, true);
    task_worker_dispatch(w->read_fd, EV_TIMEOUT, w);
    EXPECT_NE(ctx_->now.load(), 0);
    EXPECT_FALSE(w->suspended);
    EXPECT_EQ(queued(w).size(), 1u);
}

TEST_F(TaskWorker, BroadcastQueuesOneHighTaskPerWorker)
{
    add(&ctx_->db_worker, TK_NOOP, false);
    task_worker_broadcast(ctx_.get(), TK_SUSPEND);
    for (task_worker *w : {&ctx_->main_worker, &ctx_->db_worker}) {
        ASSERT_FALSE(w->queue.empty());
        const task_ptr &head = w->queue.front();
        EXPECT_EQ(head->kind, uint32_t{TK_SUSPEND});
        EXPECT_TRUE(head->high_priority);
    }
}

TEST_F(TaskWorker, RepliesKeepTheirOrder)
{
    // Newest first would put "new messages...done" before "old messages...done".
    skerryd_reply(ctx_.get(), 7, "old", 3);
    uint64_t stop = add(&ctx_->main_worker, TK_STOP, true);
    skerryd_reply(ctx_.get(), 7, "new", 3);
    std::vector<std::string> got;
    for (const task_ptr &t : ctx_->main_worker.queue)
        got.push_back(t->kind == TK_REPLY ? static_cast<task_reply *>(t.get())->data : std::to_string(t->id));
    EXPECT_EQ(got, (std::vector<std::string>{std::to_string(stop), "old", "new"}));
}

TEST_F(TaskWorker, StatusFollowsTheControlRequestsBeforeIt)
{
    // Run first, it would say "not suspended" right after a suspend.
    uint64_t suspend = add(&ctx_->db_worker, TK_SUSPEND, true);
    uint64_t status = add(&ctx_->db_worker, TK_STATUS, true);
    uint64_t scan = add(&ctx_->db_worker, TK_UPDATE, false);
    std::vector<uint64_t> got;
    for (const task_ptr &t : ctx_->db_worker.queue)
        got.push_back(t->id);
    EXPECT_EQ(got, (std::vector<uint64_t>{suspend, status, scan}));
}

TEST_F(TaskWorker, ReplyCopiesItsData)
{
    char data[] = "new messages...done\n";
    skerryd_reply(ctx_.get(), 42, data, sizeof(data) - 1);
    data[0] = 'X';
    ASSERT_FALSE(ctx_->main_worker.queue.empty());
    auto *reply = static_cast<task_reply *>(ctx_->main_worker.queue.front().get());
    EXPECT_EQ(reply->request_id, 42u);
    EXPECT_EQ(reply->data, "new messages...done\n");
}

} // namespace
