// skerryctl against the real daemon: what the user is told when a search
// fails or a daemon cannot be started, the daemon's status, and the progress
// an update shows on a terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "skerry/version.h"
#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

// Subject and body both hold "budget", so the phrase searches and the "@title STRINC budget"
// condition match this one message. The Message-ID is what the reply in
// AnswersAreTheSameOnATerminal refers to.
const char kMessage[] = "From: a@example.org\nSubject: budget report\nMessage-ID: <m1@example.org>\n\n"
                        "the budget for next year\n";

// Each test gets a fresh Home, and with it a mail directory, log and daemon of its own, so no test
// sees the index or the suspension another one left.
class CtlDaemonTest : public testing::Test {
  protected:
    // Only files are written here and no daemon is started. A test can therefore still replace the
    // configuration or plant a bad casket before its first command brings a daemon up.
    void SetUp() override
    {
        home_.write("Mail/skerryd.conf", "monitor disable\n");
        home_.write("Mail/inbox/1", kMessage);
    }

    e2e::Home home_;
};

TEST_F(CtlDaemonTest, ASearchThatFailsSaysWhy)
{
    // Indexes the message first, so that the refusals below come from the expressions and not from
    // an empty index.
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    struct refused {
        std::vector<std::string> args;
        std::string err;
    };
    // The second case pairs a valid attribute with a bad order: the tool must name the expression
    // at fault, not just the first one given. Each message quotes the expression exactly as it was
    // passed.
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
    // A valid search afterwards shows that the refusals did not spoil later ones, and that a hit
    // leaves standard error empty.
    e2e::Result found = home_.ctl({"csearch", "-vu", "-attr", "@title STRINC budget", "budget"});
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.err, "");
    // What stands before the first tab is left out of the comparison. The URI holds the canonical
    // path, hence fs::canonical on the expected side. Without a tab, find returns npos and substr
    // throws, which also fails the test.
    EXPECT_EQ(found.out.substr(found.out.find('\t')), "\tfile://" + fs::canonical(home_.maildir()).string() + "/inbox/1\n");
    EXPECT_EQ(home_.ctl({"message-id", "<nobody@example.org>"}).status, 0) << "no hit is no failure";
}

TEST_F(CtlDaemonTest, AClientThatDoesNotAskSeesAFailureAsBefore)
{
    ASSERT_EQ(home_.ctl({"update"}).status, 0);
    // Zeroed as a whole, so every field not set below stays 0, including what a client would set
    // to ask for the reason of a failure.
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    req.max = 10;
    std::strcpy(req.attr[0], "@title NOSUCHOP x");
    std::strcpy(req.phrase, "budget");
    e2e::Connection conn(home_.sock_path());
    ASSERT_TRUE(conn.connected());
    // The socket is SOCK_SEQPACKET, so the request has to go out as one record in a single write.
    ASSERT_TRUE(conn.send(&req, sizeof(req)));
    // True only for an end of file with nothing before it: an error text sent to this client would
    // arrive as data and fail the check.
    EXPECT_TRUE(conn.closed_within(std::chrono::seconds(10)));
}

