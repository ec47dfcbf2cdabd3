// Folder walks against odd trees: links that lead out of the mail directory
// or back up it, the casket inside it, nested folders, very long paths,
// control characters in folder names, patterns that expand without end,
// message files too large to convert whole, and directories that cannot be
// read for want of descriptors.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "est/database.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string message(const std::string &msgid)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: walk\n"
           "Message-ID: <" + msgid + ">\n\nalpha\n";
}

// A configuration and one message per path (under the home), each with a
// message-id of its own.
void lay_out(const e2e::Home &home, const std::string &conf, const std::vector<std::string> &paths)
{
    home.write("Mail/skerryd.conf", conf);
    for (const std::string &path : paths)
        home.write(path, message(path + "@x"));
}

// Stops the daemon, so that all it stored is committed, and returns the
// paths, relative to the mail directory, of every indexed document.
std::multiset<std::string> indexed(e2e::Home &home, const std::string &casket = "casket")
{
    std::multiset<std::string> paths;
    std::optional<e2e::Result> stop = e2e::ctl_within(home, {"stop"});
    if (!stop.has_value()) {
        ADD_FAILURE() << "stop hung";
        return paths;
    }
    int ecode = 0;
    auto db = est::Database::open(home.maildir() + "/" + casket, est::DBREADER, &ecode);
    if (db == nullptr) {
        ADD_FAILURE() << est::err_msg(ecode);
        return paths;
    }
    const std::string prefix = "file://" + fs::canonical(home.maildir()).string() + "/";
    db->iter_init(nullptr);
    while (int id = db->iter_next()) {
        if (id < 0)
            break;
        std::unique_ptr<est::Document> doc = db->get_doc(id, est::GDNOTEXT);
        const std::string *uri = doc != nullptr ? doc->attr("@uri") : nullptr;
        if (uri != nullptr)
            paths.insert(uri->compare(0, prefix.size(), prefix) == 0 ? uri->substr(prefix.size()) : *uri);
    }
    return paths;
}

