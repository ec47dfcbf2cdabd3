// The control channel end to end: raw records and skerryctl against the real
// daemon in a temporary mail directory.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

using connection = e2e::Connection;

// Each test gets a new fixture, and so its own mail directory, log and daemon. The helpers read
// the log afresh on every call and compare whole messages, while home_.wait_for_log accepts a part
// of a line. A line may arrive after the client call that caused it has returned, so wait for it
// before checking its exact text.
class ControlServer : public testing::Test {
  protected:
    void SetUp() override
    {
        pid_ = home_.start_daemon();
        ASSERT_GT(pid_, 0);
    }

    bool has_log(const std::string &message) const
    {
        auto lines = home_.log_messages();
        return std::find(lines.begin(), lines.end(), message) != lines.end();
    }
    std::size_t count_log(const std::string &message) const
    {
        auto lines = home_.log_messages();
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
    }
    bool wait_count(const std::string &message, std::size_t n) const
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count_log(message) < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return count_log(message) >= n;
    }
    // The daemon still answers requests.
    void expect_serving()
    {
        // The last such line, which names the new level: a count of them
        // would drop when the log is turned over meanwhile.
        auto requested = [this] {
            // Stays empty while no such line exists, so the first request logged also counts as a
            // change.
            std::string last;
            for (const std::string &line : home_.log_messages())
                if (line.rfind("INFO: debug++ requested.  debug=", 0) == 0)
                    last = line;
            return last;
        };
        // Read before the request goes out; read later, it could already be the new line, and the
        // loop would wait for a change that never comes. Each request raises the level by one, so
        // two successive lines differ, as debug=1 and debug=2 do.
        std::string before = requested();
        connection c(home_.sock_path());
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send_code(CTL_DEBUG_INC));
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (requested() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(requested(), before) << "the daemon answers";
    }

    e2e::Home home_;
    pid_t pid_ = -1;
};

const char kTooSmall[] = "ERR: skerryc_on_event(): received message size is too small";

TEST_F(ControlServer, RecordsTooSmallForTheirCodeAreRefused)
{
    struct small_case {
        uint32_t code;
        std::size_t size;
    };
    // The four-byte records hold the code and nothing else; those one byte short of their struct
    // test the exact limit. The three-byte stop and the one-byte noop cannot even hold the 32-bit
    // code.
    const small_case cases[] = {
        {CTL_UPDATE, 4},  {CTL_UPDATE, sizeof(ctl_update_request) - 1},
        {CTL_SEARCH, 4},  {CTL_SEARCH, sizeof(ctl_search_request) - 1},
        {CTL_SMEW, 4},    {CTL_SMEW, sizeof(ctl_smew_request) - 1},
        {CTL_STOP, 3},    {CTL_NOOP, 1},
    };
    for (const auto &c : cases) {
        std::vector<unsigned char> record(c.size, 0);
        // Copies no more than the record holds: for the three-byte stop, three of the code's four
        // bytes.
        std::memcpy(record.data(), &c.code, std::min(c.size, sizeof(c.code)));
        connection conn(home_.sock_path());
        ASSERT_TRUE(conn.send(record.data(), record.size()));
        EXPECT_TRUE(conn.closed_within(5s)) << c.code << " of " << c.size << " bytes";
    }
    EXPECT_FALSE(has_log("INFO: Stop requested"));
    // This request also makes the daemon log another line, which brings out the count of repeated
    // ones, so the checks below must come after it. The eight cases give one full line and
    // "repeated 7 times".
    expect_serving();
    // Every refusal is logged: the line once, the others as its count,
    // written before the next line.
    EXPECT_EQ(count_log(kTooSmall), 1u);
    EXPECT_TRUE(has_log("ERR: last line repeated " + std::to_string(std::size(cases) - 1) + " times"));
}

TEST_F(ControlServer, UnknownCodesAreAcceptedAndKeepTheConnection)
{
    for (uint32_t code : {0u, 9u, 0xffffffffu}) {
        connection conn(home_.sock_path());
        ASSERT_TRUE(conn.send_code(code));
        // Here the timeout is the pass: the connection has to stay open for the whole 300 ms.
        EXPECT_FALSE(conn.closed_within(300ms)) << code;
        // Longer records than defined are fine too.
        std::vector<unsigned char> long_record(10000, 0xa5);
        std::memcpy(long_record.data(), &code, sizeof(code));
        connection other(home_.sock_path());
        ASSERT_TRUE(other.send(long_record.data(), long_record.size()));
        EXPECT_FALSE(other.closed_within(300ms)) << code;
    }
    EXPECT_FALSE(has_log(kTooSmall));
    expect_serving();
}

