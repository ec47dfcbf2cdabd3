// Searches, thread lookups and parent guesses end to end: the real daemon
// and control tool against small mail stores written here.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "est/database.h"
#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

// One message; empty fields leave their header out.
struct mail {
    // Tests fill this aggregate by position, so the order of the fields matters to every caller.
    // {"p@x", "topic", march(1, 9)} leaves parent empty and body at its default text.
    std::string msgid = {}; // without its angle brackets
    std::string subject = {};
    std::string date = {};
    std::string parent = {}; // In-Reply-To, without its angle brackets
    std::string body = "plain words";
};

// Builds the bytes of the message file. An empty field drops its whole header line rather than
// leaving a blank value; a test that needs a header with no value has to write the file by hand.
std::string text(const mail &m)
{
    std::string out = "From: Tester <tester@example.org>\n";
    if (!m.subject.empty())
        out += "Subject: " + m.subject + "\n";
    if (!m.date.empty())
        out += "Date: " + m.date + "\n";
    if (!m.msgid.empty())
        out += "Message-ID: <" + m.msgid + ">\n";
    if (!m.parent.empty())
        out += "In-Reply-To: <" + m.parent + ">\n";
    // The extra newline is the blank line that ends the headers; without it the body would be read
    // as part of them.
    return out + "\n" + m.body + "\n";
}

// A date in March 2024.
std::string march(int day, int hour)
{
    char buf[64];
    // The day is not padded but the hour is: march(1, 9) gives "1 Mar 2024 09:00:00 +0000".
    snprintf(buf, sizeof(buf), "%d Mar 2024 %02d:00:00 +0000", day, hour);
    return buf;
}

// For answers whose order is not under test. An empty answer gives an empty vector, and the
// newlines are dropped, so expected values are written without them.
std::vector<std::string> sorted_lines(const std::string &answer)
{
    std::vector<std::string> out;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// Compares whole lines and looks at the log once, without waiting. Call it only when the line must
// already be there, such as after the answer or the closing of the connection; otherwise use
// wait_for_log() first.
bool has_log(const e2e::Home &home, const std::string &message)
{
    std::vector<std::string> lines = home.log_messages();
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

// Counts lines that begin with the prefix, so the level counts too: "INFO: guess" takes in both
// "INFO: guess ..." and "INFO: guessing ...", but no DEBUG line.
std::size_t count_log_prefix(const e2e::Home &home, const std::string &prefix)
{
    std::size_t n = 0;
    for (const std::string &line : home.log_messages())
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// Files the messages (path relative to the mail directory) and indexes
// their folders, one update per call: documents get their ids in call order.
void store(e2e::Home &home, const std::vector<std::pair<std::string, mail>> &messages, const std::string &folder = "")
{
    // Every file is written before the single update runs. A test that depends on which message is
    // stored first therefore splits its messages over several calls. ASSERT_EQ below needs a
    // function returning void, and on failure it leaves only this helper, not the calling test.
    for (const auto &[path, m] : messages)
        home.write("Mail/" + path, text(m));
    std::vector<std::string> args = {"update"};
    if (!folder.empty())
        args.push_back(folder);
    ASSERT_EQ(home.ctl(args).out, "new messages...done\n");
}

using connection = e2e::Connection;

TEST(Search, HitsInsideAndOutsideTheMailDirectoryInBothForms)
{
    e2e::Home home;
    // Two separate updates fix the document ids that the form 0 answer is checked for: 1 for the
    // message inside, 2 for the one outside.
    store(home, {{"inbox/1", {"in@x", "inside", march(1, 9), "", "zebra inside"}}});
    std::string outside = home.home() + "/elsewhere/box";
    home.write("elsewhere/box/1", text({"out@x", "outside", march(2, 9), "", "zebra outside"}));
    ASSERT_EQ(home.ctl({"update", outside}).out, "new messages...done\n");
    // The outside file is expected under its path with symbolic links resolved. canonical() throws
    // for a path that does not exist, so this has to come after the write.
    std::string outside_file = std::filesystem::canonical(outside).string() + "/1";

    // Form 0: id, a tab, the URI.
    EXPECT_EQ(sorted_lines(home.ctl({"csearch", "-vu", "zebra"}).out),
              (std::vector<std::string>{"1\tfile://" + home.maildir() + "/inbox/1", "2\tfile://" + outside_file}));
    EXPECT_TRUE(has_log(home, "INFO: Searched(zebra).  Hit 2"));
    // Form 1: the path, relative when it lies in the mail directory.
    EXPECT_EQ(home.ctl({"message-id", "<in@x>"}).out, "inbox/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<out@x>"}).out, outside_file + "\n");
    EXPECT_EQ(home.ctl({"csearch", "-vu", "giraffe"}).out, "");
}

TEST(Search, FormTwoCountsItsHitsAndClosesWithoutData)
{
    e2e::Home home;
    store(home, {{"inbox/1", {"a@x", "one", march(1, 9), "", "zebra"}},
                 {"inbox/2", {"b@x", "two", march(1, 9), "", "zebra"}}});
    // The request goes straight to the socket instead of through the tool. Zeroing it first leaves
    // every field not set here at zero and the rest of the phrase buffer filled with terminators.
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    req.form = 2;
    std::strcpy(req.phrase, "zebra");
    connection conn(home.sock_path());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(&req, sizeof(req)));
    // Waiting for the close also orders the test: has_log() does not wait, so the search must be
    // over before the log is read.
    EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10)));
    EXPECT_TRUE(has_log(home, "INFO: Searched(zebra).  Hit 2"));
}

