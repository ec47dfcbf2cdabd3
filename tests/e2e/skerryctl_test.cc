// skerryctl against a peer on a real control socket: the test plays the
// daemon's side, so every byte the tool sends and prints can be checked.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

// This file is always the one executed, even when a test passes another argv[0].
const std::string kTool = std::string(SKERRY_BIN_DIR) + "/skerryctl";

// Returns once every write end of the pipe is closed, so a process that inherited one from the
// tool can hold it up.
std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// One run of the tool; `self` is what the tool sees as argv[0] (and so
// executes to start a daemon).
class tool_process {
  public:
    // env is the tool's whole environment; nothing is added from the test's own.
    tool_process(const std::vector<std::string> &args, const std::vector<std::string> &env,
                 const std::string &self = kTool)
    {
        // Index 0 is the end the test reads and index 1 the end the tool writes. The file actions
        // run in the child, in the order they are added.
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0)
            std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> words = {self};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv, envp;
        // argv and envp hold pointers into words and env, so neither vector may change before the
        // spawn has returned.
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        // The file to run and argv[0] are given separately. This lets a test run the real tool
        // while it believes its own path is a recording script.
        if (posix_spawn(&pid_, kTool.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            std::abort();
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its copies of the write ends, or read_all would wait for an end of
        // file that the test itself holds back.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~tool_process()
    {
        // pid_ is still positive when a failed ASSERT left the test before wait(). Killing and
        // reaping the tool here keeps it from outliving the test.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Meant to be called once for each run. The pipes are read before waitpid, because a tool
    // blocked on a full pipe would never exit.
    e2e::Result wait()
    {
        e2e::Result r;
        r.out = read_all(out_);
        r.err = read_all(err_);
        int status;
        waitpid(pid_, &status, 0);
        // Marks the child as reaped, so the destructor does not signal a process id that the
        // system may have given to another process.
        pid_ = -1;
        // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

// The daemon's end of the control socket, played by the test.
class peer {
  public:
    // The socket is bound and listening when the constructor returns, so a peer has to be made
    // before the tool that should find it. SOCK_SEQPACKET keeps record boundaries, which lets one
    // read return exactly one request.
    explicit peer(const std::string &path) : path_(path)
    {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        // The structure starts zeroed and at most size minus one bytes are copied, so the path
        // stays terminated.
        std::strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
        // bind fails if the path already exists, so an earlier peer on it must be gone first. A
        // constructor can't use ASSERT, hence the abort.
        if (fd_ == -1 || bind(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0 ||
            listen(fd_, 5) != 0)
            std::abort();
    }
    ~peer()
    {
        close_listener();
        if (conn_ != -1)
            close(conn_);
    }

    // Waits for the tool's connection; false after a few seconds without one.
    bool accept_client()
    {
        // poll returns 1 when a connection is pending, 0 after ten seconds and -1 on an error.
        // Checking first keeps accept from blocking the test for good.
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        conn_ = accept(fd_, nullptr, nullptr);
        return conn_ != -1;
    }
    // The next record (up to 8 KiB), or an empty string at the end.
    std::string record()
    {
        char buf[8192];
        // An empty string stands for a hang-up and for a read error alike.
        ssize_t n = read(conn_, buf, sizeof(buf));
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }
    // Each call sends one record. A failed ASSERT leaves only this function, and the calling test
    // goes on.
    void send(const std::string &bytes) { ASSERT_EQ(write(conn_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Ends the answer from the tool's point of view while the listener stays open. Resetting conn_
    // keeps the destructor from closing the descriptor twice.
    void hang_up()
    {
        close(conn_);
        conn_ = -1;
    }
    // May be called more than once. Removing the name frees the path for the next peer and lets a
    // later connect find nobody.
    void close_listener()
    {
        if (fd_ != -1) {
            close(fd_);
            unlink(path_.c_str());
            fd_ = -1;
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    int conn_ = -1;
};

// The size must match exactly, so a request that is longer or shorter than the protocol structure
// fails here. Copying the smaller of the two sizes keeps memcpy inside both buffers even then.
template <class R> R as_record(const std::string &bytes)
{
    R r;
    EXPECT_EQ(bytes.size(), sizeof(R));
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof(R)));
    return r;
}

// A search record as the tool sends it: it asks to be told why a search fails.
ctl_search_request search_record(const std::string &bytes)
{
    // The options are checked here for every search, so callers compare only the plain request.
    auto ext = as_record<ctl_search_request_ext>(bytes);
    EXPECT_EQ(ext.options, CTL_SEARCH_SAY_FAILURE);
    return ext.request;
}

// Fits only commands that send nothing but their code: a longer record fails the size check in
// as_record.
uint32_t code_of(const std::string &bytes)
{
    return as_record<uint32_t>(bytes);
}

class SkerryctlTest : public testing::Test {
  protected:
    // With only HOME and PATH set, the caller's locale and other settings can't change the
    // messages being compared.
    SkerryctlTest() : home_(dir_.home()), env_{"HOME=" + home_, "PATH=/usr/bin:/bin"} {}

    std::string default_sock() const { return dir_.sock_path(); }

    // Starts no peer of its own, so the tool finds a daemon only if the test has already opened
    // one.
    e2e::Result run(const std::vector<std::string> &args)
    {
        tool_process tool(args, env_);
        return tool.wait();
    }

    // Runs the tool against a peer on sock, returns the request record the
    // tool sent and the tool's result once the peer has closed.
    std::string exchange(const std::vector<std::string> &args, e2e::Result &result,
                         const std::string &reply = "")
    {
        // The peer comes first so that the tool's connect succeeds. Both objects end with this
        // call, which removes the socket and lets a loop call exchange again on the same path.
        peer daemon(default_sock());
        tool_process tool(args, env_);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(daemon.accept_client());
        std::string request = daemon.record();
        // The reply goes out in pieces of the protocol's record size, the last one possibly
        // shorter. An empty reply sends no record at all.
        for (std::size_t at = 0; at < reply.size(); at += CTL_REPLY_RECORD_SIZE)
            daemon.send(reply.substr(at, CTL_REPLY_RECORD_SIZE));
        // The tool reads until the peer hangs up, so waiting for it before this line would block
        // both sides.
        daemon.hang_up();
        result = tool.wait();
        return request;
    }

    // A stand-in for the daemon executable: it notes its arguments.
    std::string recording_self()
    {
        std::string self = home_ + "/bin/skerryctl";
        mkdir((home_ + "/bin").c_str(), 0700);
        std::ofstream script(self);
        // Each argument goes on a line of its own. With no arguments printf still writes one empty
        // line, so the file then holds a single newline.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << home_ << "/daemon-args\"\n";
        // Closing writes out the buffered text, so the script is complete before anything runs it.
        script.close();
        chmod(self.c_str(), 0700);
        return self;
    }
    // A missing file reads as an empty string, which tells a script that never ran from one that
    // ran without arguments.
    std::string daemon_args() const
    {
        std::ifstream in(home_ + "/daemon-args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The constructor depends on this order: home_ is taken from dir_, and env_ is built from
    // home_.
    e2e::Home dir_;
    std::string home_;
    std::vector<std::string> env_;
};

const char kNotRunning[] = "skerryctl: could not connect to skerryd.  not running?\n";

TEST_F(SkerryctlTest, CommandsWithoutAnswerNeedARunningDaemon)
{
    for (const char *command : {"stop", "suspend", "resume", "debug", "-debug"}) {
        e2e::Result r = run({command});
        // Finding no daemon is not an error for these commands: the status is 0 and only the
        // message tells.
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, kNotRunning) << command;
        EXPECT_EQ(r.out, "");
    }
    // The socket path must still be absent afterwards, as a daemon started by the tool would have
    // created it.
    struct stat st;
    EXPECT_NE(stat(default_sock().c_str(), &st), 0) << "no daemon may have been started";
}

TEST_F(SkerryctlTest, CommandsWithoutAnswerSendTheirCode)
{
    const std::pair<const char *, uint32_t> cases[] = {
        {"stop", CTL_STOP},     {"suspend", CTL_SUSPEND},     {"resume", CTL_RESUME},
        {"debug", CTL_DEBUG_INC}, {"-debug", CTL_DEBUG_DEC},
    };
    for (const auto &[command, code] : cases) {
        e2e::Result r;
        std::string request = exchange({command}, r);
        // Four bytes are the code alone, with no other fields after it.
        EXPECT_EQ(request.size(), 4u) << command;
        EXPECT_EQ(code_of(request), code) << command;
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.err, "") << command;
    }
}

TEST_F(SkerryctlTest, DebugDecrementFollowsOptions)
{
    e2e::Result r;
    std::string other = home_ + "/other.sock";
    peer daemon(other);
    // "-debug" is a command in spite of its dash. Here it follows a real option, where option
    // parsing could mistake it for more options.
    tool_process tool({"-s", other, "-debug"}, env_);
    ASSERT_TRUE(daemon.accept_client());
    EXPECT_EQ(code_of(daemon.record()), CTL_DEBUG_DEC);
    daemon.hang_up();
    r = tool.wait();
    EXPECT_EQ(r.status, 0);
}

TEST_F(SkerryctlTest, SocketPathSelection)
{
    ASSERT_EQ(mkdir((home_ + "/srv").c_str(), 0700), 0);
    struct path_case {
        std::vector<std::string> options;
        std::string expected;
    };
    // -m alone moves the socket into that directory, while -s wins over -m in either order. The
    // peer listens only at the expected path, so a tool that picks another one shows up as a
    // failed accept.
    const path_case cases[] = {
        {{}, home_ + "/Mail/.skerry.sock"},
        {{"-m", home_ + "/srv"}, home_ + "/srv/.skerry.sock"},
        {{"-s", home_ + "/x.sock", "-m", home_ + "/srv"}, home_ + "/x.sock"},
        {{"-m", home_ + "/srv", "-s", home_ + "/x.sock"}, home_ + "/x.sock"},
    };
    for (const auto &c : cases) {
        peer daemon(c.expected);
        std::vector<std::string> args = c.options;
        args.push_back("suspend");
        tool_process tool(args, env_);
        ASSERT_TRUE(daemon.accept_client()) << c.expected;
        EXPECT_EQ(code_of(daemon.record()), CTL_SUSPEND);
        daemon.hang_up();
        EXPECT_EQ(tool.wait().status, 0);
    }
}

TEST_F(SkerryctlTest, UsageErrors)
{
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage =
        "usage: skerryctl [-h] [-s socket] [-S suffix] [-m maildir] command [args...]\n";
    // Asking for help also ends with status 64. The two complaints about arguments carry no
    // program name, unlike those about options.
    const usage_case cases[] = {
        {{"-h"}, usage},
        // getopt's complaints, under the program's name like every other message.
        {{"-x", "stop"}, "skerryctl: invalid option -- 'x'\n"},
        {{"-s"}, "skerryctl: option requires an argument -- 's'\n"},
        {{"stop", "now"}, "superfluous argument: now\n"},
        {{}, "missing argument:\nvalid commands/args:\n  start\n  stop\n  restart\n  csearch\n"
             "  smew\n  message-id\n  parent-id\n  update\n  suspend\n  resume\n  debug\n  -debug\n  status\n  search\n"},
    };
    for (const auto &c : cases) {
        e2e::Result r = run(c.args);
        EXPECT_EQ(r.status, 64) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(SkerryctlTest, HomeIsRequired)
{
    // This environment replaces the fixture's env_ and leaves out HOME. The tool fails even for a
    // plain stop, with a status other than the 64 of a usage error.
    tool_process tool({"stop"}, {"PATH=/usr/bin:/bin"});
    e2e::Result r = tool.wait();
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "skerryctl: HOME environment variable is not set\n");
}

TEST_F(SkerryctlTest, CsearchMaxDefaultsToTen)
{
    struct max_case {
        std::vector<std::string> args;
        int32_t max;
    };
    // For csearch a maximum of 0 means the default, so it is sent as 10 just as when -max is
    // absent, while -1 goes through unchanged. The last case puts -max before -vu to show that
    // their order does not matter.
    const max_case cases[] = {
        {{"csearch", "-vu", "word"}, 10},
        {{"csearch", "-vu", "-max", "0", "word"}, 10},
        {{"csearch", "-vu", "-max", "-1", "word"}, -1},
        {{"csearch", "-max", "25", "-vu", "word"}, 25},
    };
    for (const auto &c : cases) {
        e2e::Result r;
        auto req = search_record(exchange(c.args, r));
        EXPECT_EQ(req.code, CTL_SEARCH);
        EXPECT_EQ(req.form, CTL_FORM_ID_URI);
        EXPECT_EQ(req.max, c.max);
        EXPECT_STREQ(req.phrase, "word");
        EXPECT_STREQ(req.order, "");
        EXPECT_STREQ(req.attr[0], "");
        EXPECT_EQ(r.status, 0);
        // exchange sent no reply here, so the tool saw the connection end at once.
        EXPECT_EQ(r.out, "") << "an empty answer prints nothing";
    }
}

TEST_F(SkerryctlTest, CsearchCarriesAttributesAndOrder)
{
    std::vector<std::string> exprs;
    // Eight expressions are the most the tool takes; CsearchRefusals tries nine. The number in
    // front of each makes a swapped or lost slot visible.
    for (int i = 0; i < 8; i++)
        exprs.push_back(std::to_string(i) + " STREQ v");
    std::vector<std::string> args = {"csearch", "-vu", "-ord", "@cdate NUMD"};
    for (const auto &e : exprs)
        args.insert(args.end(), {"-attr", e});
    args.push_back("cats");
    e2e::Result r;
    auto req = search_record(exchange(args, r));
    EXPECT_EQ(r.status, 0) << r.err;
    for (std::size_t i = 0; i < exprs.size(); i++)
        EXPECT_EQ(std::string(req.attr[i]), exprs[i]);
    EXPECT_STREQ(req.order, "@cdate NUMD");
    EXPECT_STREQ(req.phrase, "cats");
}

TEST_F(SkerryctlTest, CsearchRefusals)
{
    // Nine expressions, one over the limit, each of them valid by itself so that only the count
    // can be refused.
    std::vector<std::string> nine = {"csearch", "-vu"};
    for (int i = 0; i < 9; i++) {
        nine.push_back("-attr");
        nine.push_back("a STREQ " + std::to_string(i));
    }
    nine.push_back("cats");
    struct refusal {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // An overlong value is refused here and not cut: 336 characters are one more than the 335 that
    // LookupRequests shows an attribute can carry. Bytes that are invalid in a known charset give
    // status 64, but an unknown charset name gives 1.
    const refusal cases[] = {
        {{"csearch", "word"}, 64,
         "skerryctl: -vu must be always specified.  Since any other is not implemented yet.\n"},
        {nine, 64, "skerryctl: Too many -attr.  It's limited 8\n"},
        {{"csearch", "-vu", "-attr", std::string(336, 'a'), "x"}, 64,
         "skerryctl: -attr aaaaaaaaa...: Argument list too long\n"},
        {{"csearch", "-vu", std::string(1024, 'p')}, 64,
         "skerryctl: <phrase>: Argument list too long\n"},
        {{"csearch", "-vu", "-ord", std::string(80, 'o'), "x"}, 64,
         "skerryctl: -ord: Argument list too long\n"},
        {{"csearch", "-vu", "-ic", "EUC-JP", "\xff\xff"}, 64,
         "skerryctl: <phrase>: Invalid or incomplete multibyte or wide character\n"},
        {{"csearch", "-vu", "-ic", "NO-SUCH-CHARSET", "x"}, 1,
         "skerryctl: iconv_open(\"UTF-8\", \"NO-SUCH-CHARSET\"): Invalid argument\n"},
    };
    for (const auto &c : cases) {
        e2e::Result r;
        // The daemon is reached before the values are checked: nothing is sent.
        EXPECT_EQ(exchange(c.args, r), "") << c.err;
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(SkerryctlTest, CsearchConvertsFromTheInputCharset)
{
    e2e::Result r;
    // "日本" in EUC-JP.
    auto req = search_record(
        exchange({"csearch", "-vu", "-ic", "EUC-JP", "-attr", "@title STRINC \xc6\xfc", "\xc6\xfc\xcb\xdc"}, r));
    EXPECT_EQ(r.status, 0) << r.err;
    // The same characters in UTF-8: two EUC-JP bytes become three for each. The attribute is
    // converted as well, and its ASCII part is unchanged.
    EXPECT_STREQ(req.phrase, "\xe6\x97\xa5\xe6\x9c\xac");
    EXPECT_STREQ(req.attr[0], "@title STRINC \xe6\x97\xa5");
}

TEST_F(SkerryctlTest, LookupRequests)
{
    struct lookup_case {
        std::vector<std::string> args;
        int32_t max;
        std::string order;
        std::string attr;
    };
    // Unlike csearch, a maximum of 0 is sent as 0, and an order is added only when the maximum is
    // not 0. An overlong id is cut silently: "message-id STREQ " takes 17 of the 335 characters,
    // so 318 of the 400 remain.
    const lookup_case cases[] = {
        {{"message-id", "<a@b>"}, 0, "", "message-id STREQ <a@b>"},
        {{"message-id", "-max", "5", "<a@b>"}, 5, "@cdate NUMA", "message-id STREQ <a@b>"},
        {{"message-id", "-max", "0", "<a@b>"}, 0, "", "message-id STREQ <a@b>"},
        {{"parent-id", "-max", "-1", "<p@q>"}, -1, "@cdate NUMA", "x-mew-parid STREQ <p@q>"},
        {{"parent-id", "<p@q>"}, 0, "", "x-mew-parid STREQ <p@q>"},
        {{"message-id", std::string(400, 'i')}, 0, "", ("message-id STREQ " + std::string(400, 'i')).substr(0, 335)},
    };
    for (const auto &c : cases) {
        e2e::Result r;
        auto req = search_record(exchange(c.args, r));
        EXPECT_EQ(req.code, CTL_SEARCH);
        EXPECT_EQ(req.form, CTL_FORM_RELPATH);
        EXPECT_EQ(req.max, c.max);
        EXPECT_EQ(std::string(req.order), c.order);
        EXPECT_EQ(std::string(req.attr[0]), c.attr);
        // The lookup uses a single attribute, so the second slot and the phrase must be empty.
        EXPECT_STREQ(req.attr[1], "");
        EXPECT_STREQ(req.phrase, "");
        EXPECT_EQ(r.status, 0);
    }
}

TEST_F(SkerryctlTest, UpdateAndSmewRequests)
{
    e2e::Result r;
    // Without a folder argument the request still has its full size, with an empty folder name.
    auto all = as_record<ctl_update_request>(exchange({"update"}, r));
    EXPECT_EQ(all.code, CTL_UPDATE);
    EXPECT_STREQ(all.folder, "");
    auto inbox = as_record<ctl_update_request>(exchange({"update", "inbox"}, r));
    EXPECT_STREQ(inbox.folder, "inbox");
    auto smew = as_record<ctl_smew_request>(exchange({"smew", "<id@x>", "inbox"}, r));
    EXPECT_EQ(smew.code, CTL_SMEW);
    EXPECT_STREQ(smew.msgid, "<id@x>");
    EXPECT_STREQ(smew.folder, "inbox");
    // An id of 300 characters is cut to 255, and the request is still sent.
    auto bare = as_record<ctl_smew_request>(exchange({"smew", std::string(300, 'm')}, r));
    EXPECT_EQ(std::string(bare.msgid), std::string(255, 'm'));
    EXPECT_STREQ(bare.folder, "");
}

TEST_F(SkerryctlTest, AnswerIsCopiedUnchanged)
{
    std::string answer;
    for (int i = 0; answer.size() < 600; i++)
        answer += std::to_string(i) + "\tfile:///m/" + std::to_string(i) + "\n";
    // The loop stops at or just past 600 characters, so resize only trims and never pads.
    answer.resize(600);
    // A zero byte in the middle shows that the tool copies by length and does not stop as if at
    // the end of a string.
    answer[17] = '\0';
    e2e::Result r;
    exchange({"csearch", "-vu", "x"}, r, answer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, answer);
}

TEST_F(SkerryctlTest, AFailedSearchGivesItsReason)
{
    // A failure notice is one mark byte followed by the reason. The tool must drop the mark and
    // print the rest as its own message.
    const std::string notice = std::string(1, CTL_FAILURE_MARK) + "order expression not understood: \"x\"";
    for (const char *command : {"csearch", "message-id"}) {
        e2e::Result r;
        std::vector<std::string> args = {command};
        // csearch refuses to run without -vu, while message-id takes its argument directly.
        if (std::string(command) == "csearch")
            args.push_back("-vu");
        args.push_back("x");
        exchange(args, r, notice);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_EQ(r.err, "skerryctl: order expression not understood: \"x\"\n") << command;
        EXPECT_EQ(r.out, "") << command;
    }
    // Only a search can fail this way: a smew answer is copied whatever it holds.
    e2e::Result r;
    // The same bytes sent as a smew answer must reach standard output with the mark still in
    // front.
    exchange({"smew", "<id@x>"}, r, notice);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, notice);
}

TEST_F(SkerryctlTest, StartWhileRunningIsRefused)
{
    // The peer never accepts. A listening socket is enough for the tool's connect to succeed, and
    // that alone counts as a running daemon.
    peer daemon(default_sock());
    e2e::Result r = run({"start"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: skerryd is already running?\n");
}

TEST_F(SkerryctlTest, StartPassesSuffixesAndMaildir)
{
    ASSERT_EQ(mkdir((home_ + "/srv").c_str(), 0700), 0);
    // The script passed as argv[0] is what the tool executes as the daemon, so its arguments can
    // be read back afterwards.
    tool_process tool({"-S", ".mh", "-S", ".txt", "-m", home_ + "/srv", "start"}, env_, recording_self());
    e2e::Result r = tool.wait();
    // The stand-in never listens: the tool gives up after its nine attempts.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryctl: cannot start skerryd\n");
    // The suffixes keep their order and their -S, while the mail directory comes last as a bare
    // argument without -m.
    EXPECT_EQ(daemon_args(), "-S\n.mh\n-S\n.txt\n" + home_ + "/srv\n");
}

TEST_F(SkerryctlTest, TooManySuffixesIsAUsageError)
{
    std::vector<std::string> args;
    // Thirty-one suffixes are one too many together with -m, which lowers the limit to 30, but
    // just enough without it.
    for (int i = 0; i < 31; i++)
        args.insert(args.end(), {"-S", ".s" + std::to_string(i)});
    std::vector<std::string> with_maildir = args;
    with_maildir.insert(with_maildir.end(), {"-m", home_ + "/Mail", "stop"});
    e2e::Result r = run(with_maildir);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "skerryctl: too many -S options.  limited 30\n");

    // Without -m the 31 fit; a 32nd does not.
    args.push_back("stop");
    // Reaching the connection error proves that all 31 suffixes were accepted.
    EXPECT_EQ(run(args).err, kNotRunning);
    args.insert(args.begin(), {"-S", ".more"});
    r = run(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "skerryctl: too many -S options.  limited 31\n");
}

TEST_F(SkerryctlTest, RestartGivesUpOnADaemonThatDoesNotStop)
{
    peer daemon(default_sock());
    tool_process tool({"restart"}, env_);
    ASSERT_TRUE(daemon.accept_client());
    // The peer keeps the connection open, so the tool repeats its request: eight stop records must
    // arrive on this one connection before it gives up.
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(code_of(daemon.record()), CTL_STOP) << i;
    e2e::Result r = tool.wait();
    // The status is 0 although the stop failed, so a script has to look at the message.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "skerryctl: cannot stop skerryd\n");
}

TEST_F(SkerryctlTest, RestartStartsAfterTheDaemonHungUp)
{
    peer daemon(default_sock());
    tool_process tool({"restart"}, env_, recording_self());
    ASSERT_TRUE(daemon.accept_client());
    EXPECT_EQ(code_of(daemon.record()), CTL_STOP);
    // Like a stopping daemon: every connection and the listener go away.
    daemon.hang_up();
    // Hanging up ends the tool's wait, and removing the socket keeps its next connect from
    // reaching the old listener.
    daemon.close_listener();
    e2e::Result r = tool.wait();
    // The single newline is what the script writes for an empty argument list. An empty string
    // would mean that it never ran.
    EXPECT_EQ(daemon_args(), "\n") << "the daemon is started with no arguments";
    EXPECT_EQ(r.err, "skerryctl: cannot start skerryd\n") << "the stand-in never listens";
}

// What bash offers after "skerryctl -m MAILDIR <words> <cur>", sorted, one
// entry a line.
std::string complete(const std::string &home, const std::string &words, const std::string &cur)
{
    std::string script = home + "/complete.sh";
    // Sets the variables bash fills before it calls a completion function, then calls that
    // function directly. words is pasted unquoted so that it may give several words, while cur is
    // quoted so that an empty one still counts as the last. With nothing on offer printf writes
    // one blank line, so a result of a single newline means no completion.
    std::ofstream(script) << "source /usr/share/bash-completion/bash_completion\n"
                             "source " SKERRY_SOURCE_DIR "/contrib/skerryctl.bash-completion\n"
                             "COMP_WORDS=(skerryctl -m '" << home << "/Mail' " << words << " '" << cur << "')\n"
                             "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                             "COMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n"
                             "_skerryctl\n"
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort\n";
    FILE *p = popen(("bash --norc " + script).c_str(), "r");
    std::string out;
    char buf[4096];
    // If popen failed, the loop is skipped and the result is empty, which matches no expected
    // value.
    for (std::size_t n; p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0;)
        out.append(buf, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

TEST_F(SkerryctlTest, FolderCompletionOffersFoldersOnly)
{
    if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed";
    const std::string mail = dir_.maildir();
    // The hidden directories, casket and casket_replica must not be offered, but caskets must be,
    // so a match on the start of the name would be wrong. The two files written next check that
    // plain files are left out.
    for (const char *dir : {"inbox", "lists/ml1", "lists/.cache", "casket/shard0", "casket_replica", ".hidden",
                            "with space", "caskets"})
        std::filesystem::create_directories(mail + "/" + dir);
    dir_.write("Mail/skerryd.log", "");
    dir_.write("Mail/inbox/1", "");

    struct completion {
        std::string words, cur, offered;
    };
    // A leading + is accepted and dropped from the offer, and the space in a name comes back
    // escaped for the shell. Nothing is offered below casket/, even though it holds a directory.
    const completion cases[] = {
        {"update", "", "caskets\ninbox\nlists\nwith\\ space\n"},
        {"update", "+in", "inbox\n"},
        {"update", "lists/", "lists/ml1\n"},
        {"update", "casket/", "\n"},
        {"smew id@x", "i", "inbox\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(home_, c.words, c.cur), c.offered) << c.words << " " << c.cur;
}

TEST_F(SkerryctlTest, SearchCompletionKnowsOptionsFieldsAndFolders)
{
    if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
        GTEST_SKIP() << "bash-completion is not installed";
    // A nested folder lets the cases below check both the first level and the step after a slash.
    for (const char *dir : {"inbox", "lists/ml1"})
        std::filesystem::create_directories(dir_.maildir() + "/" + dir);
    struct completion {
        std::string words, cur, offered;
    };
    // What follows a colon is what the command line replaces.
    const completion cases[] = {
        {"search", "", "date:\nfolder:\nfrom:\nid:\nsubject:\nto:\n"},
        {"search", "fr", "from:\n"},
        {"search budget", "folder:l", "lists\n"},
        {"search", "Folder:lists/", "lists/ml1\n"},
        {"search", "-th", "-threads\n"},
        {"search -sort", "n", "newest\n"},
        {"search", "subject:x", "\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(complete(home_, c.words, c.cur), c.offered) << c.words << " " << c.cur;
}

TEST_F(SkerryctlTest, InstallRecordsTheLinkAndTheUnit)
{
    // The build directory is taken to be the parent of the one that holds the binaries.
    const std::string build = std::string(SKERRY_BIN_DIR) + "/..";
    const std::string prefix = home_ + "/prefix";
    // Installing under the temporary home leaves the system alone. Only standard output is
    // dropped, so error messages still reach the test log.
    std::string cmd = "cmake --install '" + build + "' --prefix '" + prefix + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // cmake writes this manifest into the build directory, not under the prefix, and lists each
    // installed path in full.
    std::ifstream manifest(build + "/install_manifest.txt");
    std::string listed(std::istreambuf_iterator<char>(manifest), {});
    for (const char *path : {"/bin/skerryctl", "/lib/systemd/user/skerryd.service"})
        EXPECT_NE(listed.find(prefix + path), std::string::npos) << path;
    // The link target is relative, so it still resolves if the whole prefix is moved. One
    // executable thus serves under both names.
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "/bin/skerryctl"), "skerryd");
    std::ifstream unit(prefix + "/lib/systemd/user/skerryd.service");
    std::string text(std::istreambuf_iterator<char>(unit), {});
    // The unit must name the prefix given at install time, since the path of the daemon depends on
    // it.
    EXPECT_NE(text.find("ExecStart=" + prefix + "/bin/skerryd -d\n"), std::string::npos);
}

} // namespace
