// "skerryctl search" end to end: queries against a small store, the printed
// forms, and result folders opened by real mail readers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"

namespace fs = std::filesystem;

namespace {

// One message of the test store. The path is relative to the mail directory. Headers end in a
// newline and the body does not, because SetUp writes headers, a newline, the body and a newline;
// that first newline is the blank line ending the header block.
struct mail {
    std::string path;
    std::string headers;
    std::string body;
};

// A date two days ago, which "date:30d" and "date:1y" find whatever today is.
std::string recent_date()
{
    // Two days is 172800 seconds, well inside 30 days and clear of the edge when the clock moves
    // on during the test.
    std::time_t t = std::time(nullptr) - 2 * 86400;
    std::tm tm{};
    // The time is broken down in UTC because the format below writes a fixed +0000; local time
    // would give a wrong instant.
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return buf;
}

// The messages differ so that the queries can tell them apart: inbox/2 answers inbox/1 through
// In-Reply-To, inbox/3 has no Date, inbox/4 has a date that moves with today, and lists/dev/2 has
// an encoded subject and a Japanese body. The expected results in the tests below depend on these
// words, senders and dates, so a new message containing "budget", for example, changes several of
// them.
std::vector<mail> store()
{
    return {
        {"inbox/1",
         "From: Alice Example <alice@example.org>\nTo: Bob <bob@example.org>\n"
         "Subject: Quarterly budget review\nDate: Tue, 5 Mar 2024 10:00:00 +0100\n"
         "Message-ID: <budget-1@example.org>\n",
         "numbers for the quarter"},
        {"inbox/2",
         "From: Bob <bob@example.org>\nTo: Alice Example <alice@example.org>\nCc: Carol <carol@example.org>\n"
         "Subject: Re: Quarterly budget review\nDate: Wed, 6 Mar 2024 09:00:00 +0000\n"
         "Message-ID: <budget-2@example.org>\nIn-Reply-To: <budget-1@example.org>\n",
         "the figures look fine"},
        {"inbox/3", "From: Eve <eve@example.org>\nSubject: no date here\nMessage-ID: <nodate@example.org>\n",
         "a budget without a date"},
        {"inbox/4",
         "From: Frank <frank@example.org>\nSubject: fresh news\nDate: " + recent_date() +
             "\nMessage-ID: <fresh@example.org>\n",
         "something new"},
        {"lists/dev/1",
         "From: Carol <carol@example.org>\nTo: dev@lists.example.org\nSubject: Compiler release\n"
         "Date: Sun, 31 Dec 2023 23:30:00 +0000\nMessage-ID: <release@example.org>\n",
         "a budget for the release party"},
        {"lists/dev/2",
         "From: Dave <dave@example.org>\nSubject: =?UTF-8?B?5LqI566X44Gu5Lya6K2w?=\n"
         "Date: Mon, 1 Apr 2024 08:00:00 +0000\nMessage-ID: <cjk@example.org>\n"
         "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n",
         "会議は明日です"},
        {"archive/2022/1",
         "From: Alice Example <alice@example.org>\nSubject: old budget\nDate: Wed, 15 Jun 2022 12:00:00 +0000\n"
         "Message-ID: <old@example.org>\n",
         "review of last year"},
    };
}

// googletest builds a new fixture object for each test, so home_ is new as well, and result
// folders or renamed links from one test do not reach the next.
class Search : public ::testing::Test {
  protected:
    // UTC matters for lists/dev/1, dated 31 Dec 2023 23:30 +0000: in a zone one hour ahead it
    // would fall on 1 January 2024 and move from the date:..2023 answer into the date:2024 one. A
    // failed ASSERT here keeps the test body from running.
    void SetUp() override
    {
        // Dates of the query are read in the tool's time zone.
        setenv("TZ", "UTC", 1);
        for (const mail &m : store())
            home_.write("Mail/" + m.path, m.headers + "\n" + m.body + "\n");
        ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
        // A search has to print something before a test body starts, so an empty answer there
        // cannot come from an index that finds nothing yet.
        ASSERT_NE(home_.ctl_until_output({"search", "-files", "budget"}).out, "");
    }

    // The arguments are taken by value because the subcommand is inserted in front of them; the
    // caller's list stays as it was.
    e2e::Result search(std::vector<std::string> args)
    {
        args.insert(args.begin(), "search");
        return home_.ctl(args);
    }