TEST(Search, BadInputIsAnsweredCleanly)
{
    e2e::Home home;
    const std::string long_id = std::string(251, 'a') + "@x"; // 255 bytes with its brackets
    // The same long id is one message's own id and the other's parent, so the lookups below carry
    // it through message-id, smew and parent-id alike.
    store(home, {{"inbox/1", {long_id, "long id", march(1, 9), "", "zebra"}},
                 {"inbox/2", {"child@x", "child", march(2, 9), long_id, "zebra"}}});

    // An attribute expression that cannot be parsed is an error the user sees: status 1, text on
    // stderr, nothing on stdout. The two calls after it ask less: a bad order must print no hits,
    // and a malformed phrase must still end with status 0.
    e2e::Result bad = home.ctl({"csearch", "-vu", "-attr", "@title NOSUCHOP x", "zebra"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "skerryctl: attribute expression not understood: \"@title NOSUCHOP x\"\n");
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(home.wait_for_log("INFO: Search(zebra, @title NOSUCHOP x) failed: "));
    EXPECT_EQ(home.ctl({"csearch", "-vu", "-ord", "@cdate NOSUCH", "zebra"}).out, "");
    EXPECT_EQ(home.ctl({"csearch", "-vu", "\"zebra AND OR (("}).status, 0);

    // 2147483647 is the largest 32-bit signed value, where any addition to the maximum would
    // overflow. Both matches must still come back.
    EXPECT_EQ(sorted_lines(home.ctl({"csearch", "-vu", "-max", "2147483647", "zebra"}).out).size(), 2u);
    EXPECT_EQ(home.ctl({"message-id", "-max", "2147483647", "<" + long_id + ">"}).out, "inbox/1\n");
    EXPECT_EQ(home.ctl({"smew", "<" + long_id + ">"}).out, "inbox/1\ninbox/2\n");
    EXPECT_EQ(home.ctl({"parent-id", "<" + long_id + ">"}).out, "inbox/2\n");
}

TEST(Lookup, MessageIdAndParentIdWithAndWithoutMax)
{
    e2e::Home home;
    // Filed so that id order, file order and date order all differ.
    store(home, {{"inbox/1", {"p@x", "topic", march(1, 9)}}});
    // The replies are stored as inbox/4, inbox/2, inbox/3 while their dates run 2, 3, 4 March, so
    // an answer shows at once whether it follows storing order or date order.
    store(home, {{"inbox/4", {"r3@x", "Re: topic", march(4, 9), "p@x"}}});
    store(home, {{"inbox/2", {"r1@x", "Re: topic", march(2, 9), "p@x"}}});
    store(home, {{"inbox/3", {"r2@x", "Re: topic", march(3, 9), "p@x"}}});

    EXPECT_EQ(home.ctl({"message-id", "<p@x>"}).out, "inbox/1\n");
    EXPECT_EQ(home.ctl({"message-id", "-max", "1", "<p@x>"}).out, "inbox/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<nobody@x>"}).out, "");
    // Without a maximum every reply comes, in the engine's order (storing order).
    EXPECT_EQ(home.ctl({"parent-id", "<p@x>"}).out, "inbox/4\ninbox/2\ninbox/3\n");
    // With one, the earliest dated come first.
    EXPECT_EQ(home.ctl({"parent-id", "-max", "2", "<p@x>"}).out, "inbox/2\ninbox/3\n");
    // A negative maximum cuts nothing off but still selects date order: all three replies come as
    // 2, 3, 4, not as the 4, 2, 3 of the call without a maximum.
    EXPECT_EQ(home.ctl({"parent-id", "-max", "-1", "<p@x>"}).out, "inbox/2\ninbox/3\ninbox/4\n");
    EXPECT_EQ(home.ctl({"parent-id", "<r1@x>"}).out, "");
}

