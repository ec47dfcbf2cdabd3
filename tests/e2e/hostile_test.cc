// The daemon and the tool on a machine that is not on their side: a loose
// umask, other users, long paths, names with control characters, a daemon
// that stops accepting or dies in the middle of an answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;

const char kMessage[] = "From: a@example.org\nSubject: hello\nMessage-Id: <1@example.org>\n\nbody\n";

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// Daemons that the test starts outside the harness's mail directory, found
// by their start line and stopped by PID when the test ends.
class daemon_logs {
  public:
    void watch(const std::string &log) { logs_.push_back(log); }
    ~daemon_logs()
    {
        static const std::string marker = "INFO: Started skerryd.  Process-Id=";
        for (const std::string &log : logs_) {
            for (const std::string &line : lines_of(log)) {
                if (line.rfind(marker, 0) != 0)
                    continue;
                // Only while the number still names a daemon of ours.
                pid_t pid = std::atoi(line.c_str() + marker.size());
                std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
                std::string argv0;
                std::getline(cmdline, argv0, '\0');
                if (argv0.ends_with("skerryd"))
                    kill(pid, SIGKILL);
            }
        }
    }

  private:
    std::vector<std::string> logs_;
};

class umask_guard {
  public:
    explicit umask_guard(mode_t mask) : old_(umask(mask)) {}
    ~umask_guard() { umask(old_); }

  private:
    mode_t old_;
};

// Every path under root that is not in before.
std::vector<std::string> new_paths(const std::string &root, const std::set<std::string> &before)
{
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (before.count(entry.path().string()) == 0)
            out.push_back(entry.path().string());
    return out;
}

TEST(Hostile, EverythingCreatedIsOwnerOnlyWhateverTheUmask)
{
    e2e::Home home;
    home.write("Mail/inbox/1", kMessage);
    // A small limit, so that start-up already turns the log over.
    home.write("Mail/skerryd.conf", "log rotate size 300 count 3\nmonitor disable\n");
    std::set<std::string> before;
    for (const auto &entry : fs::recursive_directory_iterator(home.home()))
        before.insert(entry.path().string());
    home.write("draft", "@uri=file:///m/1\n\nhello\n");

    {
        umask_guard loose(0);
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
        ASSERT_EQ(home.ctl({"stop"}).status, 0);
        std::vector<std::string> put = {"put", home.home() + "/index", home.home() + "/draft"};
        ASSERT_EQ(home.run("skerry-index", put).status, 0);
    }
    std::vector<std::string> created = new_paths(home.maildir(), before);
    for (const auto &entry : fs::recursive_directory_iterator(home.home() + "/index"))
        created.push_back(entry.path().string());
    for (const char *name : {"/.skerry.sock", "/skerryd.log", "/skerryd.log.0", "/casket"})
        EXPECT_NE(std::find(created.begin(), created.end(), home.maildir() + name), created.end()) << name;
    for (const std::string &path : created) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 077, 0u) << path << " is open to others";
    }

    // Another local user, even one who may walk into the directories.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as a second user";
    chmod(home.home().c_str(), 0755);
    chmod(home.maildir().c_str(), 0755);
    std::string script = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups sh -c "
                         "'for f; do [ -r \"$f\" ] && echo \"$f\"; done' sh";
    for (const std::string &path : created)
        script += " '" + path + "'";
    script += " > " + home.home() + "/readable";
    ASSERT_NE(std::system(script.c_str()), -1);
    EXPECT_EQ(home.read("readable"), "");
}