TEST_F(CtlDaemonTest, ASearchOnABrokenCasketFails)
{
    // Written before the first command, so the daemon which csearch starts already finds plain
    // text where its database should be.
    home_.write("Mail/casket", "not a database\n");
    e2e::Result r = home_.ctl({"csearch", "-vu", "budget"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: cannot open the database " + fs::canonical(home_.maildir()).string() +
                         "/casket: not a database of skerryd\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(CtlDaemonTest, ASocketNoDaemonWouldListenOnStartsNone)
{
    // The configuration names no socket, so a daemon would listen on .skerry.sock in the mail
    // directory. Starting one could never serve this path, and the tool has to say so instead.
    std::string other = home_.home() + "/other.sock";
    e2e::Result r = home_.ctl({"-s", other, "update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: cannot start skerryd for " + other + ": it would listen on " +
                         home_.maildir() + "/.skerry.sock\n");
    EXPECT_FALSE(fs::exists(home_.sock_path())) << "a daemon was started";
    // A missing log reads as an empty list, so this also covers a daemon that started and went
    // away again without leaving a socket.
    EXPECT_TRUE(home_.log_messages().empty()) << "a daemon was started";
}

TEST_F(CtlDaemonTest, ASocketTheConfigurationNamesGetsItsDaemon)
{
    // Replaces the fixture's configuration. The relative name is taken from the mail directory, as
    // the check for ctl.sock there shows.
    home_.write("Mail/skerryd.conf", "monitor disable\nsocket ctl.sock\n");
    // Another spelling of the same path still names that socket.
    e2e::Result r = home_.ctl({"-s", home_.home() + "/./Mail/ctl.sock", "update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new messages...done\n");
    EXPECT_TRUE(fs::exists(home_.maildir() + "/ctl.sock"));
}

TEST_F(CtlDaemonTest, ABrokenConfigurationStartsNoDaemon)
{
    // The bad statement is on the second line, which is where the ":2:" in the expected message
    // comes from.
    home_.write("Mail/skerryd.conf", "monitor disable\nno such statement\n");
    e2e::Result r = home_.ctl({"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: " + home_.maildir() + "/skerryd.conf:2: syntax error\n"
                     "skerryctl: cannot start skerryd\n");
    EXPECT_TRUE(home_.log_messages().empty()) << "a daemon was started";
}

// The "key: value" lines of a plain status.
std::map<std::string, std::string> status_fields(const std::string &text)
{
    std::map<std::string, std::string> fields;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Splits at the first ": ", so a value may hold another one. Lines without the separator
        // are dropped, and a repeated key keeps its last value.
        std::size_t colon = line.find(": ");
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// Collects all that arrives until end of file or an error, retrying when a signal interrupts the
// read. An error is not reported: what was read so far is the result, which suits a terminal whose
// end shows up as EIO.
std::string read_until_eof(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0 || (n == -1 && errno == EINTR);)
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// skerryctl -m MAILDIR args with standard error on a pseudo-terminal and
// standard output on a pipe; err is what the terminal showed.
e2e::Result run_on_terminal(const e2e::Home &home, const std::vector<std::string> &args)
{
    int master, slave, out[2];
    // A new pseudo-terminal reports 0 rows and 0 columns unless it is given a size, so a definite
    // one is passed to openpty.
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    // The pipe ends close by themselves on exec, while the copy dup2 makes on standard output
    // stays open. The terminal descriptors carry no such flag, so the child closes them by hand.
    if (openpty(&master, &slave, nullptr, nullptr, &size) == -1 || pipe2(out, O_CLOEXEC) == -1)
        std::abort();
    std::string tool = std::string(SKERRY_BIN_DIR) + "/skerryctl";
    std::vector<std::string> words = {tool, "-m", home.maildir()};
    words.insert(words.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        // A new session cuts the child off from the controlling terminal of the test run, leaving
        // the descriptors set up below as its link to a terminal.
        setsid();
        dup2(slave, STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        close(master);
        close(slave);
        setenv("HOME", home.home().c_str(), 1);
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent; 127 is the status a shell gives for a command it cannot run.
        _exit(127);
    }
    // The parent must give up its own slave and write end, or neither read below would ever see
    // the end.
    close(slave);
    close(out[1]);
    e2e::Result r;
    // The terminal reads end with EIO once the tool, its only user, has exited.
    std::thread terminal([&] { r.err = read_until_eof(master); });
    // Terminal and pipe are read at the same time. Read one after the other, the tool could block
    // on a full buffer of the one not yet being read. The two threads fill different members of r.
    r.out = read_until_eof(out[0]);
    int status;
    waitpid(pid, &status, 0);
    terminal.join();
    close(master);
    close(out[0]);
    // Same encoding as the harness uses: a tool killed by signal 9 gives 128 + 9 = 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class LongUpdateTest : public CtlDaemonTest {
  protected:
    // Enough messages that indexing them takes a few seconds.
    static constexpr int kMessages = 8000;

    // Writes files 1 to 8000 into the folder. A folder name not used before adds 8000 new
    // messages, while reusing one would only rewrite the same files.
    void write_messages(const std::string &folder)
    {
        for (int i = 1; i <= kMessages; i++)
            home_.write("Mail/" + folder + "/" + std::to_string(i),
                        "From: a@example.org\nSubject: note " + std::to_string(i) + "\n\nwords of note " +
                            std::to_string(i) + "\n");
    }
};

TEST_F(LongUpdateTest, StatusFollowsTheJobToTheEnd)
{
    // Gets the daemon running and inbox/1 indexed first, so the next update has exactly the 8000
    // new messages as its total.
    ASSERT_EQ(home_.ctl({"update"}).status, 0);
    write_messages("bulk");
    e2e::Result update;
    // Set after the result has been stored. The result itself is read only after the join.
    std::atomic<bool> finished{false};
    std::thread updating([&] {
        update = home_.ctl({"update"});
        finished = true;
    });
    std::vector<uint64_t> seen;
    bool json_checked = false;
    while (!finished) {
        // Goes through run and not ctl: ctl changes the Home's list of daemons, and the updating
        // thread is inside ctl on the same Home.
        e2e::Result json = home_.run("skerryctl", {"-m", home_.maildir(), "status", "-json"});
        ASSERT_EQ(json.status, 0) << json.err;
        nlohmann::json status = nlohmann::json::parse(json.out);
        // The list is empty before the job begins and after it ends, so a poll without a job is no
        // failure.
        if (!status["jobs"].empty()) {
            const nlohmann::json &job = status["jobs"][0];
            EXPECT_EQ(job["target"], "all");
            // Samples count only once all folders are scanned and the total is final, and only
            // when they exceed the last one. Polls of 0, 0, 2500 and 6100 leave 0, 2500, 6100 in
            // seen; at least two values prove that the count moved.
            if (job["folders"]["done"] == job["folders"]["total"] && job["total"] == kMessages &&
                (seen.empty() || job["done"].get<uint64_t>() > seen.back()))
                seen.push_back(job["done"].get<uint64_t>());
            json_checked = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    updating.join();
    EXPECT_TRUE(json_checked) << "no status showed the running job";
    EXPECT_GE(seen.size(), 2u) << "the counts did not move";
    EXPECT_EQ(update.out, "new messages...done\n");

    e2e::Result r = home_.ctl({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields = status_fields(r.out);
    EXPECT_EQ(fields["version"], SKERRY_VERSION);
    EXPECT_EQ(fields["maildir"], fs::canonical(home_.maildir()).string());
    EXPECT_EQ(fields["casket"], fields["maildir"] + "/casket");
    // The 8000 bulk messages and the fixture's one: 8001.
    EXPECT_EQ(fields["documents"], std::to_string(kMessages + 1));
    EXPECT_EQ(fields["suspended"], "no");
    EXPECT_EQ(fields["broken"], "no");
    EXPECT_EQ(fields["jobs"], "0");
    // The process id from the status must be the one the daemon logged at its start, which shows
    // that this daemon gave the answer.
    EXPECT_TRUE(home_.wait_for_log("INFO: Started skerryd.  Process-Id=" + fields["pid"]));
}

TEST_F(LongUpdateTest, ProgressShowsOnATerminalOnly)
{
    // Takes inbox/1 out of the way, so that the total shown next is 8,000 and not 8,001.
    ASSERT_EQ(home_.ctl({"update"}).status, 0);
    write_messages("first");
    e2e::Result shown = run_on_terminal(home_, {"update"});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "new messages...done\n");
    EXPECT_NE(shown.err.find("\rindexed "), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find(" of 8,000, "), std::string::npos) << shown.err;
    // The four characters are the carriage return, ESC, "[" and "K": back to column one, then
    // erase to the end of the line.
    EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K") << "the line is erased before the answer";

    // As many new messages again, so that silence on a pipe is due to the pipe and not to an
    // update too short to report.
    write_messages("second");
    e2e::Result piped = home_.ctl({"update"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.out, shown.out);
    EXPECT_EQ(piped.err, "");
}

TEST_F(CtlDaemonTest, AnswersAreTheSameOnATerminal)
{
    // A reply to the fixture's message, which gives the commands that take a Message-ID a thread
    // of two to work on.
    home_.write("Mail/inbox/2", "From: b@example.org\nSubject: Re: budget report\nMessage-ID: <m2@example.org>\n"
                                "In-Reply-To: <m1@example.org>\n\nagreed on the budget\n");
    e2e::Result first = run_on_terminal(home_, {"update"});
    EXPECT_EQ(first.out, "new messages...done\n");
    EXPECT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    const std::vector<std::string> commands[] = {
        {"csearch", "-vu", "-ord", "@cdate NUMA", "budget"},
        {"message-id", "<m1@example.org>"},
        {"parent-id", "<m1@example.org>"},
        {"smew", "<m1@example.org>"},
    };
    for (const auto &args : commands) {
        e2e::Result piped = home_.ctl(args);
        e2e::Result shown = run_on_terminal(home_, args);
        // Two empty answers would be equal as well, so the comparison below means something only
        // if there is output.
        EXPECT_FALSE(piped.out.empty()) << args[0];
        EXPECT_EQ(shown.out, piped.out) << args[0];
        EXPECT_EQ(shown.status, piped.status) << args[0];
        EXPECT_EQ(shown.err, "") << args[0];
    }
}

TEST_F(CtlDaemonTest, StatusOfABrokenCasket)
{
    home_.write("Mail/casket", "not a database\n");
    // status never starts a daemon, so one is started explicitly. The start succeeds although the
    // casket cannot be opened.
    ASSERT_EQ(home_.ctl({"start"}).status, 0);
    e2e::Result r = home_.ctl({"status"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields = status_fields(r.out);
    EXPECT_EQ(fields["documents"], "unknown");
    EXPECT_EQ(fields["broken"], "yes");
    EXPECT_EQ(fields["casket_error"], "not a database of skerryd");
    EXPECT_EQ(fields["suspended"], "yes") << "the failed open at start-up suspends the database work";
}

TEST_F(CtlDaemonTest, StatusNeedsARunningDaemon)
{
    e2e::Result r = home_.ctl({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: could not connect to skerryd.  not running?\n");
    EXPECT_TRUE(home_.log_messages().empty()) << "status started a daemon";
}

TEST_F(CtlDaemonTest, StatusShowsASuspension)
{
    ASSERT_EQ(home_.ctl({"update"}).status, 0);
    ASSERT_EQ(home_.ctl({"suspend"}).status, 0);
    std::map<std::string, std::string> fields = status_fields(home_.ctl({"status"}).out);
    EXPECT_EQ(fields["suspended"], "yes");
    EXPECT_EQ(fields["broken"], "no");
    // A suspended daemon still answers status and still knows its document count, unlike one whose
    // casket is broken.
    EXPECT_EQ(fields["documents"], "1");
    ASSERT_EQ(home_.ctl({"resume"}).status, 0);
    EXPECT_EQ(status_fields(home_.ctl({"status"}).out)["suspended"], "no");
}

// The code of the next request on a connection, 0 when there is none.
uint32_t read_code(int fd)
{
    char record[8192];
    uint32_t code = 0;
    // One read takes one whole record on a SOCK_SEQPACKET socket, and the code is its first four
    // bytes. End of file, an error or a shorter record leaves 0.
    if (read(fd, record, sizeof(record)) >= static_cast<ssize_t>(sizeof(code)))
        std::memcpy(&code, record, sizeof(code));
    return code;
}

// A daemon older than the tool takes the status code for one it does not
// know and never answers: the update's own answer must not wait for it.
TEST_F(CtlDaemonTest, ProgressDoesNotHoldUpTheAnswerOfAnOlderDaemon)
{
    // The test plays the daemon itself by listening on the path where the tool looks for one, so
    // the tool connects here and has no need to start skerryd.
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, home_.sock_path().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // Listening begins before the tool runs, so its connection is queued even if the thread has
    // not reached accept yet.
    ASSERT_EQ(listen(listener, 5), 0);
    std::vector<uint32_t> codes;
    std::thread older([&] {
        int update = accept(listener, nullptr, nullptr);
        codes.push_back(read_code(update));
        std::vector<int> unanswered;
        // Holds the update's answer back for 1.5 seconds, time enough for the tool to ask for the
        // status and, if it wrongly would, to ask again.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            int c = accept(listener, nullptr, nullptr);
            codes.push_back(read_code(c));
            // Kept open without an answer until the update is done. Closing it here would tell the
            // tool that the request has ended, which an older daemon does not do.
            unanswered.push_back(c);
        }
        const char done[] = "new messages...done\n";
        EXPECT_EQ(write(update, done, sizeof(done) - 1), static_cast<ssize_t>(sizeof(done) - 1));
        close(update);
        for (int c : unanswered)
            close(c);
    });
    auto start = std::chrono::steady_clock::now();
    e2e::Result r = run_on_terminal(home_, {"update"});
    auto took = std::chrono::steady_clock::now() - start;
    older.join();
    close(listener);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "new messages...done\n");
    EXPECT_EQ(r.err.find("indexed"), std::string::npos) << r.err;
    // The answer is sent after about 1.5 seconds, so the limit leaves some 2.5 seconds for
    // starting and ending the tool.
    EXPECT_LT(took, std::chrono::seconds(4)) << "the answer waited for the status request";
    // The vector is filled by the other thread and is read only after the join above.
    ASSERT_EQ(codes.size(), 2u) << "one status request stays outstanding, none is piled on it";
    EXPECT_EQ(codes[0], CTL_UPDATE);
    EXPECT_EQ(codes[1], CTL_STATUS);
}

} // namespace