TEST(Smew, AncestorsFirstThenRepliesDepthFirst)
{
    e2e::Home home;
    // R1 is stored before R2, so the engine finds the replies of M in that order.
    store(home, {{"inbox/1", {"g@x", "g", march(1, 9)}},
                 {"inbox/2", {"p@x", "p", march(2, 9), "g@x"}},
                 {"inbox/3", {"m@x", "m", march(3, 9), "p@x"}},
                 {"inbox/4", {"r1@x", "r1", march(4, 9), "m@x"}}});
    store(home, {{"inbox/5", {"r2@x", "r2", march(5, 9), "m@x"}}, {"inbox/6", {"r3@x", "r3", march(6, 9), "r2@x"}}});

    // The thread is g, p, m, with r1 and r2 under m and r3 under r2. After the ancestors 1, 2, 3,
    // the reply found last is followed first: r2 (5) with its own reply r3 (6), then r1 (4).
    const std::string whole = "inbox/1\ninbox/2\ninbox/3\ninbox/5\ninbox/6\ninbox/4\n";
    // Asking for a message gives its ancestors, itself and what hangs below it, not its siblings'
    // branches: r3 leaves out r1 (4), and r1 leaves out r2 and r3 (5 and 6). The root g has
    // everything below it, so it gives the same answer as m.
    const std::pair<std::string, std::string> cases[] = {
        {"<m@x>", whole},
        {"<g@x>", whole},
        {"<r3@x>", "inbox/1\ninbox/2\ninbox/3\ninbox/5\ninbox/6\n"},
        {"<r1@x>", "inbox/1\ninbox/2\ninbox/3\ninbox/4\n"},
    };
    for (const auto &[msgid, answer] : cases)
        EXPECT_EQ(home.ctl({"smew", msgid}).out, answer) << msgid;
    EXPECT_TRUE(has_log(home, "INFO: Done smew (<m@x>)  Hit 6"));
}

TEST(Smew, AReplyFiledTwiceIsListedOnceByTheFolderRule)
{
    e2e::Home home;
    store(home, {{"inbox/1", {"m@x", "m", march(1, 9)}}});
    // The archive copy is stored first: the walk meets it last.
    store(home, {{"archive/1", {"r@x", "Re: m", march(2, 9), "m@x"}}}, "archive");
    store(home, {{"inbox/2", {"r@x", "Re: m", march(2, 9), "m@x"}}}, "inbox");

    // Each answer holds the reply once; the folder only decides which copy stands for it. The name
    // has to match in full: "inb" is merely the start of "inbox" and gets the same copy as an
    // unknown folder or none at all.
    const std::pair<std::string, std::string> cases[] = {
        {"", "inbox/1\narchive/1\n"},
        {"inbox", "inbox/1\ninbox/2\n"},
        {"archive", "inbox/1\narchive/1\n"},
        {"inb", "inbox/1\narchive/1\n"},
        {"nosuch", "inbox/1\narchive/1\n"},
    };
    for (const auto &[folder, answer] : cases) {
        std::vector<std::string> args = {"smew", "<m@x>"};
        // Without a folder the argument is left out, not passed as an empty string.
        if (!folder.empty())
            args.push_back(folder);
        EXPECT_EQ(home.ctl(args).out, answer) << folder;
    }
    // The hit count is of messages listed, not of files found: three files match the thread, but
    // the two copies of the reply count as one.
    EXPECT_TRUE(has_log(home, "INFO: Done smew (<m@x>, +inbox)  Hit 2"));
    EXPECT_TRUE(has_log(home, "INFO: Done smew (<m@x>)  Hit 2"));
}