std::size_t lines_containing(const e2e::Home &home, const std::string &text)
{
    std::vector<std::string> log = home.log_messages();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

TEST(Walk, DirectoryLinksAreFollowedOnlyInsideTheMailDirectory)
{
    struct Case {
        const char *link;   // under the mail directory
        std::string target; // "@" stands for the temporary home
        std::multiset<std::string> extra;
    } cases[] = {
        {"inbox/root", "/", {}},
        {"inbox/top", "..", {}},
        {"lists/foo/up", "..", {}},
        {"lists/foo/upup", "../..", {}},
        {"inbox/db", "../index", {}},
        {"inbox/away", "@/outside", {}},
        // A message linked in from elsewhere is a message all the same.
        {"inbox/5", "@/outside/9", {"inbox/5"}},
        {"lists/alias", "foo", {}},
        // A message file linked from another folder is a message of its own.
        {"inbox/6", "../lists/3", {"inbox/6"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        e2e::Home home;
        // The casket under a name the folder patterns accept.
        lay_out(home, "monitor delay 200\ndebug level 1\ndatabase path index\n",
                {"Mail/inbox/1", "Mail/lists/3", "Mail/lists/foo/2", "outside/9"});
        std::string target = c.target[0] == '@' ? home.home() + c.target.substr(1) : c.target;
        fs::create_symlink(target, home.maildir() + "/" + c.link);

        // Twice: the second update also scans the folders known from the first.
        for (int round = 0; round < 2; round++) {
            std::optional<e2e::Result> update = e2e::ctl_within(home, {"update"}, 20s);
            ASSERT_TRUE(update.has_value()) << "update hung";
            EXPECT_EQ(update->out, "new messages...done\n");
        }
        std::multiset<std::string> expected = {"inbox/1", "lists/3", "lists/foo/2"};
        expected.insert(c.extra.begin(), c.extra.end());
        EXPECT_EQ(indexed(home, "index"), expected);
        EXPECT_EQ(lines_containing(home, "+index"), 0u);
        EXPECT_EQ(lines_containing(home, "Start monitoring +inbox/"), 0u);
    }
}

TEST(Walk, AFolderReachedThroughALinkIsWalkedWhenScannedOnItsOwn)
{
    e2e::Home home;
    lay_out(home, "monitor disable\n", {"Mail/archive/1", "Mail/inbox/2"});
    fs::create_symlink("../archive", home.maildir() + "/inbox/old");
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // As the monitor would gather it: the folder by its (linked) path.
    sleep(1);
    ASSERT_EQ(home.ctl({"update", home.maildir() + "/inbox/old"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated +inbox/old (Folders: 1 Remove: 0 Update: 0)"));
    EXPECT_EQ(indexed(home), (std::multiset<std::string>{"archive/1", "inbox/2", "inbox/old/1"}));
}

TEST(Walk, NestedFoldersAreScannedOnceWithTheSameIndex)
{
    e2e::Home home;
    lay_out(home, "monitor disable\ndebug level 1\n", {"Mail/a/1", "Mail/b/c/1", "Mail/b/c/d/1", "Mail/e/f/1"});
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 3 Remove: 0 Update: 4)"));

    ASSERT_EQ(unlink((home.maildir() + "/b/c/d/1").c_str()), 0);
    // A scan in the same second as the last one shares its stamp and would
    // not see the removal.
    sleep(1);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 3 Remove: 1 Update: 0)"));
    EXPECT_EQ(lines_containing(home, "Gathering +b/c ..."), 0u);
    EXPECT_EQ(lines_containing(home, "Gathering +e/f ..."), 0u);
    EXPECT_EQ(indexed(home), (std::multiset<std::string>{"a/1", "b/c/1", "e/f/1"}));
}

TEST(Walk, ADirectoryNotReadForWantOfDescriptorsKeepsItsMessages)
{
    struct Case {
        int room;           // descriptors left to the daemon beyond the control connection
        const char *unread; // the directory it then cannot open
    } cases[] = {
        {0, "/inbox"},
        {1, "/inbox/sub"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.unread);
        e2e::Home home;
        lay_out(home, "monitor disable\ndatabase shards 1\n", {"Mail/inbox/1", "Mail/inbox/sub/2"});
        pid_t pid = home.start_daemon();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
        // Settled: the casket closed, the daemon holds no descriptor it
        // would give back during the next update.
        ASSERT_TRUE(home.wait_for_log("INFO: Closed DB"));
        // A later second, so that a removal would be seen.
        sleep(1);

        // One descriptor for the control connection, and the room.
        struct rlimit before;
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
        rlim_t limit = static_cast<rlim_t>(e2e::lowest_free_descriptor(pid, 1 + c.room));
        struct rlimit tight = {limit, before.rlim_max};
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
        // By pattern: the list of all folders would need a descriptor too.
        EXPECT_EQ(home.ctl({"update", "inbox"}).out, "new messages...done\n");
        EXPECT_TRUE(home.wait_for_log(std::string(c.unread) + ": Too many open files"));
        ASSERT_TRUE(home.wait_for_log("Update: 0)"));
        EXPECT_EQ(lines_containing(home, "Remove: 0 Update: 0)"), 1u);
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &before, nullptr), 0);

        EXPECT_EQ(indexed(home), (std::multiset<std::string>{"inbox/1", "inbox/sub/2"}));
    }
}

TEST(Walk, LongPathsAreStoredWhole)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    std::string folder = "deep";
    std::multiset<std::string> expected;
    for (int depth = 1; depth <= 200; depth++) {
        folder += "/level";
        home.write("Mail/" + folder + "/1", message("d" + std::to_string(depth) + "@x"));
        expected.insert(folder + "/1");
    }
    ASSERT_GT(folder.size(), 1152u);
    std::optional<e2e::Result> update = e2e::ctl_within(home, {"update"}, 60s);
    ASSERT_TRUE(update.has_value()) << "update hung";
    EXPECT_EQ(update->out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<d200@x>"}).out, folder + "/1\n");
    EXPECT_EQ(indexed(home), expected);
}

TEST(Walk, ControlCharactersInFolderNamesStayInTheirAnswerLine)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/new\nline/1", message("nl@x"));
    home.write("Mail/tab\there/1", message("tab@x"));
    home.write("Mail/50%off/1", message("pc@x"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<nl@x>"}).out, "new%0Aline/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<tab@x>"}).out, "tab%09here/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<pc@x>"}).out, "50%off/1\n");

    // After a restart the cache load finds each file by the path its URI
    // names: nothing is indexed again, nothing removed.
    EXPECT_EQ(indexed(home).size(), 3u);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 3 Remove: 0 Update: 0)"));
}

TEST(Walk, PatternsThatExpandWithoutBoundAreRefused)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/a/1", message("a@x"));
    home.write("Mail/b/1", message("b@x"));
    // Started first, so that a daemon that does not answer can be killed.
    ASSERT_EQ(home.ctl({"update", "a"}).out, "new messages...done\n");
    std::string pattern;
    for (int i = 0; i < 14; i++)
        pattern += "{a,b,c,d}";
    std::optional<e2e::Result> refused = e2e::ctl_within(home, {"update", pattern});
    ASSERT_TRUE(refused.has_value()) << "update hung";
    EXPECT_EQ(refused->out, "pattern expands to too many folders...failed\n");
    EXPECT_EQ(lines_containing(home, "failed (Folders: 0 Remove: 0 Update: 0): pattern expands to too many folders"),
              1u);
    // A pattern with a few alternatives still works, and so does the daemon.
    EXPECT_EQ(home.ctl({"update", "{a,b,{c,d}}"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<b@x>"}).out, "b/1\n");
}

TEST(Walk, SearchLabelsInTheLogEndOnACharacter)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    ASSERT_EQ(home.ctl({"update"}).out, "grabing folders...failed\n");
    // Two-byte characters only: a cut at 79 bytes falls inside one.
    std::string phrase;
    for (int i = 0; i < 50; i++)
        phrase += "\xc3\xa9";
    home.ctl({"csearch", "-vu", phrase});
    ASSERT_TRUE(home.wait_for_log("INFO: Searching("));
    for (const std::string &line : home.log_messages()) {
        if (line.rfind("INFO: Searching(", 0) != 0)
            continue;
        std::string label = line.substr(16, line.size() - 17);
        EXPECT_EQ(label, phrase.substr(0, 78)) << line;
    }
}

TEST(Walk, MessageAboveTheSizeLimitIsIndexedByItsFirstBytes)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\nmessage-size 2000\n");
    home.write("Mail/inbox/1", "Subject: big\nMessage-ID: <big@x>\n\nbeginning " + std::string(3000, 'x') +
                                   " ending\n");
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // Searchable once the idle maintenance has committed.
    EXPECT_NE(home.ctl_until_output({"csearch", "-vu", "beginning"}).out.find("/inbox/1\n"), std::string::npos);
    EXPECT_EQ(home.ctl({"csearch", "-vu", "ending"}).out, "");
    EXPECT_EQ(lines_containing(home, "only the first 2000 are indexed"), 1u);
    // The index records the file's own size: a restart finds it unchanged.
    ASSERT_EQ(home.ctl({"stop"}).status, 0);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 1 Remove: 0 Update: 0)"));
}

} // namespace