    // Runs a program of a mail reader with the test's home; its output.
    std::string reader(const std::string &command) const
    {
        // The assignments hold for this command line and leave the test's own environment alone.
        // The 2>&1 puts errors into the returned text too, so a reader's complaint shows up in the
        // failure message.
        std::string line = "HOME='" + home_.home() + "' MH='" + home_.home() + "/.mh_profile' MBLAZE='" +
                           home_.home() + "/.mblaze' " + command + " 2>&1";
        FILE *p = popen(line.c_str(), "r");
        std::string out;
        char buf[4096];
        // Reads until fread returns 0, so output longer than the buffer is collected whole.
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        // The exit status is dropped; callers judge a reader by its text alone.
        pclose(p);
        return out;
    }

    e2e::Home home_;
};

// The expected text fixes the order as well as the set. Without -sort it is newest first with
// undated mail last: "budget" gives inbox/2 (6 March 2024), inbox/1 (5 March), lists/dev/1
// (December 2023), archive/2022/1 and then inbox/3, which has no date.
TEST_F(Search, QueriesFindTheirFiles)
{
    struct query_case {
        std::vector<std::string> args;
        std::string files;
    };
    // Date ranges include both ends: 2023-12..2024-03-05 still finds inbox/1, sent on the last
    // day. The date:1y case expects nothing once "fresh" is excluded, which needs the other dated
    // messages to be more than a year old. In the last case -threads adds inbox/1 to the single
    // match inbox/2, and -limit 1 then leaves the oldest; a limit applied before the thread was
    // added would have left two lines.
    const query_case cases[] = {
        {{"from:alice"}, "inbox/1\narchive/2022/1\n"},
        {{"FROM:Alice@Example.org"}, "inbox/1\narchive/2022/1\n"},
        {{"to:carol"}, "inbox/2\n"},
        {{"to:alice"}, "inbox/2\n"},
        {{"subject:budget"}, "inbox/2\ninbox/1\narchive/2022/1\n"},
        {{"subject:\"budget review\""}, "inbox/2\ninbox/1\n"},
        {{"subject:\"review budget\""}, ""},
        {{"budget"}, "inbox/2\ninbox/1\nlists/dev/1\narchive/2022/1\ninbox/3\n"},
        {{"\"release party\""}, "lists/dev/1\n"},
        {{"\"party release\""}, ""},
        {{"budget", "-folder:inbox"}, "lists/dev/1\narchive/2022/1\n"},
        {{"budget NOT folder:+inbox"}, "lists/dev/1\narchive/2022/1\n"},
        {{"folder:lists"}, "lists/dev/2\nlists/dev/1\n"},
        {{"folder:+lists/dev"}, "lists/dev/2\nlists/dev/1\n"},
        {{"folder:arch*"}, "archive/2022/1\n"},
        {{"folder:nowhere"}, ""},
        {{"date:2024"}, "lists/dev/2\ninbox/2\ninbox/1\n"},
        {{"date:2024-03"}, "inbox/2\ninbox/1\n"},
        {{"date:2024-03-05"}, "inbox/1\n"},
        {{"date:..2023"}, "lists/dev/1\narchive/2022/1\n"},
        {{"date:2023-12..2024-03-05"}, "inbox/1\nlists/dev/1\n"},
        {{"date:2024-03-06..2024-04"}, "lists/dev/2\ninbox/2\n"},
        {{"date:30d"}, "inbox/4\n"},
        {{"date:1y", "-fresh"}, ""},
        {{"id:budget-1@example.org"}, "inbox/1\n"},
        {{"id:<budget-1@example.org>"}, "inbox/1\n"},
        {{"from:alice", "OR", "from:carol"}, "inbox/1\nlists/dev/1\narchive/2022/1\n"},
        {{"(from:alice OR from:carol) date:2024"}, "inbox/1\n"},
        {{"budget -(from:alice OR folder:lists)"}, "inbox/2\ninbox/3\n"},
        {{"会議"}, "lists/dev/2\n"},
        {{"subject:予算"}, "lists/dev/2\n"},
        {{"-sort", "oldest", "subject:budget"}, "archive/2022/1\ninbox/1\ninbox/2\n"},
        {{"-limit", "2", "budget"}, "inbox/2\ninbox/1\n"},
        {{"-sort", "relevance", "-limit", "1", "party"}, "lists/dev/1\n"},
        {{"-threads", "id:budget-2@example.org"}, "inbox/2\ninbox/1\n"},
        {{"-threads", "-sort", "oldest", "-limit", "1", "id:budget-2@example.org"}, "inbox/1\n"},
    };
    // EXPECT rather than ASSERT lets the remaining queries run after a failure; the last argument
    // of the case labels it.
    for (const query_case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-files");
        e2e::Result r = search(args);
        EXPECT_EQ(r.status, 0) << args.back() << ": " << r.err;
        EXPECT_EQ(r.out, c.files) << args.back();
    }
}

TEST_F(Search, SummaryAndJsonLines)
{
    // Separate arguments must all match: subject:budget alone would also list archive/2022/1.
    e2e::Result r = search({"subject:budget", "date:2024"});
    EXPECT_EQ(r.out, "2024-03-06  Bob  Re: Quarterly budget review  inbox/2\n"
                     "2024-03-05  Alice Example  Quarterly budget review  inbox/1\n");
    // The inbox holds four messages and -fresh removes inbox/4, leaving 2, 1 and 3 in that order.
    r = search({"-json", "folder:inbox", "-fresh"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    // A fatal check, since the lines are indexed up to 2 below.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Comparing whole objects also catches a missing or an additional key. The Cc recipient Carol
    // is expected in "to", after the To address.
    EXPECT_EQ(lines[0], (nlohmann::json{{"path", "inbox/2"},
                                        {"message_id", "<budget-2@example.org>"},
                                        {"date", "2024-03-06T09:00:00+00:00"},
                                        {"from", "Bob <bob@example.org>"},
                                        {"to", "Alice Example <alice@example.org>, Carol <carol@example.org>"},
                                        {"subject", "Re: Quarterly budget review"},
                                        {"folder", "inbox"}}));
    // The offset of the Date header is kept, although the tool runs in UTC.
    EXPECT_EQ(lines[1]["date"], "2024-03-05T10:00:00+01:00");
    EXPECT_EQ(lines[2]["path"], "inbox/3");
    EXPECT_TRUE(lines[2]["date"].is_null());
}

// Errors are compared in full, so a changed wording, or a new field in the list of known ones, has
// to be changed here too. An unknown field such as colour: is an error and not searched as plain
// text, and a bad -sort value ends the same way as a bad query.
TEST_F(Search, AQueryThatDoesNotParseSaysWhyAndPrintsNothing)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"subject:\"budget"}, "skerryctl: search: unclosed quote\n"},
        {{"(budget"}, "skerryctl: search: unclosed parenthesis\n"},
        {{"date:2024-13"}, "skerryctl: search: bad date \"2024-13\" (YYYY, YYYY-MM, YYYY-MM-DD, A..B, or 30d, "
                           "12w, 6m, 1y)\n"},
        {{"colour:red"}, "skerryctl: search: unknown field \"colour:\" (from, to, subject, id, folder, date)\n"},
        {{"budget", "OR"}, "skerryctl: search: \"OR\" needs a term on each side\n"},
        {{"-sort", "fastest", "budget"}, "skerryctl: search: -sort fastest: newest, oldest or relevance\n"},
    };
    for (const auto &[args, err] : cases) {
        e2e::Result r = search(args);
        EXPECT_EQ(r.status, 1) << err;
        EXPECT_EQ(r.out, "") << err;
        EXPECT_EQ(r.err, err);
    }
}