TEST(Smew, RepliesWithBlankMessageIdsAreNotCopiesOfEachOther)
{
    e2e::Home home;
    store(home, {{"inbox/1", {"m@x", "m", march(1, 9)}}});
    // Written by hand because text() leaves out the header for an empty id, while this case needs
    // a Message-ID header without a value. The two files are identical, so nothing but their paths
    // tells them apart.
    const std::string blank_id = "From: a@x\nSubject: Re: m\nMessage-ID: \nIn-Reply-To: <m@x>\n\nbody\n";
    home.write("Mail/inbox/2", blank_id);
    home.write("Mail/inbox/3", blank_id);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(sorted_lines(home.ctl({"smew", "<m@x>"}).out),
              (std::vector<std::string>{"inbox/1", "inbox/2", "inbox/3"}));

    // Nor does an empty message-id name them.
    ctl_smew_request req{};
    // Only the code is set, so the message-id in the request is empty. The daemon has to end such
    // a request by closing the connection.
    req.code = CTL_SMEW;
    connection conn(home.sock_path());
    ASSERT_TRUE(conn.send(&req, sizeof(req)));
    EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10)));
}

TEST(Smew, UnknownMessageIdAnswersNothing)
{
    e2e::Home home;
    store(home, {{"inbox/1", {"m@x", "m", march(1, 9)}}});
    EXPECT_EQ(home.ctl({"smew", "<nobody@x>"}).out, "");
    EXPECT_EQ(home.ctl({"smew", "<nobody@x>", "inbox"}).out, "");
    // An unknown id is no error: the walk still finishes and logs a count of 0, in the form with
    // the folder as well as in the one without.
    EXPECT_TRUE(has_log(home, "INFO: Done smew (<nobody@x>)  Hit 0"));
    EXPECT_TRUE(has_log(home, "INFO: Done smew (<nobody@x>, +inbox)  Hit 0"));
}

TEST(Smew, ParentCyclesEndWithEveryMessageListedOnce)
{
    e2e::Home home;
    // A and B name each other as parent and self@x names itself, so going up these threads never
    // reaches a message without a parent. The walk has to end in some other way.
    store(home, {{"inbox/1", {"a@x", "a", march(1, 9), "b@x"}},
                 {"inbox/2", {"b@x", "b", march(2, 9), "a@x"}},
                 {"inbox/4", {"self@x", "self", march(4, 9), "self@x"}}});
    // Stored after A: the engine finds the replies of B as A, then C.
    store(home, {{"inbox/3", {"c@x", "c", march(3, 9), "b@x"}}});
    // B is both A's parent and its reply, and is listed once; C replies to an
    // ancestor of A, so it is no part of A's answer.
    const std::pair<std::string, std::string> cases[] = {
        {"<a@x>", "inbox/1\ninbox/2\n"},
        {"<b@x>", "inbox/2\ninbox/3\ninbox/1\n"},
        {"<c@x>", "inbox/1\ninbox/2\ninbox/3\n"},
        {"<self@x>", "inbox/4\n"},
    };
    // For C the parents are B, then A, whose parent B is already in the chain; listed from the top
    // that is 1, 2, 3. For B the replies are found as A, C and followed from the last, which gives
    // 2, 3, 1.
    for (const auto &[msgid, answer] : cases)
        EXPECT_EQ(home.ctl({"smew", msgid}).out, answer) << msgid;
}

