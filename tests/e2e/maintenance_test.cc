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
    const std::string shard = home.maildir() + "/casket/shard-00";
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

} // namespace
