// The daemon with its descriptors used up by idle connections: it must not
// spin or flood its log, must still be reachable (a stop above all), and must
// serve everyone again once descriptors come back.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

const char kStarved[] = "ERR: accept(): Too many open files";

std::size_t count_lines(const e2e::Home &home, const std::string &line)
{
    std::vector<std::string> lines = home.log_messages();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// A daemon over a small store, settled, whose descriptors are then all
// taken by idle connections.
class Starved : public testing::Test {
  protected:
    void SetUp() override
    {
        // Reopening the casket takes a descriptor for each table of each
        // shard; with one shard, the kHeld that the idle clients give back
        // are enough.
        home_.write("Mail/skerryd.conf", "monitor disable\ndatabase shards 1\n");
        for (int i = 1; i <= 3; i++)
            home_.write("Mail/inbox/" + std::to_string(i),
                        "From: a@example.org\nSubject: kelp " + std::to_string(i) +
                            "\nMessage-Id: <" + std::to_string(i) + "@example.org>\n\nkelp forest\n");
        pid_ = home_.start_daemon();
        ASSERT_GT(pid_, 0);
        ASSERT_EQ(home_.ctl({"update"}).status, 0);
        ASSERT_EQ(hits(search()), 3);
        // The database closed and its shard threads gone, the descriptors the
        // daemon holds stay put while the limit below is in force.
        ASSERT_TRUE(closed_after_search());

        // Room for exactly kHeld more descriptors; idle clients take them all.
        rlim_t limit = static_cast<rlim_t>(e2e::lowest_free_descriptor(pid_) + kHeld);
        struct rlimit tight = {limit, limit};
        ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);
        for (int i = 0; i < kHeld; i++)
            idle_.push_back(std::make_unique<e2e::Connection>(home_.sock_path()));
        // One more, left waiting: the daemon runs out on it.
        idle_.push_back(std::make_unique<e2e::Connection>(home_.sock_path()));
        ASSERT_TRUE(home_.wait_for_log(kStarved));
    }

    void TearDown() override
    {
        if (pid_ > 0)
            home_.stop_daemon(pid_);
    }

    e2e::Result search() { return home_.ctl({"csearch", "-vu", "kelp"}); }
    static long hits(const e2e::Result &r) { return std::count(r.out.begin(), r.out.end(), '\n'); }

    bool alive() const { return kill(pid_, 0) == 0; }

    bool closed_after_search() const
    {
        for (int i = 0; i < 200; i++) {
            std::vector<std::string> lines = home_.log_messages();
            auto searched = std::find_if(lines.rbegin(), lines.rend(), [](const std::string &l) {
                return l.rfind("INFO: Searched(kelp)", 0) == 0;
            });
            if (std::find_if(lines.rbegin(), searched, [](const std::string &l) {
                    return l.rfind("INFO: Closed DB", 0) == 0;
                }) != searched)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    static constexpr int kHeld = 16; // at least the tables of one shard
    e2e::Home home_;
    pid_t pid_ = -1;
    std::vector<std::unique_ptr<e2e::Connection>> idle_;
};

TEST_F(Starved, LogsOnceClearsItsBacklogAndRecovers)
{
    // A connection that waits behind the held ones is taken and let go,
    // not left in the backlog for ever.
    EXPECT_TRUE(idle_.back()->closed_within(3s));
    e2e::Connection late(home_.sock_path());
    EXPECT_TRUE(late.closed_within(3s));

    // Served or refused, a search without descriptors must not bring the
    // daemon down.
    for (int i = 0; i < 3; i++) {
        e2e::Result r = search();
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << " " << r.err;
    }
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(alive());
    EXPECT_EQ(count_lines(home_, kStarved), 1u) << "one line for the whole episode";

    idle_.clear();
    e2e::Result r = search();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hits(r), 3) << r.out;
    EXPECT_TRUE(home_.wait_for_log("INFO: accept(): descriptors available again", 2s));
}

TEST_F(Starved, StopStillWorks)
{
    e2e::Result r = home_.ctl({"stop"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(home_.wait_for_log("INFO: Stopped skerryd", 10s));
    // The tool's run has waited for the daemon's exit.
    EXPECT_FALSE(alive());
    pid_ = -1;
}

// A daemon left with only the descriptors named beyond the control
// connection: the casket cannot be opened and message files cannot be read.
// Nothing is broken, so nothing may be suspended or called broken, and
// everything is done once descriptors come back.
class ShortOfDescriptors : public testing::Test {
  protected:
    void SetUp() override
    {
        // One shard: few enough descriptors open the casket that some room
        // is left where message files cannot be read.
        home_.write("Mail/skerryd.conf", "monitor disable\ndatabase shards 1\n");
        write_messages(1, kMessages);
        pid_ = home_.start_daemon();
        ASSERT_GT(pid_, 0);
        ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
        // The casket closed: the next work has to open it.
        ASSERT_TRUE(home_.wait_for_log("INFO: Closed DB"));
        ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &before_), 0);
    }
    void TearDown() override
    {
        if (pid_ > 0)
            home_.stop_daemon(pid_);
    }

    void write_messages(int first, int last)
    {
        for (int i = first; i <= last; i++)
            home_.write("Mail/inbox/" + std::to_string(i),
                        "From: a@example.org\nSubject: reef " + std::to_string(i) + "\nMessage-Id: <" +
                            std::to_string(i) + "@example.org>\n\nreef knot\n");
    }

    void take_descriptors(int room)
    {
        rlim_t limit = static_cast<rlim_t>(e2e::lowest_free_descriptor(pid_, 1 + room));
        struct rlimit tight = {limit, before_.rlim_max};
        ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &tight, nullptr), 0);
    }
    void give_back() { ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &before_, nullptr), 0); }

    void expect_nothing_broken()
    {
        for (const std::string &line : home_.log_messages()) {
            EXPECT_EQ(line.find("Database may be broken"), std::string::npos) << line;
            EXPECT_EQ(line.find("suspended"), std::string::npos) << line;
        }
        e2e::Result status = home_.ctl({"status"});
        EXPECT_NE(status.out.find("suspended: no\n"), std::string::npos) << status.out;
    }

    // Every message indexed, each once, and found by its message-id.
    void expect_all_indexed(int count)
    {
        e2e::Result all = search_reef();
        for (int i = 0; i < 100 && std::count(all.out.begin(), all.out.end(), '\n') != count; i++) {
            std::this_thread::sleep_for(50ms);
            all = search_reef();
        }
        EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), count) << all.out;
        for (int i : {1, count})
            EXPECT_EQ(home_.ctl({"message-id", "<" + std::to_string(i) + "@example.org>"}).out,
                      "inbox/" + std::to_string(i) + "\n");
    }

    e2e::Result search_reef() { return home_.ctl({"csearch", "-vu", "-max", "1000", "reef"}); }

    std::size_t lines_of(const std::string &prefix) const
    {
        std::size_t n = 0;
        for (const std::string &line : home_.log_messages())
            n += line.rfind(prefix, 0) == 0;
        return n;
    }

    std::string last_line(const std::string &prefix) const
    {
        std::string last;
        for (const std::string &line : home_.log_messages())
            if (line.rfind(prefix, 0) == 0)
                last = line;
        return last;
    }

    static constexpr int kMessages = 40;
    static constexpr int kBatch = 10;
    e2e::Home home_;
    pid_t pid_ = -1;
    struct rlimit before_ = {};
};