// A message with the threading headers as given (each a whole header line).
std::string threaded(const std::string &msgid, const std::string &headers)
{
    return "From: Tester <tester@example.org>\nSubject: thread\nMessage-ID: <" + msgid + ">\n" +
           headers + "\nplain words\n";
}

TEST(Smew, ThreadsThroughRealHeaders)
{
    e2e::Home home;
    const std::pair<std::string, std::string> messages[] = {
        // In-Reply-To with text after the id.
        {"trail/1", threaded("m@x", "")},
        {"trail/2", threaded("r@x", "In-Reply-To: <m@x>; from Tester on Monday\n")},
        // The parent <p@x> is missing; References name the root and the
        // parent, and in the deeper reply also a stored message between.
        {"gap/1", threaded("g@x", "")},
        {"gap/2", threaded("q@x", "In-Reply-To: <g@x>\nReferences: <g@x>\n")},
        {"gap/3", threaded("o1@x", "In-Reply-To: <p@x>\nReferences: <g@x> <p@x>\n")},
        {"gap/4", threaded("o2@x", "In-Reply-To: <o1@x>\nReferences: <g@x> <p@x> <o1@x>\n")},
        {"gap/5", threaded("o3@x", "In-Reply-To: <p2@x>\nReferences: <g@x> <q@x> <p2@x>\n")},
        // Neither the parent nor anything References name is stored: the
        // message starts a thread of its own, apart from its sibling.
        {"lost/1", threaded("l1@x", "In-Reply-To: <lp@x>\nReferences: <lg@x> <lp@x>\n")},
        {"lost/2", threaded("l2@x", "In-Reply-To: <lp@x>\nReferences: <lg@x> <lp@x>\n")},
        // Two messages whose References name each other, parents missing.
        {"loop/1", threaded("a@x", "In-Reply-To: <za@x>\nReferences: <b@x> <za@x>\n")},
        {"loop/2", threaded("b@x", "In-Reply-To: <zb@x>\nReferences: <a@x> <zb@x>\n")},
    };
    // One update each, so that documents get their ids in this order.
    for (const auto &[path, content] : messages) {
        home.write("Mail/" + path, content);
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    }

    // The replies of G are Q and O1, visited the later first; O3 hangs
    // under Q, the last stored message its References name.
    const std::string gap = "gap/1\ngap/3\ngap/4\ngap/2\ngap/5\n";
    const std::pair<std::string, std::string> cases[] = {
        {"<m@x>", "trail/1\ntrail/2\n"},
        {"<r@x>", "trail/1\ntrail/2\n"},
        // From the root every reply is reached; from a reply its stored
        // ancestors and its own replies.
        {"<g@x>", gap},
        {"<o1@x>", "gap/1\ngap/3\ngap/4\n"},
        {"<o2@x>", "gap/1\ngap/3\ngap/4\n"},
        {"<o3@x>", "gap/1\ngap/2\ngap/5\n"},
        {"<l1@x>", "lost/1\n"},
        {"<l2@x>", "lost/2\n"},
        {"<a@x>", "loop/1\nloop/2\n"},
        {"<b@x>", "loop/2\nloop/1\n"},
    };
    for (const auto &[msgid, answer] : cases)
        EXPECT_EQ(home.ctl({"smew", msgid}).out, answer) << msgid;
}

TEST(Smew, DeepChainsAndWideThreads)
{
    e2e::Home home;
    const int n = 1000;
    for (int i = 1; i <= n; i++) {
        std::string id = std::to_string(i);
        std::string previous = i > 1 ? "c" + std::to_string(i - 1) + "@x" : "";
        home.write("Mail/chain/" + id, text({"c" + id + "@x", "chain", march(1, 9), previous}));
        home.write("Mail/wide/" + id, text({"w" + id + "@x", "wide", march(1, 9), i > 1 ? "w1@x" : ""}));
    }
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // The update answers before its last commit, and smew reads what is committed.
    ASSERT_TRUE(home.wait_for_log("INFO: Closed DB", std::chrono::seconds(30)));

    std::vector<std::string> chain = sorted_lines(home.ctl({"smew", "<c" + std::to_string(n) + "@x>"}).out);
    EXPECT_EQ(chain.size(), static_cast<std::size_t>(n));
    std::vector<std::string> wide = sorted_lines(home.ctl({"smew", "<w1@x>"}).out);
    EXPECT_EQ(wide.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::unique(wide.begin(), wide.end()), wide.end());
}

