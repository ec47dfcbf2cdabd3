#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include <event2/event.h>

#include "est/database.h"
#include "est/document.h"
#include "skerryd/cache.h"
#include "skerryd/db.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "tests/unit/test_ctx.h"

namespace {

// The document store against a real database in a temporary directory;
// the test runs the worker's tasks itself.
class Store : public ::testing::Test {
  protected:
    Store() : ctx_(dir_.c_str())
    {
        ctx_->conf.db_path = dir_ + "/casket";
        ctx_->conf.tasks = 32;
        skerryd_parse_slots_init(ctx_.get(), 32);
    }
    ~Store() override
    {
        ctx_->db->handle.reset();
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    static std::string make_dir()
    {
        char tmpl[] = "/tmp/skerry-store-XXXXXX";
        return mkdtemp(tmpl);
    }

    // Parses a message file into its entry, as the main worker would; the
    // store task waits in the database worker's queue.
    message_entry *parse(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/inbox/" + name;
        std::ofstream(path) << content;
        message_entry *entry = message_tree_get(ctx_.get(), path);
        entry->pending = true;
        skerryd_request_parse(ctx_.get(), entry);
        run_queue(&ctx_->main_worker);
        return entry;
    }

    // Runs what is queued on the worker, idle steps of the database worker
    // included, until nothing is left to do.
    void run_queue(task_worker *w)
    {
        w->thread = pthread_self();
        task_worker_dispatch(w->read_fd, EV_READ, w);
    }

    // Runs the database worker until its burst is over: compacted and closed.
    void run_burst()
    {
        run_queue(&ctx_->db_worker);
        while (ctx_->db->handle != nullptr && ctx_->db->handle->compacting()) {
            usleep(10 * 1000);
            run_queue(&ctx_->db_worker);
        }
    }

    std::string dir_ = make_dir();
    TestCtx ctx_;
};

TEST_F(Store, ReplyParsedBeforeTheCacheLoadEndsIsStillGuessed)
{
    ASSERT_EQ(system(("mkdir " + dir_ + "/inbox").c_str()), 0);
    ctx_->conf.guess_parid = true;
    ASSERT_NE(skerryd_db_open_writer(ctx_.get()), nullptr);
    skerryd_db_close(ctx_.get());
    message_entry *reply = parse("1", "Subject: Re: the whole story\n\nbody\n");
    ASSERT_FALSE(reply->parid_known);

    // The load ends while the reply's store is still queued: its sweep
    // skips the pending entry.
    ASSERT_EQ(ctx_->db_worker.queue.size(), 1u);
    task_ptr store = std::move(ctx_->db_worker.queue.front());
    ctx_->db_worker.queue.pop_front();
    skerryd_load_cache(ctx_.get());
    task_worker_add_task(&ctx_->db_worker, std::move(store));
    run_burst();
    // The guesses that the idle sweep queued run in a wake-up of their own.
    run_burst();

    // Stored, the reply got its guess.
    EXPECT_FALSE(reply->pending);
    EXPECT_TRUE(reply->parid_known);
    ASSERT_NE(skerryd_db_open(ctx_.get()), nullptr);
    std::unique_ptr<est::Document> doc = ctx_->db->handle->get_doc(reply->doc_id, est::GDNOTEXT);
    ASSERT_NE(doc, nullptr);
    EXPECT_NE(doc->attr("x-mew-parid"), nullptr);
}

TEST_F(Store, FailedCommitLeavesTheMessagesToTheNextUpdate)
{
    ASSERT_EQ(system(("mkdir " + dir_ + "/inbox").c_str()), 0);
    message_entry *kept = parse("1", "Subject: kept\n\nbody\n");
    run_burst();
    ASSERT_NE(kept->doc_id, 0);
    ASSERT_EQ(ctx_->db->handle, nullptr) << "the burst ends with a commit and a close";

    message_entry *gone = parse("3", "Subject: gone\n\nbody\n");
    run_burst();
    const std::string gone_path = gone->path;
    const int gone_id = gone->doc_id;
    ASSERT_NE(gone_id, 0);
    gone->pending = true;
    auto removal = task_new<task_message>(TK_REMOVE_DOC, false);
    removal->entry = gone;
    task_worker_add_task(&ctx_->db_worker, std::move(removal));

    const std::string lost = parse("2", "Subject: lost\n\nbody\n")->path;
    // Written over: the old document stays in the index until its
    // replacement is committed.
    int kept_id = kept->doc_id;
    kept->pending = true;
    skerryd_request_parse(ctx_.get(), kept);
    run_queue(&ctx_->main_worker);
    // The directory goes away under the open writer: the commit fails.
    ctx_->db_worker.thread = pthread_self();
    ASSERT_NE(skerryd_db_open_writer(ctx_.get()), nullptr);
    ASSERT_EQ(system(("rm -rf " + ctx_->conf.db_path).c_str()), 0);
    run_queue(&ctx_->db_worker);

    EXPECT_TRUE(ctx_->db_worker.suspended || !ctx_->db_worker.queue.empty()) << "breakdown handling";
    EXPECT_EQ(message_tree_find(ctx_.get(), lost), nullptr) << "a new message is new again";
    ASSERT_EQ(message_tree_find(ctx_.get(), kept->path), kept);
    EXPECT_EQ(kept->doc_id, kept_id);
    EXPECT_EQ(kept->stamp.mtime.load(), -1) << "a changed message is changed again";
    message_entry *back = message_tree_find(ctx_.get(), gone_path);
    ASSERT_NE(back, nullptr) << "a removed message is removed again";
    EXPECT_EQ(back->doc_id, gone_id);
    EXPECT_EQ(back->seen.load(), 0);
}

} // namespace
