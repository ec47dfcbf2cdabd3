/*
 * Runs the real skerryd with -n on configuration files written into a test home and compares its
 * exit status and the whole of its stderr with the expected text. Checks that might never return
 * go through check_with_time_limit, the others through the harness's run. The last test starts a
 * daemon instead and looks at where its socket appears.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

bool exists(const std::string &path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(ConfCheck, GoodFileIsOk)
{
    e2e::Home home;
    // The macro $f is defined in the main file ahead of its include line, so this passes only if
    // macros carry over into included files. The last statement has no newline after it, which
    // must be accepted as well.
    home.write("conf/extra.conf", "folders $f \"!trash\"\nmonitor disable delay 300");
    home.write("conf/skerryd.conf", "# every statement\n"
                                    "f = inbox\n"
                                    "include \"" + home.home() + "/conf/extra.conf\"\n"
                                    "maildir Mail\n"
                                    "socket ctl.sock\n"
                                    "tasks 4\ntrim-size 65536\n"
                                    "suffixes \".mew\" \"\"\n"
                                    "log path skerryd.log rotate size 100000 count 3\n"
                                    "database path casket\n"
                                    "debug level 0\n"
                                    "guess-parid\n");
    e2e::Result r = home.run("skerryd", {"-n", "-f", home.home() + "/conf/skerryd.conf"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "configration OK\n");
}

TEST(ConfCheck, BadFileGetsEveryReportAndStatus1)
{
    e2e::Home home;
    std::string conf = home.home() + "/bad.conf";
    std::string missing = home.home() + "/missing.conf";
    home.write("bad.conf", "tasks 1\n"
                           "folders inbox 2019\n"
                           "tasks 9223372036854775808\n"
                           "this line is skipped\n"
                           "include \"" + missing + "\"\n"
                           "folders $nodir");
    e2e::Result r = home.run("skerryd", {"-n", "-f", conf});
    EXPECT_EQ(r.status, 1);
    // Reports come in file order. A bad token gives two lines, its own reason and then the syntax
    // error; a failed include gives the file's error without a line number and then the line that
    // included it.
    EXPECT_EQ(r.err, "skerryd: " + conf + ":2: syntax error\n"
                     "skerryd: " + conf + ":3: \"9223372036854775808\" invalid number: too large\n"
                     "skerryd: " + conf + ":3: syntax error\n"
                     "skerryd: " + missing + ": No such file or directory\n"
                     "skerryd: " + conf + ":5: failed to include file " + missing + "\n"
                     "skerryd: " + conf + ":6: macro 'nodir' not defined\n"
                     "skerryd: " + conf + ":6: syntax error\n");
}

// Runs skerryd -n on the file with a time limit, since a check that never
// returns is the fault looked for. The status is 124 when time ran out.
e2e::Result check_with_time_limit(const e2e::Home &home, const std::string &conf)
{
    // std::system hands back only a status, so stderr is collected in a file under the home. The
    // paths enter the shell command unquoted and must therefore hold no blanks or shell
    // characters.
    std::string err = home.home() + "/check.err";
    std::string command = "HOME=" + home.home() + " timeout 20 " + SKERRY_BIN_DIR + "/skerryd -n -f " +
                          conf + " " + home.maildir() + " 2>" + err;
    int status = std::system(command.c_str());
    e2e::Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = home.read("check.err");
    return r;
}

TEST(ConfCheck, IncludesMustBeRegularFiles)
{
    e2e::Home home;
    std::string fifo = home.home() + "/fifo";
    // Nothing opens the fifo for writing, so a plain blocking open for reading would hang until
    // the time limit. The two devices do open, but give data without end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &target : {std::string("/dev/zero"), std::string("/dev/urandom"), fifo}) {
        SCOPED_TRACE(target);
        home.write("skerryd.conf", "tasks 2\ninclude \"" + target + "\"\n");
        e2e::Result r = check_with_time_limit(home, home.home() + "/skerryd.conf");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "skerryd: " + target + ": not a regular file\n"
                         "skerryd: " + home.home() + "/skerryd.conf:2: failed to include file " + target + "\n");
    }
    // The rule holds for the file named by -f as well; no line includes it, so there is one report
    // instead of two.
    e2e::Result r = check_with_time_limit(home, fifo);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryd: " + fifo + ": not a regular file\n");
}

TEST(ConfCheck, TasksBeyondTheLimitNameTheSetting)
{
    e2e::Home home;
    // The value still fits a signed 32-bit integer (at most 2147483647), so it is the setting's
    // own limit that refuses it, not the reading of the number.
    home.write("skerryd.conf", "tasks 2000000000\n");
    e2e::Result r = check_with_time_limit(home, home.home() + "/skerryd.conf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "skerryd: " + home.home() + "/skerryd.conf:1: tasks 2000000000 is too many (at most 65536)\n");
}

TEST(ConfCheck, DaemonUsesTheConfiguredSocket)
{
    e2e::Home home;
    // The relative socket name is taken from the mail directory, and the socket must not appear at
    // the harness's usual path as well.
    home.write("Mail/skerryd.conf", "socket ctl.sock\nmonitor disable\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(exists(home.maildir() + "/ctl.sock"));
    EXPECT_FALSE(exists(home.sock_path()));
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

} // namespace