TEST(Queries, AnsweredWhileTheWorkersAreSuspended)
{
    e2e::Home home;
    store(home, {{"inbox/1", {"m@x", "m", march(1, 9), "", "zebra"}},
                 {"inbox/2", {"r@x", "Re: m", march(2, 9), "m@x"}}});
    ASSERT_EQ(home.ctl({"suspend"}).status, 0);
    ASSERT_TRUE(home.wait_for_log("suspend requested"));
    std::string hit = home.ctl({"csearch", "-vu", "zebra"}).out;
    EXPECT_NE(hit.find("\tfile://" + home.maildir() + "/inbox/1\n"), std::string::npos) << hit;
    EXPECT_EQ(home.ctl({"parent-id", "<m@x>"}).out, "inbox/2\n");
    EXPECT_EQ(home.ctl({"smew", "<r@x>"}).out, "inbox/1\ninbox/2\n");
    ASSERT_EQ(home.ctl({"resume"}).status, 0);
}

// Parent guessing stores what it finds where parent-id lookups see it.
class Guessing : public testing::Test {
  protected:
    // The configuration is in place before the first command of a test. The debug level is needed
    // for the DEBUG line that reports a guessed parent without a message-id.
    void SetUp() override { home_.write("Mail/skerryd.conf", "guess-parid\ndebug level 1\n"); }

    std::string path(const std::string &relative) const { return home_.maildir() + "/" + relative; }
    // Returns the files whose recorded parent is this id, that is, its replies. It also takes the
    // bare markers that guessing stores when it has no parent id to record.
    std::string parent_of(const std::string &msgid) { return home_.ctl({"parent-id", msgid}).out; }

    e2e::Home home_;
};