// Lists everything below a directory by relative path, with a link shown as "name -> target", so
// two listings differ when a link points elsewhere. symlink_status looks at the link itself, where
// status would follow it. Sorting is needed because directory iteration has no fixed order.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        out.push_back(e.path().lexically_relative(dir).string() +
                      (fs::is_symlink(e.symlink_status()) ? " -> " + fs::read_symlink(e.path()).string() : ""));
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(Search, AnMhResultFolderOpensInNmhAndIsNeverIndexed)
{
    // This profile, which reader() names in MH, makes nmh look up +results under the same Mail
    // directory that the search writes to.
    home_.write(".mh_profile", "Path: Mail\n");
    const std::string mail = home_.maildir();
    e2e::Result r = search({"-links", "+results", "-files", "subject:budget"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "inbox/2\ninbox/1\narchive/2022/1\n");
    // Links are numbered in answer order, so 1 is the newest match.
    EXPECT_EQ(entries(mail + "/results"),
              (std::vector<std::string>{".skerry-results", "1 -> " + mail + "/inbox/2", "2 -> " + mail + "/inbox/1",
                                        "3 -> " + mail + "/archive/2022/1"}));
    std::string scan = reader("/usr/bin/mh/scan +results");
    EXPECT_NE(scan.find("Re: Quarterly budget"), std::string::npos) << scan;
    EXPECT_NE(scan.find("old budget"), std::string::npos) << scan;
    // One line per message; an error line from scan would raise the count.
    EXPECT_EQ(std::count(scan.begin(), scan.end(), '\n'), 3) << scan;

    // The next search replaces the links, and keeps what the reader wrote.
    home_.write("Mail/results/.mh_sequences", "cur: 2\n");
    // Only one message matches now, so links 2 and 3 have to disappear while .mh_sequences stays.
    r = search({"-links", "+results", "from:carol"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(entries(mail + "/results"),
              (std::vector<std::string>{".mh_sequences", ".skerry-results", "1 -> " + mail + "/lists/dev/1"}));

    // The update runs while results/1 points to lists/dev/1. Had the folder been indexed, the
    // searches below would list a path under results.
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(search({"-files", "from:carol"}).out, "lists/dev/1\n");
    EXPECT_EQ(search({"-files", "folder:results"}).out, "");
}

TEST_F(Search, AMaildirResultFolderOpensInMblaze)
{
    // A plain path, outside the mail directory, in contrast to the +folder form.
    const std::string dir = home_.home() + "/found";
    e2e::Result r = search({"-links", dir, "-maildir", "-files", "from:alice"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mail = home_.maildir();
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".skerry-results", "cur", "cur/1:2, -> " + mail + "/inbox/1",
                                                     "cur/2:2, -> " + mail + "/archive/2022/1", "new", "tmp"}));
    std::string listed = reader("mlist '" + dir + "'");
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2) << listed;
    std::string scanned = reader("mlist '" + dir + "' | mscan");
    EXPECT_NE(scanned.find("Quarterly budget review"), std::string::npos) << scanned;
    EXPECT_NE(scanned.find("old budget"), std::string::npos) << scanned;

    // A reader that marks a message seen renames its link; it is still ours.
    fs::rename(dir + "/cur/1:2,", dir + "/cur/1:2,S");
    // If the renamed link were taken for a foreign file, this search would be refused, as the
    // folders in the next test are.
    r = search({"-links", dir, "-maildir", "-files", "from:carol"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Both old links are gone, the renamed one included, and the new link starts again at 1 with
    // no flags.
    EXPECT_EQ(entries(dir), (std::vector<std::string>{".skerry-results", "cur", "cur/1:2, -> " + mail + "/lists/dev/1",
                                                     "new", "tmp"}));
}

TEST_F(Search, AFolderThatIsNotOneOfLinksIsLeftAsItWas)
{
    const std::string mail = home_.maildir();
    home_.write("notes/todo", "buy milk\n");
    fs::create_directories(mail + "/drafts");
    home_.write("linked/.keep", "");
    // Writing and removing .keep leaves an empty directory, so the link made next is its only
    // entry.
    fs::remove(home_.home() + "/linked/.keep");
    fs::create_symlink(mail + "/inbox/1", home_.home() + "/linked/1");
    const std::pair<std::string, std::string> cases[] = {
        {home_.home() + "/notes", "holds todo, which is not a link of an earlier search; left as it was"},
        // Links that were not made by a search are somebody else's.
        {home_.home() + "/linked", "holds 1, which is not a link of an earlier search; left as it was"},
        {"+inbox", "is a folder of the mail directory; left as it was"},
        {"+drafts", "is a folder of the mail directory; left as it was"},
        {mail, "is the mail directory or holds it; left as it was"},
        {home_.home(), "is the mail directory or holds it; left as it was"},
        {mail + "/inbox/1", "is not a directory; left as it was"},
    };
    for (const auto &[dir, why] : cases) {
        // Taken before the search for comparison afterwards. Listing is limited to directories
        // because the iterator throws on a plain file such as inbox/1.
        std::vector<std::string> before = fs::is_directory(dir) ? entries(dir) : std::vector<std::string>{};
        // The query has matches, so the failure and the empty output come from the refused folder.
        e2e::Result r = search({"-links", dir, "budget"});
        EXPECT_EQ(r.status, 1) << dir;
        EXPECT_EQ(r.out, "") << dir;
        EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
        if (fs::is_directory(dir)) {
            EXPECT_EQ(entries(dir), before) << dir;
        }
    }
    // The listings compare names and link targets only, so the file's content is checked
    // separately.
    EXPECT_EQ(home_.read("notes/todo"), "buy milk\n");
    EXPECT_EQ(search({"-files", "from:alice"}).out, "inbox/1\narchive/2022/1\n");
}

} // namespace
