// A damaged casket, seen from outside: the daemon and skerry-index either
// answer right or say what is wrong and where, and rebuild or update mend
// what can be mended.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xapian.h>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *DONE = "new messages...done\n";

// Messages in threads of four, each reply naming its parent, with words
// varied enough that every shard trains its record dictionaries.
std::string message(int n)
{
    static const char *const words[] = {"harbour", "lantern", "quartz", "meadow", "cobalt", "fjord", "saffron",
                                        "tundra",  "ember",   "willow", "garnet", "basalt", "heron", "juniper"};
    std::string body;
    for (int i = 0; i < 40; i++)
        body += std::string(words[(n * 7 + i * (n % 5 + 1)) % 14]) + (i % 9 == 8 ? ".\n" : " ");
    std::string text = "From: Sender " + std::to_string(n % 17) + " <s" + std::to_string(n % 17) +
                       "@casket.test>\n"
                       "Subject: " + std::string(words[n % 14]) + " report " + std::to_string(n / 4) + "\n"
                       "Date: Mon, 04 Mar 2024 09:" + std::to_string(10 + n % 50) + ":00 +0000\n"
                       "Message-ID: <" + std::to_string(n) + "@casket.test>\n";
    if (n % 4 != 1)
        text += "In-Reply-To: <" + std::to_string(n - 1) + "@casket.test>\n";
    return text + "\n" + body + "\n";
}

int lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

bool logged(const e2e::Home &home, const std::string &text)
{
    for (const std::string &line : home.log_messages())
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

class Casket : public ::testing::Test {
  protected:
    // count messages indexed into a casket of the given shards, the daemon
    // stopped again.
    void index(int count, int shards)
    {
        home_.write("Mail/skerryd.conf", "monitor disable\ndatabase shards " + std::to_string(shards) + "\n");
        for (int i = 1; i <= count; i++)
            home_.write("Mail/inbox/" + std::to_string(i), message(i));
        ASSERT_EQ(home_.ctl({"update"}).out, DONE);
        ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    }

    std::string casket() const { return home_.maildir() + "/casket"; }
    std::string shard(int i) const { return casket() + "/.shard-0" + std::to_string(i); }
    e2e::Result index_tool(const std::vector<std::string> &args) { return home_.run("skerry-index", args); }
    e2e::Result check() { return index_tool({"check", casket()}); }
    int found() { return lines(home_.ctl_until_output({"csearch", "-vu", "-max", "100000", "report"}).out); }

    e2e::Home home_;
};

// A directory left empty (a creation cut short, or "rm -r casket/*" of an
// old layout) or holding only unfinished shards is no casket: the first
// update makes one.
TEST_F(Casket, AnEmptyOrUnfinishedCasketIsCreatedAfresh)
{
    for (bool unfinished : {false, true}) {
        SCOPED_TRACE(unfinished ? "unfinished" : "empty");
        e2e::Home home;
        home.write("Mail/skerryd.conf", "monitor disable\n");
        for (int i = 1; i <= 3; i++)
            home.write("Mail/inbox/" + std::to_string(i), message(i));
        const std::string path = home.maildir() + "/casket";
        fs::create_directories(path);
        if (unfinished) {
            Xapian::WritableDatabase(path + "/.shard-00", Xapian::DB_CREATE_OR_OVERWRITE);
            home.write("Mail/casket/XAPIANDB.tmp", "");
        }
        e2e::Result told = home.run("skerry-index", {"check", path});
        EXPECT_EQ(told.status, 1);
        EXPECT_NE(told.err.find("\"skerryctl update\" creates it afresh"), std::string::npos) << told.err;

        std::optional<e2e::Result> update = e2e::ctl_within(home, {"update"});
        ASSERT_TRUE(update);
        EXPECT_EQ(update->out, DONE);
        EXPECT_EQ(lines(home.ctl_until_output({"csearch", "-vu", "report"}).out), 3);
        EXPECT_FALSE(logged(home, "Database may be broken"));
    }
}

// The stub's last line removed: the casket is refused, never opened on
// fewer shards; the line restored, it opens whole again; a rebuild restores
// it too.
TEST_F(Casket, AShardLeftOutOfTheStubIsRefusedAndRebuildBringsItBack)
{
    ASSERT_NO_FATAL_FAILURE(index(30, 3));
    const std::string stub = home_.read("Mail/casket/XAPIANDB");
    const std::string shortened = stub.substr(0, stub.rfind("glass "));
    home_.write("Mail/casket/XAPIANDB", shortened);

    e2e::Result refused = check();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(shard(2) + ": shard not listed in"), std::string::npos) << refused.err;
    ASSERT_GT(home_.start_daemon(), 0);
    EXPECT_TRUE(home_.wait_for_log(shard(2) + ": shard not listed in"));
    EXPECT_NE(home_.ctl({"csearch", "-vu", "report"}).status, 0);
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);

    home_.write("Mail/casket/XAPIANDB", stub);
    EXPECT_EQ(check().status, 0);

    home_.write("Mail/casket/XAPIANDB", shortened);
    e2e::Result rebuilt = index_tool({"rebuild", casket()});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("rebuilt, 30 documents"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(home_.read("Mail/casket/XAPIANDB"), stub);
    e2e::Result clean = check();
    EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
}