TEST_F(ControlServer, RandomRecordsLeaveTheDaemonServing)
{
    // The fixed seed gives the same records on every run, so a failing round can be sent again.
    std::mt19937 random(20261218);
    std::vector<std::unique_ptr<connection>> open;
    for (int i = 0; i < 300; i++) {
        std::vector<unsigned char> record(random() % 9000);
        for (auto &b : record)
            b = static_cast<unsigned char>(random());
        // Every code, the stop excepted, with sizes around the defined ones.
        if (record.size() >= 4) {
            // Codes 0 to 10. A stop would end the daemon midway, so it becomes a noop.
            uint32_t code = static_cast<uint32_t>(random() % 11);
            if (code == CTL_STOP)
                code = CTL_NOOP;
            std::memcpy(record.data(), &code, sizeof(code));
        }
        // Every third record takes one of the listed sizes. resize keeps the front, so a code
        // written above survives, and a record that grows is filled up with zeros.
        if (i % 3 == 0) {
            static const std::size_t sizes[] = {4, 1027, 1028, 1283, 1284, 3803, 3804};
            record.resize(sizes[random() % std::size(sizes)]);
        }
        auto conn = std::make_unique<connection>(home_.sock_path());
        ASSERT_TRUE(conn->connected()) << i;
        conn->send(record.data(), record.size());
        // Some go away at once, the others stay until the end.
        if (random() % 2 == 0)
            open.push_back(std::move(conn));
    }
    expect_serving();
    open.clear();
    expect_serving();
}

