// skerryctl against the real daemon: what the user is told when a search
// fails or a daemon cannot be started.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

const char kMessage[] = "From: a@example.org\nSubject: budget report\nMessage-ID: <m1@example.org>\n\n"
                        "the budget for next year\n";

class CtlDaemonTest : public testing::Test {
  protected:
    void SetUp() override
    {
        home_.write("Mail/skerryd.conf", "monitor disable\n");
        home_.write("Mail/inbox/1", kMessage);
    }

    e2e::Home home_;
};

TEST_F(CtlDaemonTest, ASearchThatFailsSaysWhy)
{
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    struct refused {
        std::vector<std::string> args;
        std::string err;
    };
    const refused cases[] = {
        {{"csearch", "-vu", "-attr", "@title NOSUCHOP x", "budget"},
         "skerryctl: attribute expression not understood: \"@title NOSUCHOP x\"\n"},
        {{"csearch", "-vu", "-attr", "@title STRINC budget", "-ord", "@cdate SIDEWAYS", "budget"},
         "skerryctl: order expression not understood: \"@cdate SIDEWAYS\"\n"},
        {{"csearch", "-vu", "[SIMILAR] budget"}, "skerryctl: search phrase not understood: \"[SIMILAR] budget\"\n"},
    };
    for (const auto &c : cases) {
        e2e::Result r = home_.ctl(c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    e2e::Result found = home_.ctl({"csearch", "-vu", "-attr", "@title STRINC budget", "budget"});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.out.substr(found.out.find('\t')), "\tfile://" + fs::canonical(home_.maildir()).string() + "/inbox/1\n");
    EXPECT_EQ(home_.ctl({"message-id", "<nobody@example.org>"}).status, 0) << "no hit is no failure";
}

TEST_F(CtlDaemonTest, AClientThatDoesNotAskSeesAFailureAsBefore)
{
    ASSERT_EQ(home_.ctl({"update"}).status, 0);
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    req.max = 10;
    std::strcpy(req.attr[0], "@title NOSUCHOP x");
    std::strcpy(req.phrase, "budget");
    e2e::Connection conn(home_.sock_path());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(&req, sizeof(req)));
    EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10)));
}

TEST_F(CtlDaemonTest, ASearchOnABrokenCasketFails)
{
    home_.write("Mail/casket", "not a database\n");
    e2e::Result r = home_.ctl({"csearch", "-vu", "budget"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: cannot open the database " + fs::canonical(home_.maildir()).string() +
                         "/casket (see the log)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(CtlDaemonTest, ASocketNoDaemonWouldListenOnStartsNone)
{
    std::string other = home_.home() + "/other.sock";
    e2e::Result r = home_.ctl({"-s", other, "update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: cannot start skerryd for " + other + ": it would listen on " +
                         home_.maildir() + "/.skerry.sock\n");
    EXPECT_FALSE(fs::exists(home_.sock_path())) << "a daemon was started";
    EXPECT_TRUE(home_.log_messages().empty()) << "a daemon was started";
}

TEST_F(CtlDaemonTest, ASocketTheConfigurationNamesGetsItsDaemon)
{
    home_.write("Mail/skerryd.conf", "monitor disable\nsocket ctl.sock\n");
    // Another spelling of the same path still names that socket.
    e2e::Result r = home_.ctl({"-s", home_.home() + "/./Mail/ctl.sock", "update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new messages...done\n");
    EXPECT_TRUE(fs::exists(home_.maildir() + "/ctl.sock"));
}

TEST_F(CtlDaemonTest, ABrokenConfigurationStartsNoDaemon)
{
    home_.write("Mail/skerryd.conf", "monitor disable\nno such statement\n");
    e2e::Result r = home_.ctl({"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: " + home_.maildir() + "/skerryd.conf:2: syntax error\n"
                     "skerryctl: cannot start skerryd\n");
    EXPECT_TRUE(home_.log_messages().empty()) << "a daemon was started";
}

} // namespace
