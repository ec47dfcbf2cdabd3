/*
 * Checks how the daemon fills its message tree from a stored index. Each test writes documents
 * into a database of its own with store(), lets skerryd_load_cache() queue the first load step,
 * and runs the queued steps by hand on the test's thread. The results are read from the context
 * the fixture owns: the message tree, the cache's progress fields and the worker's queue. store()
 * closes its writer before loading starts, so the load opens a finished database.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "est/database.h"
#include "skerryd/cache.h"
#include "skerryd/db.h"
#include "skerryd/message.h"
#include "tests/unit/test_ctx.h"

namespace {

class CacheLoad : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp() writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/skerry-cache-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ctx_->conf.db_path = dir_ + "/casket";
        ctx_->engine.now = 1000;
    }
    void TearDown() override
    {
        // The database lies under dir_, so it is closed before the directory is removed.
        skerryd_db_close(ctx_.get());
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    void store(int count, const char *extra_uri = nullptr, const std::string &folder = "/M/f")
    {
        int ecode = 0;
        auto db = est::Database::open(ctx_->conf.db_path.c_str(), est::DBWRITER | est::DBCREAT, &ecode);
        ASSERT_NE(db, nullptr) << est::err_msg(ecode);
        for (int i = 0; i < count; i++) {
            est::Document doc;
            doc.add_attr("@uri", "file://" + folder + std::to_string(i % 7) + "/" + std::to_string(i));
            doc.add_attr("@mdate", "Thu, 01 Jan 2004 00:00:00 +0000\n");
            doc.add_attr("@size", std::to_string(100 + i));
            // Only even numbers get a parent, so a test can compare an entry that has one (10)
            // with an entry that has none (11).
            if (i % 2 == 0)
                doc.add_attr("x-mew-parid", "<p@x>");
            ASSERT_TRUE(db->put_doc(doc, 0));
        }
        if (extra_uri != nullptr) {
            est::Document doc;
            doc.add_attr("@uri", extra_uri);
            ASSERT_TRUE(db->put_doc(doc, 0));
        }
        ASSERT_TRUE(db->close(&ecode));
    }

    // Runs queued load steps until none is left; returns how many ran.
    int run_steps()
    {
        int steps = 0;
        skerryd_load_cache(ctx_.get());
        while (!ctx_->db_worker.queue.empty()) {
            // The task leaves the queue before it runs: the step takes ownership of it and may
            // queue its successor on the same queue.
            task_ptr t = std::move(ctx_->db_worker.queue.front());
            ctx_->db_worker.queue.pop_front();
            EXPECT_EQ(t->kind, uint32_t{TK_LOAD_CACHE});
            db_wake_state wake{};
            skerryd_load_cache_step(ctx_.get(), &wake, std::move(t));
            steps++;
        }
        return steps;
    }

    std::string dir_;
    TestCtx ctx_;
};

TEST_F(CacheLoad, TenThousandDocumentsInThreeSteps)
{
    store(10000, "http://example.org/not-a-file");
    EXPECT_EQ(run_steps(), 3);
    // 10001 documents are stored here, so this progress value is no count of documents.
    EXPECT_EQ(ctx_->cache->loaded.load(), 1000);
    EXPECT_TRUE(ctx_->cache->resume_uri.empty());
    // The web address leaves no entry.
    ASSERT_EQ(ctx_->messages->tree.size(), 10000u);
    message_entry *e = message_tree_find(ctx_.get(), "/M/f3/10");
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->doc_id, 0);
    EXPECT_EQ(e->stamp.mtime.load(), 1072915200);
    EXPECT_EQ(e->stamp.size.load(), 110);
    EXPECT_TRUE(e->parid_known);
    EXPECT_FALSE(message_tree_find(ctx_.get(), "/M/f4/11")->parid_known);
}

TEST_F(CacheLoad, LongPathsSharingTheirStartAreEachLoadedOnce)
{
    // Longer than the part of a URI that the index keeps whole, so all of
    // them share one group of hashed URIs, across a step boundary.
    const std::string folder = "/M/" + std::string(200, 'x') + "/f";
    store(4500, nullptr, folder);
    EXPECT_EQ(run_steps(), 2);
    EXPECT_EQ(ctx_->messages->tree.size(), 4500u);
    EXPECT_NE(message_tree_find(ctx_.get(), folder + "5/4499"), nullptr);
}

TEST_F(CacheLoad, ScannedEntryKeepsItsValuesAndDeferredScansAreCleanedUp)
{
    store(20);
    // A scan before the load found /M/f1/1 (with its own values) but not /M/f1/8.
    message_entry *scanned = message_tree_get(ctx_.get(), "/M/f1/1");
    scanned->doc_id = 77;
    scanned->stamp.mtime = 5;
    scanned->seen = 999;
    ctx_->cache->deferred_scans.emplace_back("f1");

    skerryd_load_cache(ctx_.get());
    task_ptr step = std::move(ctx_->db_worker.queue.front());
    ctx_->db_worker.queue.pop_front();
    db_wake_state wake{};
    skerryd_load_cache_step(ctx_.get(), &wake, std::move(step));

    EXPECT_EQ(scanned->doc_id, 77);
    EXPECT_EQ(scanned->stamp.mtime.load(), 5);
    EXPECT_TRUE(ctx_->cache->deferred_scans.empty());
    // f1 holds 1, 8 and 15: the two no scan found are removed.
    int removals = 0;
    // The kind check also shows that no further load step was queued, so one step was enough for
    // 20 documents.
    for (const task_ptr &t : ctx_->db_worker.queue) {
        EXPECT_EQ(t->kind, uint32_t{TK_REMOVE_DOC});
        EXPECT_NE(static_cast<task_message *>(t.get())->entry, scanned);
        removals++;
    }
    EXPECT_EQ(removals, 2);
}

} // namespace
