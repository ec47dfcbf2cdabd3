// The database worker's idle maintenance and its failure lines, seen from
// outside: commits, compaction and what a broken casket logs.
#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

std::string message(int n)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: note " + std::to_string(n) + "\n"
           "Date: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + std::to_string(n) + "@maint.example>\n\n"
           "alpha body " + std::to_string(n) + "\n";
}

std::size_t count_lines(const e2e::Home &home, const std::string &prefix)
{
    std::vector<std::string> log = home.log_messages();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

ino_t inode_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A burst is committed once and the shards it grew are compacted (swapped
// in as a new directory) before the writer is closed.
TEST(IdleMaintenance, ABurstIsCommittedOnceThenCompactedThenClosed)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\ntasks 4\n");
    for (int i = 1; i <= 200; i++)
        home.write("Mail/inbox/" + std::to_string(i), message(i));
    ASSERT_GT(home.start_daemon(), 0);
    ASSERT_TRUE(home.wait_for_log("INFO: Database cache updated"));
    const std::string shard = home.maildir() + "/casket/.shard-00";
    ino_t created = inode_of(shard);
    ASSERT_NE(created, 0u);
    std::size_t closes = count_lines(home, "INFO: Closed DB");

    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_TRUE(home.wait_for_log("INFO: Closed DB (put="));
    usleep(300000);
    EXPECT_EQ(count_lines(home, "INFO: Closed DB"), closes + 1);
    EXPECT_NE(inode_of(shard), created);
    e2e::Result found = home.ctl({"csearch", "-vu", "-max", "1000", "alpha"});
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 200);
}

// The documented failure line is followed by the engine's own account, which
// names the damaged file; status and a failed search show it as well.
TEST(DatabaseFailures, ACorruptCasketIsReportedWithTheEnginesText)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message(1));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_TRUE(home.wait_for_log("INFO: Closed DB (put="));
    ASSERT_EQ(home.ctl({"stop"}).status, 0);
    const std::string shard = home.maildir() + "/casket/.shard-00";
    home.write("Mail/casket/.shard-00/postlist.glass", std::string(32768, 'Z'));

    ASSERT_GT(home.start_daemon(), 0);
    ASSERT_TRUE(home.wait_for_log("ERR: " + shard + ": "));
    std::vector<std::string> log = home.log_messages();
    auto failed = std::find(log.begin(), log.end(), "ERR: Opening DB: database corrupt");
    ASSERT_NE(failed + 1, log.end());
    EXPECT_EQ(failed[1].rfind("ERR: " + shard + ": ", 0), 0u) << failed[1];

    e2e::Result status = home.ctl({"status"});
    EXPECT_NE(status.out.find("database corrupt (" + shard + ": "), std::string::npos) << status.out;
    e2e::Result search = home.ctl({"csearch", "-vu", "alpha"});
    EXPECT_EQ(search.status, 1);
    EXPECT_NE(search.err.find("database corrupt (" + shard + ": "), std::string::npos) << search.err;
}

TEST(DatabaseFailures, ANewCasketHasTheConfiguredShards)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\ndatabase shards 3\n");
    home.write("Mail/inbox/1", message(1));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.read("Mail/casket/XAPIANDB"), "glass .shard-00\nglass .shard-01\nglass .shard-02\n");
}

} // namespace