TEST(Hostile, LongMailDirectoryPathsKeepTheirOwnSockets)
{
    e2e::Home home;
    daemon_logs daemons;
    // Both socket paths are far longer than a socket address holds and
    // differ only beyond that length.
    std::string base = home.home() + "/" + std::string(110, 'p');
    std::vector<std::string> dirs = {base + "/a", base + "/b"};
    for (const std::string &dir : dirs) {
        fs::create_directories(dir + "/inbox");
        std::ofstream(dir + "/inbox/1") << kMessage;
        std::ofstream(dir + "/skerryd.conf") << "monitor disable\n";
        daemons.watch(dir + "/skerryd.log");
        e2e::Result r = home.run("skerryctl", {"-m", dir, "update"});
        EXPECT_EQ(r.out, "new messages...done\n") << dir << ": " << r.err;
    }
    for (const std::string &dir : dirs) {
        struct stat st;
        ASSERT_EQ(lstat((dir + "/.skerry.sock").c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        std::vector<std::string> log = lines_of(dir + "/skerryd.log");
        EXPECT_NE(std::find(log.begin(), log.end(), "INFO: Updated all (Folders: 1 Remove: 0 Update: 1)"),
                  log.end())
            << dir << " was not indexed by its own daemon";
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 2)
        << "a socket landed outside both mail directories";
    for (const std::string &dir : dirs)
        EXPECT_EQ(home.run("skerryctl", {"-m", dir, "stop"}).status, 0);

    // Neither is a log file whose path the daemon cannot hold whole.
    std::string long_log = home.home() + "/" + std::string(1100, 'l');
    home.write("Mail/skerryd.conf", "log path \"" + long_log + "\"\n");
    e2e::Result refused = home.run("skerryd", {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "skerryd: " + long_log + ": path too long (at most 1023 bytes)\n");

    // A socket whose own name is too long cannot be reached at all.
    home.write("Mail/skerryd.conf", "socket " + std::string(120, 's') + "\n");
    e2e::Result r = home.run("skerryd", {});
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "skerryd: " + home.maildir() + "/" + std::string(120, 's') + ": File name too long\n");
}

TEST(Hostile, ControlCharactersInAFolderNameCannotForgeALogLine)
{
    e2e::Home home;
    const std::string folder = "in\nINFO: Stopped skerryd";
    home.write("Mail/" + folder + "/1", kMessage);
    home.write("Mail/skerryd.conf", "monitor disable\n");
    ASSERT_EQ(home.ctl({"update", folder}).out, "new messages...done\n");
    std::vector<std::string> log = home.log_messages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "INFO: Stopped skerryd"), 0);
    EXPECT_TRUE(home.wait_for_log("in\\nINFO: Stopped skerryd", std::chrono::milliseconds(0)));
}

TEST(Hostile, LogIsTurnedOverAtItsSizeNotOnlyAtTheHour)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "log rotate size 2000 count 3\nmonitor disable\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 60; i++) {
        e2e::Connection c(home.sock_path());
        ASSERT_TRUE(c.send_code(CTL_DEBUG_INC));
    }
    ASSERT_TRUE(home.wait_for_log("debug=60"));
    struct stat st;
    ASSERT_EQ(stat((home.log_path() + ".0").c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2000 + 100);
    ASSERT_EQ(stat(home.log_path().c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2000);
    EXPECT_EQ(home.log_messages().front(), "INFO: logfile turned over");
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

// Runs the command against a daemon that does not accept: it must give up
// within the connect time limit, with the reason.
void expect_given_up(e2e::Home &home, const std::vector<std::string> &command)
{
    SCOPED_TRACE(command[0]);
    std::vector<std::string> args = {"-m", home.maildir()};
    args.insert(args.end(), command.begin(), command.end());
    auto started = std::chrono::steady_clock::now();
    e2e::Result r = home.run("skerryctl", args);
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, "skerryctl: connect(" + home.sock_path() +
                         "): skerryd did not accept the connection within 5 seconds\n");
    EXPECT_LT(waited, std::chrono::seconds(15));
}

// A daemon that does not accept (stopped here) leaves the tool's connection
// in its backlog and never reads the request.
TEST(Hostile, ToolGivesUpOnADaemonThatDoesNotAccept)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    expect_given_up(home, {"csearch", "-vu", "x"});
    // A stop that never reached the daemon is no success either.
    expect_given_up(home, {"stop"});
    kill(pid, SIGCONT);
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

// Stopped, the daemon's backlog fills and connect itself would wait.
TEST(Hostile, ToolGivesUpOnADaemonWithAFullBacklog)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::vector<int> queued;
    for (int i = 0; i < 64; i++) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, home.sock_path().c_str(), sizeof(addr.sun_path) - 1);
        queued.push_back(fd);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == -1)
            break;
    }
    expect_given_up(home, {"csearch", "-vu", "x"});
    for (int fd : queued)
        close(fd);
    kill(pid, SIGCONT);
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