TEST_F(Guessing, RepliesWithoutParentFindTheLatestEarlierMessageOfTheirSubject)
{
    // Not periodic, so that no cut of it ends with another cut of it.
    std::string x200;
    for (int i = 0; x200.size() < 200; i++)
        x200 += "w" + std::to_string(i);
    // The pieces "w0" to "w9" make 20 characters and "w10" to "w69" another 180, so the loop
    // already ends at exactly 200. The resize would matter only for a length that falls inside a
    // piece.
    x200.resize(200);
    // The dates decide most cases. inbox/3 has two earlier candidates, 1 March 09:00 and 12:00,
    // and takes the later one, inbox/2. The only match for inbox/6 is dated after it, so it finds
    // none. For inbox/13 the parent's title must end with the first 114 characters of the subject:
    // inbox/10 does, while inbox/11 and inbox/12, though later, run on past that point. inbox/15
    // names its parent and is not guessed.
    store(home_, {
                     {"inbox/1", {"notes@x", "Meeting notes", march(1, 9)}},
                     {"inbox/2", {"notes-re1@x", "Re: Meeting notes", march(1, 12)}},
                     {"inbox/3", {"notes-re2@x", "Re: Meeting notes", march(2, 9)}},
                     {"inbox/4", {"hi@x", "Re: Hi", march(2, 9)}},
                     {"inbox/5", {"none@x", "Re: Nothing like this", march(2, 9)}},
                     {"inbox/6", {"future-re@x", "Re: Future plans", march(1, 9)}},
                     {"inbox/7", {"future@x", "Future plans", march(3, 9)}},
                     {"inbox/8", {"", "Lost header", march(1, 9)}},
                     {"inbox/9", {"lost-re@x", "Re: Lost header", march(2, 9)}},
                     {"inbox/10", {"cut114@x", "Other " + x200.substr(0, 114), march(1, 9)}},
                     {"inbox/11", {"cut115@x", "Other " + x200.substr(0, 115), march(1, 10)}},
                     {"inbox/12", {"full@x", x200, march(1, 11)}},
                     {"inbox/13", {"long-re@x", "Re: " + x200, march(2, 9)}},
                     {"inbox/14", {"dateless-re@x", "Re: Dateless topic", ""}},
                     {"inbox/15", {"named-re@x", "Re: Meeting notes", march(3, 9), "notes@x"}},
                 });
    // Guesses run after the update has answered, in no order a test may rely
    // on, and lookups overtake the ones still queued: every reply's guess
    // must have been made before its result is asked for.
    for (const char *reply : {"inbox/2", "inbox/3", "inbox/5", "inbox/6", "inbox/13", "inbox/14"})
        ASSERT_TRUE(home_.wait_for_log("guess " + path(reply) + "'s parent message")) << reply;
    for (const char *reply : {"inbox/4", "inbox/9"})
        ASSERT_TRUE(home_.wait_for_log("guessing " + path(reply) + " failed")) << reply;

    // inbox/15 is here by its own header, inbox/2 by a guess. The lines are sorted as text, which
    // puts "inbox/15" before "inbox/2".
    EXPECT_EQ(sorted_lines(parent_of("<notes@x>")), (std::vector<std::string>{"inbox/15", "inbox/2"}));
    EXPECT_EQ(parent_of("<notes-re1@x>"), "inbox/3\n");
    EXPECT_EQ(parent_of("<cut114@x>"), "inbox/13\n");
    // A reply for which no parent was found gets the marker "notexist" in place of an id, also
    // when its subject was too short to search for. "noidparent" below marks a parent that was
    // found but has no message-id to record.
    EXPECT_EQ(sorted_lines(parent_of("notexist")),
              (std::vector<std::string>{"inbox/14", "inbox/4", "inbox/5", "inbox/6"}));
    EXPECT_EQ(parent_of("noidparent"), "inbox/9\n");
    // No message has a marker for its message-id: the thread ends at the reply.
    EXPECT_EQ(home_.ctl({"smew", "<hi@x>"}).out, "inbox/4\n");
    EXPECT_EQ(home_.ctl({"smew", "<lost-re@x>"}).out, "inbox/9\n");
    // Guessed parents link threads like real ones: inbox/3 leads to inbox/2 and that to inbox/1.
    // inbox/15 is another branch under inbox/1 and stays out.
    EXPECT_EQ(home_.ctl({"smew", "<notes-re2@x>"}).out, "inbox/1\ninbox/2\ninbox/3\n");

    // All messages were stored by one update, so the id is looked up instead of assumed. STREQ
    // takes the exact title and so passes over "Re: Lost header"; atoi stops at the tab after the
    // id.
    int lost_id = std::atoi(home_.ctl({"csearch", "-vu", "-attr", "@title STREQ Lost header", "[UVSET]"}).out.c_str());
    const std::string lines[] = {
        "INFO: guess " + path("inbox/2") + "'s parent message is " + path("inbox/1"),
        "INFO: guess " + path("inbox/3") + "'s parent message is " + path("inbox/2"),
        "INFO: guessing " + path("inbox/4") + " failed: subject too short",
        "INFO: guess " + path("inbox/5") + "'s parent message doesn't exist",
        "INFO: guess " + path("inbox/6") + "'s parent message doesn't exist",
        "DEBUG: guessing " + path("inbox/9") + " failed: guessed parent (doc id=" + std::to_string(lost_id) +
            ") has no msgid ",
        "INFO: guess " + path("inbox/13") + "'s parent message is " + path("inbox/10"),
        "INFO: guess " + path("inbox/14") + "'s parent message doesn't exist",
    };
    // has_log() compares whole lines, so even the space at the end of the "has no msgid " line
    // counts. Seven of the eight lines are INFO, which is the number counted below; the one for
    // inbox/9 is DEBUG.
    for (const std::string &line : lines)
        EXPECT_TRUE(has_log(home_, line)) << line;
    // Only the replies that named no parent were guessed.
    EXPECT_EQ(count_log_prefix(home_, "INFO: guess"), 7u);

    // The stored values keep the messages from being guessed again.
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    // The update runs against a restarted daemon, which has to load its cache again. Only once
    // that load is logged does an unchanged count of 7 show that no reply was taken up a second
    // time.
    e2e::Result again = home_.ctl({"update"});
    ASSERT_EQ(again.out, "new messages...done\n") << again.err;
    ASSERT_TRUE(home_.wait_for_log("INFO: Database cache updated"));
    EXPECT_EQ(count_log_prefix(home_, "INFO: guess"), 7u);
}

