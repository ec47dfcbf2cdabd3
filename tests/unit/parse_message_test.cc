/*
 * Runs the parse step on message files written for each case and checks the document it attaches
 * to the entry. A test writes a file, points a TK_PARSE_MESSAGE task at an entry and calls
 * skerryd_parse_message, which passes the same task on to the queue of db_worker as TK_STORE_DOC.
 * The tests look at it there and clear the queue themselves. The entry stays owned by the test and
 * the task holds a plain pointer to it. The last test sends its tasks through a parse_pool instead
 * and checks the order in which they reach that queue.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "est/document.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "tests/unit/test_ctx.h"

namespace {

class ParseMessage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/skerry-parse-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Parses a message file with the given content and returns its entry,
    // which the store task now carries.
    std::unique_ptr<message_entry> parse(const std::string &content, time_t mtime = 0)
    {
        std::string path = dir_ + "/" + std::to_string(++n_);
        std::ofstream(path, std::ios::binary) << content;
        auto entry = std::make_unique<message_entry>(path);
        // Set by hand rather than read from the file just written, so a test can expect an exact
        // date in the document.
        entry->stamp.mtime = mtime;
        entry->pending = true;
        auto task = task_new<task_message>(TK_PARSE_MESSAGE, false);
        task->entry = entry.get();
        // Taken before the move, to show below that the very same task object goes on to the
        // store.
        skerryd_task *sent = task.get();
        skerryd_parse_message(ctx_.get(), nullptr, std::move(task));
        EXPECT_EQ(ctx_->db_worker.queue.size(), 1u);
        EXPECT_EQ(ctx_->db_worker.queue.front().get(), sent);
        EXPECT_EQ(ctx_->db_worker.queue.front()->kind, uint32_t{TK_STORE_DOC});
        // Emptied so that the next parse of the same test finds a queue of size 1 again.
        ctx_->db_worker.queue.clear();
        return entry;
    }

    std::string dir_;
    // Gives each file of a test a name of its own, from 1 upwards.
    int n_ = 0;
    TestCtx ctx_;
};

TEST_F(ParseMessage, ParentIdFromInReplyToAndReferences)
{
    // The table fixes which header wins. A single id in In-Reply-To is the parent. With several,
    // the last id of References is taken, or the first of In-Reply-To when there are no
    // References. The root is the first id of References if there is one, else the parent. Tokens
    // with a blank or a quote inside count as no id.
    struct Case {
        const char *headers;
        const char *parent; // null: none
        const char *root;   // the thread's first message; null: none
    } cases[] = {
        {"In-Reply-To: <a@x> (sent from home)\n", "<a@x>", "<a@x>"},
        // A token ends at its ">", whatever follows it in the word.
        {"In-Reply-To: <a@x>; from Ann on Monday\n", "<a@x>", "<a@x>"},
        {"In-Reply-To: <a@x>'s message\n", "<a@x>", "<a@x>"},
        {"In-Reply-To: <a@x> <b@y>\nReferences: <r1@x> <r2@x>\n", "<r2@x>", "<r1@x>"},
        {"In-Reply-To: <a@x> <b@y>\n", "<a@x>", "<a@x>"},
        {"References: <r1@x> <bad and token>\n", "<r1@x>", "<r1@x>"},
        {"References: <r1@x>,\n", "<r1@x>", "<r1@x>"},
        // Ids written without a blank between them.
        {"References: <r1@x>,<r2@x>\n", "<r2@x>", "<r1@x>"},
        {"References: <r1@x><r2@x>\n", "<r2@x>", "<r1@x>"},
        {"In-Reply-To: <p@x>\nReferences: <r1@x> <r2@x>\n", "<p@x>", "<r1@x>"},
        {"In-Reply-To: your message of Monday\n", nullptr, nullptr},
        {"In-Reply-To: <a b@x>\nReferences: <a\"b@x>\n", nullptr, nullptr},
        {"In-Reply-To: <>\n", "<>", "<>"},
        {"", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        // The case's headers go between the subject and the blank line that ends the header; the
        // last case adds none.
        auto entry = parse(std::string("Subject: hello\n") + c.headers + "\nbody\n");
        ASSERT_NE(entry->doc, nullptr);
        const std::string *parent = entry->doc->attr("x-mew-parid");
        const std::string *root = entry->doc->attr(SKERRYD_THREAD_ROOT);
        if (c.parent == nullptr) {
            EXPECT_EQ(parent, nullptr) << c.headers;
            EXPECT_EQ(root, nullptr) << c.headers;
            // This test does not turn guess_parid on. With it on, a message with this subject and
            // no parent ends as known, as OnlyRepliesWithoutParentAwaitAGuess shows.
            EXPECT_FALSE(entry->parid_known) << c.headers;
        } else {
            ASSERT_NE(parent, nullptr) << c.headers;
            EXPECT_EQ(*parent, c.parent) << c.headers;
            ASSERT_NE(root, nullptr) << c.headers;
            EXPECT_EQ(*root, c.root) << c.headers;
            EXPECT_TRUE(entry->parid_known);
        }
    }
}

TEST_F(ParseMessage, UriAndModificationTime)
{
    auto entry = parse("Subject: hello\n\nbody\n", 1072915200); // 2004-01-01 00:00:00 UTC
    ASSERT_NE(entry->doc, nullptr);
    EXPECT_EQ(*entry->doc->attr("@uri"), "file://" + entry->path);
    // The line break at the end is part of the stored value.
    EXPECT_EQ(*entry->doc->attr("@mdate"), "Thu, 01 Jan 2004 00:00:00 +0000\n");
    // The path has nothing to do with the parsed file: the time must come back from the document
    // alone.
    message_entry back("/M/x/1");
    skerryd_read_stored_stat(&back, *entry->doc);
    EXPECT_EQ(back.stamp.mtime.load(), 1072915200);
}

TEST_F(ParseMessage, TheWholeTextIsKeptUnlessATrimIsConfigured)
{
    const std::string content = "Subject: long\n\nalpha " + std::string(300000, 'x') + " omega\n";
    auto whole = parse(content);
    ASSERT_NE(whole->doc, nullptr);
    EXPECT_NE(whole->doc->cat_texts().find("omega"), std::string::npos);
    // Applies to parses from here on; whole was made before it. The long word alone has 300000
    // characters, so omega lies far past the trim.
    ctx_->conf.trim_size = 1000;
    auto trimmed = parse(content);
    ASSERT_NE(trimmed->doc, nullptr);
    EXPECT_EQ(trimmed->doc->cat_texts().find("omega"), std::string::npos);
}

TEST_F(ParseMessage, MessageAboveTheSizeLimitIsIndexedByItsFirstBytes)
{
    // The header and its blank line take 14 bytes and "alpha " six, so the limit of 300 falls into
    // the 400 x's that follow: alpha is read and omega is not. The whole file has 427 bytes, the
    // number expected in @size.
    ctx_->conf.message_size = 300;
    const std::string content = "Subject: big\n\nalpha " + std::string(400, 'x') + " omega\n";
    auto entry = parse(content);
    ASSERT_NE(entry->doc, nullptr);
    const std::string text = entry->doc->cat_texts();
    EXPECT_NE(text.find("alpha"), std::string::npos);
    EXPECT_EQ(text.find("omega"), std::string::npos);
    // The size a later scan compares with is the file's.
    EXPECT_EQ(*entry->doc->attr("@size"), std::to_string(content.size()));
}

TEST_F(ParseMessage, FileIdentityIsStoredAndReadBack)
{
    auto entry = std::make_unique<message_entry>(dir_ + "/x");
    std::ofstream(entry->path) << "Subject: hello\n\nbody\n";
    entry->stamp.mtime = 1072915200;
    // Neither number belongs to the real file, so finding them in the document shows that the
    // parse stores the entry's stamp and does not stat the file for it.
    entry->stamp.ino = 4242;
    entry->stamp.ctime = 1700000000123456789;
    entry->pending = true;
    auto task = task_new<task_message>(TK_PARSE_MESSAGE, false);
    task->entry = entry.get();
    skerryd_parse_message(ctx_.get(), nullptr, std::move(task));
    ctx_->db_worker.queue.clear();
    ASSERT_NE(entry->doc, nullptr);
    EXPECT_EQ(*entry->doc->attr("@inode"), "4242");
    // The stamp counts nanoseconds; the attribute writes them as seconds and nine decimals, so
    // 1700000000123456789 becomes 1700000000.123456789.
    EXPECT_EQ(*entry->doc->attr("@ctime"), "1700000000.123456789");

    message_entry back("/M/x/1");
    skerryd_read_stored_stat(&back, *entry->doc);
    EXPECT_EQ(back.stamp.ino.load(), 4242);
    EXPECT_EQ(back.stamp.ctime.load(), 1700000000123456789);
    // A document of an older index records neither: it is never unchanged.
    entry->doc->add_attr("@inode", std::nullopt);
    entry->doc->add_attr("@ctime", std::nullopt);
    // back still holds 4242 and the old time from the first reading, so the zeros show that a
    // missing attribute resets the field instead of leaving it alone.
    skerryd_read_stored_stat(&back, *entry->doc);
    EXPECT_EQ(back.stamp.ino.load(), 0);
    EXPECT_EQ(back.stamp.ctime.load(), 0);
}

TEST_F(ParseMessage, OnlyRepliesWithoutParentAwaitAGuess)
{
    ctx_->conf.guess_parid = true;
    auto reply = parse("Subject: Re: hello\n\nbody\n");
    // A reply's subject without a parent id leaves the parent open. The plain subject below has
    // nothing to guess and is marked as known at once.
    EXPECT_FALSE(reply->parid_known);
    auto plain = parse("Subject: hello\n\nbody\n");
    EXPECT_TRUE(plain->parid_known);
    // The store counts the reply for the sweep, once it is no longer pending.
    EXPECT_EQ(ctx_->guess_pending.load(), 0);
}

TEST_F(ParseMessage, UnreadableAndEmptyFilesGoOnWithoutDocument)
{
    ctx_->conf.guess_parid = true;
    auto empty = parse(""); // an empty file holds no message
    EXPECT_EQ(empty->doc, nullptr);
    EXPECT_TRUE(empty->parid_known);

    // Built by hand, because parse() would create the file.
    auto gone = std::make_unique<message_entry>(dir_ + "/missing");
    auto task = task_new<task_message>(TK_PARSE_MESSAGE, false);
    task->entry = gone.get();
    skerryd_parse_message(ctx_.get(), nullptr, std::move(task));
    EXPECT_EQ(gone->doc, nullptr);
    // Without a document there is no subject to guess from, so the entry must not be left waiting
    // for a parent.
    EXPECT_TRUE(gone->parid_known);
    EXPECT_EQ(ctx_->guess_pending.load(), 0);
}

TEST_F(ParseMessage, PoolHandsStoresOnInTheOrderOfTheParses)
{
    // The first message takes longest to convert, so a pool that handed
    // stores on as they end would put it last.
    std::vector<std::unique_ptr<message_entry>> entries;
    for (int i = 0; i < 12; i++) {
        std::string path = dir_ + "/pool" + std::to_string(i);
        // 4 << 20 is a body of 4194304 bytes for the first message, against six for each of the
        // others.
        std::string body = i == 0 ? std::string(4 << 20, 'w') + "\n" : "short\n";
        std::ofstream(path, std::ios::binary) << "Subject: " << i << "\n\n" << body;
        entries.push_back(std::make_unique<message_entry>(path));
    }
    parse_pool pool(ctx_.get(), 4);
    for (auto &entry : entries) {
        auto task = task_new<task_message>(TK_PARSE_MESSAGE, false);
        task->entry = entry.get();
        pool.add(std::move(task));
    }
    auto stored = [this] {
        // The pool's threads may still be adding to the queue while the test counts it.
        std::lock_guard<std::mutex> hold(ctx_->db_worker.lock);
        return ctx_->db_worker.queue.size();
    };
    // Waits at most 3000 times 10 ms, about 30 seconds. If that runs out, the size check after the
    // stop reports it.
    for (int waited = 0; stored() < entries.size() && waited < 3000; waited++)
        usleep(10000);
    // stop() takes a point in time, not a duration: the present on the realtime clock plus five
    // seconds.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    EXPECT_TRUE(pool.stop(&deadline));
    ASSERT_EQ(stored(), entries.size());
    std::size_t i = 0;
    // Read without the lock, which relies on the pool having been stopped before.
    for (const task_ptr &task : ctx_->db_worker.queue) {
        EXPECT_EQ(task->kind, uint32_t{TK_STORE_DOC});
        // Tasks were added in the order of entries, so the task at each place must carry the entry
        // at the same place.
        EXPECT_EQ(static_cast<task_message &>(*task).entry, entries[i++].get()) << i;
    }
    ctx_->db_worker.queue.clear();
}

} // namespace