// A shard gone with its stub line: the casket knows it was made of three.
// The rebuild keeps the other shards' documents and says what it lost; the
// update indexes the rest again, once each.
TEST_F(Casket, AMissingShardIsNamedAndRebuiltAroundThenUpdated)
{
    ASSERT_NO_FATAL_FAILURE(index(30, 3));
    const std::string stub = home_.read("Mail/casket/XAPIANDB");
    home_.write("Mail/casket/XAPIANDB", stub.substr(0, stub.rfind("glass ")));
    fs::remove_all(shard(2));

    e2e::Result refused = check();
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("shard of a casket of 3 shards, but 2 are there"), std::string::npos) << refused.err;

    e2e::Result rebuilt = index_tool({"rebuild", casket()});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_NE(rebuilt.out.find("shard 2 of 3 missing"), std::string::npos) << rebuilt.out;
    EXPECT_NE(rebuilt.out.find("rebuilt, 20 documents"), std::string::npos) << rebuilt.out;
    EXPECT_EQ(home_.read("Mail/casket/XAPIANDB"), stub);

    ASSERT_EQ(home_.ctl({"update"}).out, DONE);
    EXPECT_EQ(found(), 30);
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    EXPECT_EQ(check().status, 0);
}

// Bytes flipped or cut in a shard's record dictionary or in one stored
// record. No answer is wrong: a record that does not decode is logged with
// its shard and left out, check lists it, and the update stores the message
// again; a rebuild drops the damaged dictionary.
TEST_F(Casket, DamagedDictionariesAndRecordsAreToldAndMended)
{
    constexpr int N = 400;
    ASSERT_NO_FATAL_FAILURE(index(N, 2));
    std::map<int, std::string> threads;
    for (int i = 1; i <= N; i += 13)
        threads[i] = home_.ctl({"smew", "<" + std::to_string(i) + "@casket.test>"}).out;
    ASSERT_EQ(threads[14], "inbox/13\ninbox/14\ninbox/15\ninbox/16\n");
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    const fs::path pristine = home_.home() + "/pristine";
    fs::copy(casket(), pristine, fs::copy_options::recursive);

    enum class What { DICTIONARY, RECORD };
    const struct {
        const char *name;
        What what;
        bool cut;
    } cases[] = {
        {"dictionary flipped", What::DICTIONARY, false},
        {"dictionary cut", What::DICTIONARY, true},
        {"record flipped", What::RECORD, false},
        {"record cut", What::RECORD, true},
    };
    auto damage = [](std::string bytes, bool cut) {
        if (cut) {
            bytes.resize(bytes.size() / 2);
        } else {
            for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 4; i++)
                bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
        }
        return bytes;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(casket());
        fs::copy(pristine, casket(), fs::copy_options::recursive);
        {
            Xapian::WritableDatabase x(shard(0), Xapian::DB_OPEN);
            if (c.what == What::DICTIONARY) {
                auto key = x.metadata_keys_begin("dict-attrs");
                ASSERT_NE(key, x.metadata_keys_end("dict-attrs")) << "no dictionary trained";
                x.set_metadata(*key, damage(x.get_metadata(*key), c.cut));
            } else {
                Xapian::Document doc = x.get_document(1);
                doc.add_value(3, damage(doc.get_value(3), c.cut));
                x.replace_document(1, doc);
            }
            x.commit();
        }
        e2e::Result told = check();
        EXPECT_EQ(told.status, 1);
        EXPECT_NE(told.out.find(c.what == What::DICTIONARY ? "does not match its digest"
                                                           : "document 1: stored record cannot be read"),
                  std::string::npos)
            << told.out;

        home_.write("Mail/skerryd.log", ""); // this run's lines only
        ASSERT_GT(home_.start_daemon(), 0);
        ASSERT_TRUE(home_.wait_for_log("INFO: Database cache updated"));
        const char *unread = c.what == What::RECORD ? ": stored record of document 1 cannot be read"
                                                    : ": stored record of document ";
        EXPECT_TRUE(logged(home_, shard(0) + unread));
        // Until the update, a thread through a damaged record may lack
        // messages, never hold another.
        for (const auto &[n, answer] : threads) {
            const std::string got = home_.ctl({"smew", "<" + std::to_string(n) + "@casket.test>"}).out;
            EXPECT_NE(answer.find(got), std::string::npos) << n << ": " << got;
        }
        ASSERT_EQ(home_.ctl({"update"}).out, DONE);
        EXPECT_EQ(found(), N);
        for (const auto &[n, answer] : threads)
            EXPECT_EQ(home_.ctl({"smew", "<" + std::to_string(n) + "@casket.test>"}).out, answer) << n;
        ASSERT_EQ(home_.ctl({"stop"}).status, 0);
        if (c.what == What::DICTIONARY) {
            e2e::Result rebuilt = index_tool({"rebuild", casket()});
            EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
            EXPECT_NE(rebuilt.out.find("does not match its digest"), std::string::npos) << rebuilt.out;
        }
        e2e::Result clean = check();
        EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
    }
}