// The expected levels are counted from a new daemon's 0: down to -1 and -2, then back up to -1.
TEST_F(ControlServer, DebugLevelGoesBelowZero)
{
    e2e::Result r = home_.run("skerryctl", {"-debug"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(home_.wait_for_log("debug=-1"));
    r = home_.run("skerryctl", {"-debug"});
    ASSERT_TRUE(home_.wait_for_log("debug=-2"));
    r = home_.run("skerryctl", {"debug"});
    // The longer text is needed: "debug=-1" alone would match the line of the first step at once.
    ASSERT_TRUE(home_.wait_for_log("debug++ requested.  debug=-1"));
    EXPECT_TRUE(has_log("INFO: --debug requested.  debug=-1"));
    EXPECT_TRUE(has_log("INFO: --debug requested.  debug=-2"));
}

TEST_F(ControlServer, SuspendAndResumeAreLogged)
{
    EXPECT_EQ(home_.run("skerryctl", {"suspend"}).status, 0);
    ASSERT_TRUE(home_.wait_for_log("suspend requested"));
    EXPECT_EQ(home_.run("skerryctl", {"resume"}).status, 0);
    ASSERT_TRUE(home_.wait_for_log("resume requested"));
    EXPECT_TRUE(has_log("INFO: suspend requested"));
    EXPECT_TRUE(has_log("INFO: resume requested"));
}

TEST_F(ControlServer, SearchLabels)
{
    struct label_case {
        std::string phrase;
        std::vector<std::string> attrs;
        std::string log;
    };
    const std::string e = "@title STRINC x";
    // In order: leading blanks are dropped; an empty phrase shows as an asterisk; 100 letters are
    // cut to 79; and the list of attributes ends at the first empty one, so "b STREQ 2" is not
    // shown though it was sent.
    const label_case cases[] = {
        {"  cats", {}, "INFO: Searching(cats)"},
        {"", {e}, "INFO: Searching(*, " + e + ")"},
        {std::string(100, 'w'), {}, "INFO: Searching(" + std::string(79, 'w') + ")"},
        {"dogs", {"a STREQ 1", "", "b STREQ 2"}, "INFO: Searching(dogs, a STREQ 1)"},
    };
    std::vector<std::unique_ptr<connection>> waiting;
    for (const auto &c : cases) {
        ctl_search_request req{};
        req.code = CTL_SEARCH;
        std::snprintf(req.phrase, sizeof(req.phrase), "%s", c.phrase.c_str());
        // An empty string takes a slot of its own, so in the dogs case attr[1] is empty while
        // attr[2] is filled.
        for (std::size_t i = 0; i < c.attrs.size(); i++)
            std::snprintf(req.attr[i], sizeof(req.attr[i]), "%s", c.attrs[i].c_str());
        waiting.push_back(std::make_unique<connection>(home_.sock_path()));
        ASSERT_TRUE(waiting.back()->send(&req, sizeof(req)));
        EXPECT_TRUE(home_.wait_for_log(c.log.substr(std::strlen("INFO: ")))) << c.log;
        EXPECT_TRUE(has_log(c.log)) << c.log;
    }
}

TEST_F(ControlServer, FieldsWithoutNulAreReadWithinTheirField)
{
    ctl_search_request search;
    // Every byte becomes a z, so no string field has an end mark. The code is set afterwards, or
    // it would be overwritten.
    std::memset(&search, 'z', sizeof(search));
    search.code = CTL_SEARCH;
    connection conn(home_.sock_path());
    ASSERT_TRUE(conn.send(&search, sizeof(search)));
    ASSERT_TRUE(home_.wait_for_log("Searching(zzz"));
    // The attribute fields are full of z's too, yet the label is expected to stop after 79
    // characters.
    EXPECT_TRUE(has_log("INFO: Searching(" + std::string(79, 'z') + ")"));

    ctl_smew_request smew;
    std::memset(&smew, 'q', sizeof(smew));
    smew.code = CTL_SMEW;
    connection other(home_.sock_path());
    ASSERT_TRUE(other.send(&smew, sizeof(smew)));
    ASSERT_TRUE(home_.wait_for_log("Starting smew (qqq"));
    expect_serving();
}

TEST_F(ControlServer, SmewLogLines)
{
    // An unknown message-id: both requests are logged and answered with nothing.
    e2e::Result first = home_.run("skerryctl", {"smew", "<id@example.org>"});
    e2e::Result second = home_.run("skerryctl", {"smew", "<id@example.org>", "inbox"});
    // There is no wait here: the test relies on the daemon having written these lines by the time
    // skerryctl returns.
    EXPECT_TRUE(has_log("INFO: Starting smew (<id@example.org>)"));
    EXPECT_TRUE(has_log("INFO: Starting smew (<id@example.org>, +inbox)"));
    EXPECT_TRUE(has_log("INFO: Done smew (<id@example.org>, +inbox)  Hit 0"));
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.out, "");
    EXPECT_EQ(second.out, "");
}

TEST_F(ControlServer, UpdateIsAnswered)
{
    home_.write("Mail/inbox/1", "Subject: hello\n\nbody\n");
    e2e::Result r = home_.run("skerryctl", {"update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new messages...done\n");
}

// Four connections in different states are open at the stop: one that never sent anything, one
// with a search, one opened after that search, and the one that asks for the stop. Each must see
// the end of its stream.
TEST_F(ControlServer, StopFreesEveryConnection)
{
    connection idle(home_.sock_path());
    ASSERT_TRUE(idle.connected());
    connection searching(home_.sock_path());
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    std::strcpy(req.phrase, "cats");
    ASSERT_TRUE(searching.send(&req, sizeof(req)));
    // Without this wait the stop could overtake the search, and the connection would be just
    // another idle one.
    ASSERT_TRUE(home_.wait_for_log("Searching(cats)"));
    connection silent(home_.sock_path());
    ASSERT_TRUE(silent.connected());

    connection stopper(home_.sock_path());
    ASSERT_TRUE(stopper.send_code(CTL_STOP));
    EXPECT_TRUE(idle.closed_within(10s));
    // closed_within returns false when a record is waiting, so this also checks that the search in
    // the empty store sent nothing.
    EXPECT_TRUE(searching.closed_within(10s));
    EXPECT_TRUE(silent.closed_within(10s));
    EXPECT_TRUE(stopper.closed_within(10s));
    ASSERT_TRUE(home_.wait_for_log("Stopped skerryd"));
    EXPECT_TRUE(has_log("INFO: Stop requested"));
    // Signal 0 delivers nothing, so stop_daemon only collects the exit status here. That works on
    // a daemon that has already ended, since an ended child keeps its PID until it is waited for.
    EXPECT_EQ(home_.stop_daemon(pid_, 0), 0) << "the daemon exits with status 0";
}

// A store whose search for "zebra" answers far more than a socket holds.
class LargeAnswer : public ControlServer {
  protected:
    // A line of the answer takes at least 40 bytes, so 2000 of them make 80000 or more, past the
    // 65536 bytes in 256 full records that the first test below has to exceed.
    static constexpr int kMessages = 2000;

    void SetUp() override
    {
        ControlServer::SetUp();
        for (int n = 1; n <= kMessages; n++)
            home_.write("Mail/inbox/" + std::to_string(n), "Subject: m" + std::to_string(n) + "\n\nzebra\n");
        ASSERT_EQ(home_.run("skerryctl", {"update"}).out, "new messages...done\n");
    }

    // The raw search request, every hit as its id and URI.
    static ctl_search_request zebra_request()
    {
        ctl_search_request req{};
        req.code = CTL_SEARCH;
        req.form = CTL_FORM_ID_URI;
        // -1 lifts the limit on hits; the tests count on getting all 2000.
        req.max = -1;
        std::strcpy(req.phrase, "zebra");
        return req;
    }

    // One connection read record by record, as an older client does, with
    // a buffer large enough to show a record longer than the rule allows.
    struct raw_reader {
        // A sequenced-packet socket keeps record boundaries: each recv returns one record, never
        // parts of two.
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        explicit raw_reader(const std::string &path)
        {
            sockaddr_un sun = {};
            sun.sun_family = AF_UNIX;
            std::strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
            EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)), 0);
        }
        ~raw_reader() { close(fd); }
        // The next record; empty at the end, nullopt when none came in time.
        std::optional<std::string> record(std::chrono::milliseconds timeout = 10s)
        {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
                return std::nullopt;
            char buf[8192];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero bytes mean that the daemon has closed the connection; they become the empty
            // string that ends the callers' loops.
            return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
        }
    };
};