TEST_F(Guessing, ADatelessReplyIsSearchedByTitleAloneAndNeverTakesItself)
{
    // Both undated: the reply, stored first, is the engine's first hit. The
    // guesses come with the cache load once guessing is turned on.
    home_.write("Mail/skerryd.conf", "");
    // Guessing is off during these updates, so no reply is guessed before its parent is stored.
    // Separate calls make sure the reply gets the lower document id.
    store(home_, {{"inbox/1", {"re@x", "Re: Dateless topic", ""}}});
    store(home_, {{"inbox/2", {"topic@x", "Dateless topic", ""}}});
    store(home_, {{"inbox/3", {"later-re@x", "Re: Dated topic", ""}},
                  {"inbox/4", {"dated@x", "Dated topic", march(5, 9)}}});
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    home_.write("Mail/skerryd.conf", "guess-parid\n");
    ASSERT_EQ(home_.ctl({"start"}).status, 0);
    ASSERT_TRUE(home_.wait_for_log("guess " + path("inbox/1") + "'s parent message"));
    ASSERT_TRUE(home_.wait_for_log("guess " + path("inbox/3") + "'s parent message"));
    EXPECT_EQ(parent_of("<topic@x>"), "inbox/1\n");
    // An undated reply has no date to hold candidates against, so a dated message with the right
    // title is accepted as well.
    EXPECT_EQ(parent_of("<dated@x>"), "inbox/3\n");
    EXPECT_EQ(parent_of("<re@x>"), "");
}

TEST_F(Guessing, AGuessThatCannotWriteWaitsForTheResume)
{
    // Guessing stays off until both messages are stored, so the first guess falls into the time
    // when the database is held below.
    home_.write("Mail/skerryd.conf", "");
    store(home_, {{"inbox/1", {"topic@x", "Locked topic", march(1, 9)}},
                  {"inbox/2", {"re@x", "Re: Locked topic", march(2, 9)}}});
    // The daemon must be gone before the test can open the casket as a writer itself.
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    home_.write("Mail/skerryd.conf", "guess-parid\n");
    {
        // Another writer holds the database: the guess cannot open it for writing.
        int ecode = 0;
        std::unique_ptr<est::Database> other = est::Database::open(home_.maildir() + "/casket", est::DBWRITER, &ecode);
        ASSERT_NE(other, nullptr) << est::err_msg(ecode);
        ASSERT_EQ(home_.ctl({"start"}).status, 0);
        ASSERT_TRUE(home_.wait_for_log("Database may be broken."));
        // Queries are still answered while the breakdown holds the workers.
        EXPECT_EQ(parent_of("<topic@x>"), "");
        // No parent has been recorded yet, so the thread is the reply alone.
        EXPECT_EQ(home_.ctl({"smew", "<re@x>"}).out, "inbox/2\n");
        // The casket is closed before the resume, since the repeated guess needs to open it for
        // writing.
        ASSERT_TRUE(other->close(&ecode));
    }
    ASSERT_EQ(home_.ctl({"resume"}).status, 0);
    // The guess was kept, not dropped: after the resume it is made without another update or
    // restart.
    ASSERT_TRUE(home_.wait_for_log("guess " + path("inbox/2") + "'s parent message is " + path("inbox/1")));
    EXPECT_EQ(parent_of("<topic@x>"), "inbox/2\n");
}

} // namespace
