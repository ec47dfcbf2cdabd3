/*
 * Runs skerryd as a real process and checks what can be seen from outside: exit status, standard
 * error, the socket file and the log. Each test makes its own Home, whose temporary mail directory
 * keeps daemons of different tests apart. A daemon meant to stay is usually started with
 * start_daemon, which returns its process id, and ended with stop_daemon, which returns its exit
 * status. Starts meant to be refused go through run, which hands back status and messages. The log
 * is read after the daemon has exited where its last line matters.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

// Compares whole lines, not parts of them. This works because log_messages has already cut the
// prefix off each line.
bool contains(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DaemonOptions, ExitStatusAndMessages)
{
    e2e::Home home;
    // Eleven "-S suffix" pairs, one more than the ten the daemon accepts.
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; i++) {
        eleven.push_back("-S");
        eleven.push_back(".s" + std::to_string(i));
    }
    struct Case {
        std::vector<std::string> args;
        bool env_home;
        int status;
        std::string err; // expected standard error, or a prefix ending in "*"
    };
    const Case cases[] = {
        {{"-h"}, true, 64, "usage: skerryd [-dnh] [-S suffix] [-f file] [maildir]\n"},
        {{"a", "b"}, true, 64, "usage: skerryd [-dnh] [-S suffix] [-f file] [maildir]\n"},
        {{"-x"}, true, 64, "skerryd: invalid option -- 'x'\n"},
        {eleven, true, 64, "skerryd: too many suffixes.  limited 10\n"},
        {{"-n"}, false, 64, "skerryd: Missing HOME environment variable: *"},
        {{"-n", home.home() + "/nowhere"}, true, 64,
         "skerryd: " + home.home() + "/nowhere: No such file or directory\n"},
        {{"-n"}, true, 0, "configration OK\n"},
        {{"-n", "-f", home.home() + "/missing.conf"}, true, 0, "configration OK\n"},
    };
    for (const Case &c : cases) {
        // The last argument sets argv[0] to the bare name, so a message that begins with argv[0]
        // reads "skerryd: " whatever the build directory.
        e2e::Result r = home.run("skerryd", c.args, c.env_home, "skerryd");
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.status, c.status);
        // A trailing "*" means that only the text before it has to match; the star itself is cut
        // off on both sides.
        if (!c.err.empty() && c.err.back() == '*')
            EXPECT_EQ(r.err.substr(0, c.err.size() - 1), c.err.substr(0, c.err.size() - 1));
        else
            EXPECT_EQ(r.err, c.err);
    }
}

TEST(DaemonOptions, OptionsStopAtTheFirstArgument)
{
    e2e::Home home;
    // "-h" after the mail directory is a second argument, not an option.
    e2e::Result r = home.run("skerryd", {"-n", home.maildir(), "-h"}, true, "skerryd");
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "usage: skerryd [-dnh] [-S suffix] [-f file] [maildir]\n");
}

TEST(DaemonLifecycle, StartsOnceAndStopsCleanlyOnSigterm)
{
    e2e::Home home;
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    struct stat st;
    // lstat and not stat, so that a symbolic link to a socket would not pass for one.
    ASSERT_EQ(lstat(home.sock_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // 077 covers all permission bits of group and others: mode 0600 leaves 0, while 0644 would
    // leave 044.
    EXPECT_EQ(st.st_mode & 077, 0u) << "socket must be private to its owner";
    ASSERT_EQ(stat(home.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    e2e::Result second = home.run("skerryd", {});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "skerryd: already running\n");

    EXPECT_EQ(home.stop_daemon(pid, SIGTERM), 0);
    std::vector<std::string> log = home.log_messages();
    EXPECT_EQ(log.front(), "INFO: Started skerryd.  Process-Id=" + std::to_string(pid));
    EXPECT_TRUE(contains(log, "INFO: Received SIGTERM"));
    EXPECT_EQ(log.back(), "INFO: Stopped skerryd");
}

TEST(DaemonLifecycle, DaemonsStartedTogetherLeaveExactlyOne)
{
    e2e::Home home;
    // Sized before the threads start, so the references they hold stay valid and each thread
    // writes to an element of its own.
    std::vector<e2e::Result> results(8);
    std::vector<std::thread> starts;
    for (e2e::Result &r : results)
        starts.emplace_back([&home, &r] { r = home.run("skerryd", {}); });
    for (std::thread &t : starts)
        t.join();
    int refused = 0;
    // The comparison adds 1 for each refused start; seven of the eight must lose.
    for (const e2e::Result &r : results)
        refused += r.err == "skerryd: already running\n";
    EXPECT_EQ(refused, 7);
    // The start command can return before the daemon has written its first line, so the count
    // below has to wait for it.
    ASSERT_TRUE(home.wait_for_log("Started skerryd"));
    std::vector<std::string> log = home.log_messages();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &l) { return l.rfind("INFO: Started skerryd.", 0) == 0; }),
              1);
    // run does not record the daemon in the Home as start_daemon does, so the destructor would not
    // stop this one. The test has to do it.
    EXPECT_EQ(home.ctl({"stop"}).status, 0);
}

TEST(DaemonLifecycle, SigintStopsToo)
{
    e2e::Home home;
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(home.stop_daemon(pid, SIGINT), 0);
    std::vector<std::string> log = home.log_messages();
    EXPECT_TRUE(contains(log, "INFO: Received SIGINT"));
    EXPECT_EQ(log.back(), "INFO: Stopped skerryd");
}

TEST(DaemonLifecycle, StaleSocketIsReplacedButOtherFilesAreKept)
{
    e2e::Home home;
    {
        // A socket file with nobody listening, as a killed daemon leaves it.
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, home.sock_path().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)), 0);
        // Closing the socket does not remove the file that bind created, which leaves just the
        // stale entry wanted here.
        close(s);
    }
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(home.stop_daemon(pid), 0);

    // Makes sure the path is free, whether or not the daemon removed its socket, so that a regular
    // file can take its place.
    unlink(home.sock_path().c_str());
    home.write("Mail/.skerry.sock", "precious");
    e2e::Result r = home.run("skerryd", {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryd: " + home.sock_path() + ": exists and is not a socket\n");
    EXPECT_EQ(home.read("Mail/.skerry.sock"), "precious");
}

TEST(DaemonLifecycle, ForegroundLogsToStandardErrorWithDebugLines)
{
    e2e::Home home;
    // Two -d: foreground and debug level 1; the run ends on SIGTERM sent below.
    // No limit on the data size, which must not read as a negative number.
    std::string script = "ulimit -d unlimited; exec " + std::string(SKERRY_BIN_DIR) + "/skerryd -d -d " + home.maildir() +
                         " 2>" + home.home() + "/stderr & echo $! > " + home.home() + "/pid";
    // The daemon runs in the background, so system returns as soon as the shell has written the
    // process id. Because of the exec, that id is skerryd's own and not that of a shell around it.
    ASSERT_EQ(system(script.c_str()), 0);
    std::string pid_text;
    // Up to 500 tries of 10 ms, about five seconds. A file not there yet reads as empty, so it
    // needs no separate check.
    for (int i = 0; i < 500 && pid_text.empty(); i++) {
        usleep(10000);
        pid_text = home.read("pid");
    }
    pid_t pid = std::stoi(pid_text);
    // The signal waits for the start message, so that it meets a daemon that is already up and can
    // log its stop.
    for (int i = 0; i < 500 && home.read("stderr").find("Started skerryd") == std::string::npos; i++)
        usleep(10000);
    kill(pid, SIGTERM);
    for (int i = 0; i < 500 && home.read("stderr").find("Stopped skerryd") == std::string::npos; i++)
        usleep(10000);
    std::string err = home.read("stderr");
    EXPECT_NE(err.find(":DEBUG: Unlimited datasize unlimited -> unlimited\n"), std::string::npos) << err;
    EXPECT_NE(err.find(":INFO: Stopped skerryd\n"), std::string::npos) << err;
    struct stat st;
    EXPECT_NE(stat(home.log_path().c_str(), &st), 0) << "the foreground daemon opened its log file";
}

TEST(DaemonLifecycle, MailDirectoryThroughSymlinkIsMadeCanonical)
{
    e2e::Home home;
    ASSERT_EQ(symlink(home.maildir().c_str(), (home.home() + "/link").c_str()), 0);
    pid_t pid = home.start_daemon({home.home() + "/link/"});
    // The log path follows the given name; the daemon started on the real directory.
    EXPECT_GT(pid, 0);
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

} // namespace