// The answer cut into records exactly every 256 bytes, whatever the pace of
// the reader, and its lines one per message.
TEST_F(LargeAnswer, LeavesInRecordsCutEvery256Bytes)
{
    raw_reader reader(home_.sock_path());
    ctl_search_request req = zebra_request();
    ASSERT_EQ(write(reader.fd, &req, sizeof(req)), static_cast<ssize_t>(sizeof(req)));
    // A reader that lags: the daemon meets a full socket and goes on later.
    ASSERT_TRUE(home_.wait_for_log("Searched(zebra).  Hit " + std::to_string(kMessages)));
    // The log line tells that the search is done, not that the socket is full; the pause gives the
    // daemon time to fill it before the first read.
    std::this_thread::sleep_for(300ms);
    std::vector<std::size_t> sizes;
    std::string answer;
    for (;;) {
        std::optional<std::string> record = reader.record();
        ASSERT_TRUE(record) << "the answer stalled after " << answer.size() << " bytes";
        if (record->empty())
            break;
        sizes.push_back(record->size());
        answer += *record;
    }
    // The sizes to expect: an answer of 1000 bytes would give 256, 256, 256 and 232. Nothing is
    // added for an exact multiple, as an empty record would read as the end.
    std::vector<std::size_t> cut(answer.size() / CTL_REPLY_RECORD_SIZE, CTL_REPLY_RECORD_SIZE);
    if (answer.size() % CTL_REPLY_RECORD_SIZE != 0)
        cut.push_back(answer.size() % CTL_REPLY_RECORD_SIZE);
    EXPECT_EQ(sizes, cut);
    ASSERT_GT(sizes.size(), 256u) << "more than a socket holds";

    std::vector<std::string> uris, want;
    std::vector<int> ids;
    std::istringstream lines(answer);
    for (std::string line; std::getline(lines, line);) {
        std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        ids.push_back(std::atoi(line.substr(0, tab).c_str()));
        uris.push_back(line.substr(tab + 1));
    }
    for (int n = 1; n <= kMessages; n++)
        want.push_back("file://" + home_.maildir() + "/inbox/" + std::to_string(n));
    // The order of the hits is not part of this check, so both lists are sorted as text, where 10
    // comes before 2 in either.
    std::sort(uris.begin(), uris.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(uris, want);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "one line per document";
    EXPECT_EQ(answer.back(), '\n');

    // skerryctl prints the same bytes.
    e2e::Result r = home_.run("skerryctl", {"csearch", "-vu", "-max", "-1", "zebra"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A plain truth check, because EXPECT_EQ would print both long answers on a mismatch; this
    // prints only their sizes.
    EXPECT_TRUE(r.out == answer) << "skerryctl printed " << r.out.size() << " bytes of " << answer.size();
}

TEST_F(LargeAnswer, AReaderThatStopsMidAnswerLeavesTheDaemonServing)
{
    raw_reader stalled(home_.sock_path());
    ctl_search_request req = zebra_request();
    ASSERT_EQ(write(stalled.fd, &req, sizeof(req)), static_cast<ssize_t>(sizeof(req)));
    std::optional<std::string> first = stalled.record();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), CTL_REPLY_RECORD_SIZE);

    // Others get whole answers while the first reader's answer waits.
    for (int round = 0; round < 2; round++) {
        // The time limit matters: if the daemon blocked on the stalled reader, a plain ctl would
        // not return. ctl_within then kills the daemon and gives nullopt.
        std::optional<e2e::Result> r = e2e::ctl_within(home_, {"csearch", "-vu", "-max", "-1", "zebra"}, 20s);
        ASSERT_TRUE(r) << "the daemon stalled behind a reader that does not read";
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), kMessages);
    }
    expect_serving();

    // The stalled reader still gets the rest once it reads again.
    std::size_t bytes = first->size();
    for (;;) {
        std::optional<std::string> record = stalled.record();
        ASSERT_TRUE(record);
        if (record->empty())
            break;
        bytes += record->size();
    }
    // The bound is 40000 bytes, so an answer cut off soon after the first record of 256 fails.
    EXPECT_GT(bytes, std::size_t{kMessages} * 20);
}

