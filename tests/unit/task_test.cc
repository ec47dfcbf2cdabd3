#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <event2/event.h>

#include "skerryd/cache.h"
#include "skerryd/gather.h"
#include "skerryd/reply.h"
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

TEST_F(TaskWorker, QueueOrder)
{
    // Tasks are queued in the order of `adds` (name, kind, high); `expected`
    // is the resulting queue from head to tail.
    struct Add {
        std::string name;
        uint32_t kind;
        bool high;
    };
    struct Case {
        std::vector<Add> adds;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // High-priority tasks keep the order they came in, ahead of normal ones.
        {{{"N1", TK_NOOP, false}, {"H1", TK_SEARCH, true}, {"H2", TK_SMEW, true}, {"H3", TK_SEARCH, true}},
         {"H1", "H2", "H3", "N1"}},
        {{{"H1", TK_SEARCH, true}, {"H2", TK_SEARCH, true}, {"H3", TK_SEARCH, true}}, {"H1", "H2", "H3"}},
        {{{"H3", TK_SEARCH, true}}, {"H3"}},
        // A normal task always goes to the tail.
        {{{"H1", TK_SEARCH, true}, {"N1", TK_NOOP, false}, {"N2", TK_NOOP, false}}, {"H1", "N1", "N2"}},
        // Control requests go ahead of all other work, in their own order.
        {{{"H1", TK_SEARCH, true}, {"N1", TK_NOOP, false}, {"C1", TK_SUSPEND, true}, {"C2", TK_RESUME, true},
          {"C3", TK_STATUS, true}, {"C4", TK_STOP, true}, {"H2", TK_UPDATE, true}},
         {"C1", "C2", "C3", "C4", "H1", "H2", "N1"}},
    };
    for (const Case &c : cases) {
        task_worker *w = &ctx_->db_worker;
        task_worker_fini(w);
        ASSERT_EQ(task_worker_init(w, &ctx_->engine, ctx_.get(), &db_worker_handlers), 0);
        std::map<uint64_t, std::string> names;
        for (const Add &a : c.adds)
            names[add(w, a.kind, a.high)] = a.name;
        std::vector<std::string> got;
        for (uint64_t id : queued(w))
            got.push_back(names[id]);
        EXPECT_EQ(got, c.expected);
    }
}

// A worker whose searches and stores only note that they ran, taking a few
// milliseconds each as real ones take their time. Each search queues the
// next while more are to come, like clients that ask again as soon as they
// are answered.
class SharedWorker : public TaskWorker {
  protected:
    static constexpr auto kTaskTime = std::chrono::milliseconds(3);

    void SetUp() override
    {
        current_ = this;
        handlers_.by_kind[TK_SEARCH] = [](skerryd_ctx *, db_wake_state *, task_ptr t) {
            current_->ran_.push_back({t->id, true});
            std::this_thread::sleep_for(kTaskTime);
            if (--current_->searches_left_ > 0)
                current_->add(&current_->worker_, TK_SEARCH, true);
        };
        handlers_.by_kind[TK_STORE_DOC] = [](skerryd_ctx *, db_wake_state *, task_ptr t) {
            current_->ran_.push_back({t->id, false});
            std::this_thread::sleep_for(kTaskTime);
        };
        ASSERT_EQ(task_worker_init(&worker_, &ctx_->engine, ctx_.get(), &handlers_), 0);
    }
    void TearDown() override { task_worker_fini(&worker_); }

    static inline SharedWorker *current_ = nullptr;
    task_handlers handlers_;
    task_worker worker_;
    int searches_left_ = 0;
    std::vector<std::pair<uint64_t, bool>> ran_; // id, whether a search
};

TEST_F(SharedWorker, SearchesInOrderOfArrivalAndStoresNotStarved)
{
    searches_left_ = 60;
    for (int i = 0; i < 4; i++)
        add(&worker_, TK_SEARCH, true);
    for (int i = 0; i < 6; i++)
        add(&worker_, TK_STORE_DOC, false);
    task_worker_dispatch(worker_.read_fd, EV_READ, &worker_);
    ASSERT_TRUE(worker_.queue.empty());

    std::vector<uint64_t> searches;
    std::size_t last_store = 0;
    for (std::size_t i = 0; i < ran_.size(); i++) {
        if (ran_[i].second)
            searches.push_back(ran_[i].first);
        else
            last_store = i;
    }
    EXPECT_TRUE(std::is_sorted(searches.begin(), searches.end())) << "a search waited behind a later one";
    // About every other task is a store while both wait: the six are done
    // long before the stream of searches ends.
    EXPECT_LT(last_store, 30u) << "stores waited behind the searches";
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
    ctx_->cache->loaded = 1;
    add(w, TK_NOOP, false); // a wake-up; the normal task stays held
    task_worker_dispatch(w->read_fd, EV_READ, w);
    EXPECT_EQ(queued(w).size(), 1u);
    EXPECT_EQ(w->queue.front()->kind, uint32_t{TK_NOOP});
    EXPECT_TRUE(ctx_->cache->deferred_scans.empty());
}

TEST_F(TaskWorker, DispatchWithoutReadableFlagOnlyStampsTime)
{
    task_worker *w = &ctx_->main_worker;
    add(w, TK_SUSPEND, true);
    task_worker_dispatch(w->read_fd, EV_TIMEOUT, w);
    EXPECT_NE(ctx_->engine.now.load(), 0);
    EXPECT_FALSE(w->suspended);
    EXPECT_EQ(queued(w).size(), 1u);
}

TEST_F(TaskWorker, BroadcastQueuesOneHighTaskPerWorker)
{
    add(&ctx_->db_worker, TK_NOOP, false);
    task_worker_broadcast(&ctx_->engine, TK_SUSPEND);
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