// Connections waiting in the backlog of the socket at path, as ss(8)
// reports them; -1 when that cannot be told.
int waiting_connections(const std::string &path)
{
    FILE *ss = popen("ss -xlH 2>/dev/null", "r");
    if (ss == nullptr)
        return -1;
    int waiting = -1;
    char line[4096];
    while (fgets(line, sizeof(line), ss) != nullptr) {
        char netid[32], state[32], local[sizeof(line)];
        int queued, backlog;
        if (sscanf(line, "%31s %31s %d %d %4095s", netid, state, &queued, &backlog, local) == 5 &&
            local == path)
            waiting = queued;
    }
    pclose(ss);
    return waiting;
}

TEST(Hostile, ToolFailsWhenTheDaemonGoesAwayBeforeItsAnswer)
{
    e2e::Home home;
    home.write("Mail/inbox/1", kMessage);
    home.write("Mail/skerryd.conf", "monitor disable\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    // Stopped, the daemon leaves both requests waiting; then it dies.
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"update"}, {"csearch", "-vu", "body"}, {"smew", "<1@example.org>"}};
    std::vector<e2e::Result> results(commands.size());
    std::vector<std::thread> tools;
    for (std::size_t i = 0; i < commands.size(); i++) {
        std::vector<std::string> args = {"-m", home.maildir()};
        args.insert(args.end(), commands[i].begin(), commands[i].end());
        tools.emplace_back([&home, &results, i, args] { results[i] = home.run("skerryctl", args); });
    }
    // Each tool must have connected: one that finds no daemon starts one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int waiting;
    while ((waiting = waiting_connections(home.sock_path())) >= 0 &&
           waiting < static_cast<int>(commands.size()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // ... and written its request, which follows the connect at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(waiting < 0 ? 1000 : 100));
    kill(pid, SIGKILL);
    for (std::thread &t : tools)
        t.join();
    for (std::size_t i = 0; i < commands.size(); i++) {
        SCOPED_TRACE(commands[i][0]);
        EXPECT_EQ(results[i].status, 1);
        EXPECT_EQ(results[i].err, "skerryctl: skerryd went away before its answer was complete\n");
    }
}

// An update's answer is complete only with its last line; what a daemon
// that went away left of it must not pass for a finished update.
TEST(Hostile, UpdateAnswerWithoutItsLastLineIsAFailure)
{
    e2e::Home home;
    std::string path = home.home() + "/peer.sock";
    int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(listener, 5), 0);
    const struct {
        std::string answer;
        int status;
    } cases[] = {
        {"", 1},
        {"old messages...done\n", 1},
        {"new messages", 1},
        {"new messages...done\n", 0},
        {"old messages...done\nnew messages...done\n", 0},
        {"grabing folders...failed\n", 0},
        {"old messages...done\ndatabase tasks are suspended...failed\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        e2e::Result r;
        std::thread tool([&] { r = home.run("skerryctl", {"-s", path, "update"}); });
        // The status request the tool sends beside the update goes unanswered.
        int conn;
        char request[2048];
        ssize_t n;
        while ((n = read(conn = accept(listener, nullptr, nullptr), request, sizeof(request))) == sizeof(uint32_t))
            close(conn);
        EXPECT_EQ(n, static_cast<ssize_t>(sizeof(ctl_update_request)));
        if (!c.answer.empty()) {
            EXPECT_EQ(write(conn, c.answer.data(), c.answer.size()), static_cast<ssize_t>(c.answer.size()));
        }
        close(conn);
        tool.join();
        EXPECT_EQ(r.out, c.answer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.status == 0 ? "" : "skerryctl: skerryd went away before its answer was complete\n");
    }
    close(listener);
}

} // namespace