TEST_F(ShortOfDescriptors, ASearchFailsAndTheNextOneOpensTheCasket)
{
    take_descriptors(0);
    e2e::Result r = search_reef();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(home_.wait_for_log("WARNING: Database work is short of file descriptors or memory."));
    give_back();
    r = search_reef();
    EXPECT_EQ(r.status, 0) << r.err;
    expect_nothing_broken();
}

// With little room the casket cannot be opened; with a little more it can,
// but message files cannot be read. Either way an update that answers done
// has stored every message, and the next one finds nothing left to do.
TEST_F(ShortOfDescriptors, AnUpdateThatCouldNotStoreEveryMessageFails)
{
    int stored = kMessages;
    for (int room = 0; room <= 12; room += 2) {
        SCOPED_TRACE("room " + std::to_string(room));
        write_messages(stored + 1, stored + kBatch);
        stored += kBatch;
        take_descriptors(room);
        e2e::Result first = home_.ctl({"update"});
        give_back();
        EXPECT_TRUE(first.out == "new messages...done\n" || first.out.ends_with("...failed\n")) << first.out;
        // What waits for the casket is tried again on its own.
        std::this_thread::sleep_for(1500ms);
        std::size_t updated = lines_of("INFO: Updated all");
        EXPECT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
        for (int i = 0; i < 100 && lines_of("INFO: Updated all") == updated; i++)
            std::this_thread::sleep_for(20ms);
        if (first.out == "new messages...done\n") {
            EXPECT_TRUE(last_line("INFO: Updated all").ends_with(" Update: 0)")) << last_line("INFO: Updated all");
        }
        expect_all_indexed(stored);
    }
    expect_nothing_broken();
}

} // namespace