// skerryctl starting and restarting the real daemon.
class ControlTool : public testing::Test {
  protected:
    // This body runs before home_ is destroyed, so the log is still there to take the PIDs from.
    ~ControlTool() override
    {
        // Daemons that the tool started are not the harness's: stop them by PID.
        for (pid_t pid : started()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Takes the PIDs from the log in the order of the starts, so index 0 is the oldest. Daemons
    // that have ended stay in the list.
    std::vector<pid_t> started() const
    {
        std::vector<pid_t> pids;
        static const std::string marker = "INFO: Started skerryd.  Process-Id=";
        for (const std::string &line : home_.log_messages())
            if (line.rfind(marker, 0) == 0)
                pids.push_back(std::atoi(line.c_str() + marker.size()));
        return pids;
    }
    static bool gone_within(pid_t pid, std::chrono::seconds timeout)
    {
        // The harness reaps orphans, so an ended daemon is a child to wait for.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            // Waiting comes first, because an ended child that nobody has waited for still answers
            // signal 0. The second test covers a daemon that is not a child or was already
            // collected.
            if (waitpid(pid, nullptr, WNOHANG) == pid || kill(pid, 0) != 0)
                return true;
            std::this_thread::sleep_for(10ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    e2e::Home home_;
};

TEST_F(ControlTool, StartStopStart)
{
    e2e::Result r = home_.run("skerryctl", {"start"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(started().size(), 1u);
    r = home_.run("skerryctl", {"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: skerryd is already running?\n");

    EXPECT_EQ(home_.run("skerryctl", {"stop"}).status, 0);
    // skerryctl does not wait for the exit, so without this check the next stop could still reach
    // the old daemon.
    EXPECT_TRUE(gone_within(started()[0], 10s));
    r = home_.run("skerryctl", {"stop"});
    EXPECT_EQ(r.err, "skerryctl: could not connect to skerryd.  not running?\n");
}

TEST_F(ControlTool, RestartWithAndWithoutADaemon)
{
    e2e::Result r = home_.run("skerryctl", {"restart"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "") << "no warning without a daemon";
    ASSERT_EQ(started().size(), 1u);
    pid_t first = started()[0];

    r = home_.run("skerryctl", {"restart"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(gone_within(first, 10s));
    ASSERT_EQ(started().size(), 2u);
    EXPECT_NE(started()[1], first);
    EXPECT_EQ(kill(started()[1], 0), 0);
    EXPECT_EQ(home_.run("skerryctl", {"stop"}).status, 0);
    EXPECT_TRUE(gone_within(started()[1], 10s));
}

// No daemon is started beforehand: update has to start one itself and still print the same answer
// as with a running daemon.
TEST_F(ControlTool, AnswerCommandsStartTheDaemon)
{
    home_.write("Mail/inbox/1", "Subject: hello\n\nbody\n");
    e2e::Result r = home_.run("skerryctl", {"update"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "new messages...done\n");
    EXPECT_EQ(started().size(), 1u);
    EXPECT_EQ(home_.run("skerryctl", {"stop"}).status, 0);
}

} // namespace