// A shard made read-only is reported as one that cannot be written, with
// the system's reason, never as one locked by another writer.
TEST_F(Casket, AReadOnlyShardCannotBeWritten)
{
    ASSERT_NO_FATAL_FAILURE(index(6, 2));
    const struct {
        const char *name;
        std::string on, off;
        const char *reason;
    } cases[] = {
        {"immutable", "chattr -R +i " + shard(1), "chattr -R -i " + shard(1), "Operation not permitted"},
        {"read-only mount", "mount --bind " + shard(1) + " " + shard(1) + " && mount -o remount,bind,ro " + shard(1),
         "umount " + shard(1), "Read-only file system"},
    };
    int next = 7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::system((c.on + " 2>/dev/null").c_str()) != 0) {
            std::system((c.off + " 2>/dev/null").c_str());
            std::printf("skipped %s: cannot be made here\n", c.name);
            continue;
        }
        home_.write("Mail/inbox/" + std::to_string(next), message(next));
        next++;
        std::optional<e2e::Result> update = e2e::ctl_within(home_, {"update"});
        const bool says = home_.wait_for_log(shard(1) + ": cannot be written: " + c.reason);
        const bool advised = logged(home_, "Database cannot be written");
        const bool misled = logged(home_, "locked by another writer");
        home_.ctl({"stop"});
        std::system(c.off.c_str());
        EXPECT_TRUE(update);
        EXPECT_TRUE(says);
        EXPECT_TRUE(advised);
        EXPECT_FALSE(misled);
    }
}

// A writer lock held elsewhere names the process that holds it.
TEST_F(Casket, ALockedCasketNamesItsHolder)
{
    ASSERT_NO_FATAL_FAILURE(index(2, 2));
    Xapian::WritableDatabase holder(shard(0), Xapian::DB_OPEN);
    e2e::Result refused = index_tool({"rebuild", casket()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(shard(0) + ": locked by process " + std::to_string(getpid())), std::string::npos)
        << refused.err;
}

// A casket of the earlier layout, whose shard directories are not hidden,
// opens, is written and checks clean as it is; a rebuild hides them.
TEST_F(Casket, ACasketOfTheEarlierLayoutStillOpens)
{
    ASSERT_NO_FATAL_FAILURE(index(10, 2));
    for (int i = 0; i < 2; i++)
        fs::rename(shard(i), casket() + "/shard-0" + std::to_string(i));
    home_.write("Mail/casket/XAPIANDB", "glass shard-00\nglass shard-01\n");

    home_.write("Mail/inbox/11", message(11));
    ASSERT_EQ(home_.ctl({"update"}).out, DONE);
    EXPECT_EQ(found(), 11);
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    EXPECT_EQ(check().status, 0);
    EXPECT_FALSE(fs::exists(shard(0)));

    ASSERT_EQ(index_tool({"rebuild", casket()}).status, 0);
    EXPECT_EQ(home_.read("Mail/casket/XAPIANDB"), "glass .shard-00\nglass .shard-01\n");
    EXPECT_EQ(check().status, 0);
}

} // namespace
