#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "skerryd/log.h"
#include "skerryd/skerryd.h"

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The log writes process-wide state, so the cases share one file.
class Log : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/skerry-log-XXXXXX";
        dir_ = mkdtemp(tmpl);
        skerryd_log_init();
    }
    static void TearDownTestSuite()
    {
        skerryd_log_fini();
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void SetUp() override
    {
        path_ = dir_ + "/skerryd.log";
        unlink(path_.c_str());
        skerryd_log_rotation(path_.c_str(), 0, 0);
        skerryd_log_reopen(path_.c_str(), 0, 0);
        debug_level = 0;
    }

    // The message part of every line, after the timestamp and level prefix.
    std::vector<std::string> messages()
    {
        std::vector<std::string> out;
        std::istringstream in(slurp(path_));
        for (std::string line; std::getline(in, line);) {
            EXPECT_GE(line.size(), 20u) << line;
            out.push_back(line.substr(20));
        }
        return out;
    }

    static std::string dir_;
    std::string path_;
};
std::string Log::dir_;

TEST_F(Log, LineFormatCarriesDateTimeAndLevel)
{
    skerryd_log(LOG_INFO, "Started skerryd.  Process-Id=%d", 4242);
    std::string line = slurp(path_);
    // 2024-03-05 14:07:09:INFO: ...
    ASSERT_EQ(line.size(), 20 + std::string("INFO: Started skerryd.  Process-Id=4242\n").size());
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[19], ':');
    EXPECT_EQ(line.substr(20), "INFO: Started skerryd.  Process-Id=4242\n");
}

TEST_F(Log, PercentDirectives)
{
    errno = ENOENT;
    skerryd_log(LOG_ERR, "open(%s): %m", "/x");
    EXPECT_EQ(errno, ENOENT);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    skerryd_log(LOG_WARNING, "trailing %");
#pragma GCC diagnostic pop
    skerryd_log(LOG_NOTICE, "100%% sure");
    skerryd_log(LOG_CRIT + 8, "level modulo eight");
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0], std::string("ERR: open(/x): ") + strerror(ENOENT));
    EXPECT_EQ(m[1], "WARNING: trailing ");
    EXPECT_EQ(m[2], "NOTICE: 100% sure");
    EXPECT_EQ(m[3], "CRIT: level modulo eight");
}

TEST_F(Log, DebugLinesNeedADebugLevel)
{
    skerryd_log(LOG_DEBUG, "hidden");
    debug_level = 1;
    skerryd_log(LOG_DEBUG, "shown");
    EXPECT_EQ(messages(), std::vector<std::string>{"DEBUG: shown"});
}

TEST_F(Log, LongFormatIsCutButArgumentsAreWrittenInFull)
{
    std::string format(2000, 'f');
    std::string arg(1500, 'a');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    skerryd_log(LOG_INFO, (format + "%s").c_str(), arg.c_str());
#pragma GCC diagnostic pop
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 1u);
    // The cut leaves 1020 format bytes; the directive behind them is lost.
    EXPECT_EQ(m[0], "INFO: " + std::string(1021, 'f'));

    unlink(path_.c_str());
    skerryd_log_reopen(path_.c_str(), 0, 0);
    skerryd_log(LOG_INFO, "%s", arg.c_str());
    EXPECT_EQ(messages(), std::vector<std::string>{"INFO: " + arg});
}

TEST_F(Log, TurnOverKeepsCountFiles)
{
    auto write_file = [](const std::string &p, const std::string &s) { std::ofstream(p) << s; };
    write_file(path_ + ".0", "zero");
    write_file(path_ + ".1", "one");
    write_file(path_, std::string(100, 'x'));

    skerryd_log_reopen(path_.c_str(), 101, 3); // below the size: only reopened
    EXPECT_EQ(slurp(path_ + ".0"), "zero");

    skerryd_log_reopen(path_.c_str(), 100, 3);
    EXPECT_EQ(slurp(path_ + ".1"), "zero");
    EXPECT_EQ(slurp(path_ + ".0"), std::string(100, 'x'));
    EXPECT_EQ(messages(), std::vector<std::string>{"INFO: logfile turned over"});
    EXPECT_NE(access((path_ + ".2").c_str(), F_OK), 0);
}

TEST_F(Log, ControlCharactersCannotStartALineOfTheirOwn)
{
    // A folder name is outside input: its newline must not forge a line.
    skerryd_log(LOG_INFO, "Updated %s (Folders: 1)", "in\nINFO: Stopped skerryd\r\t\x1b[2J\x7f");
    // Past the stack buffer the message takes the other road.
    std::string long_name = std::string(3000, 'n') + "\n";
    skerryd_log(LOG_INFO, "Gathering %s", long_name.c_str());
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], "INFO: Updated in\\nINFO: Stopped skerryd\\r\\t\\x1b[2J\\x7f (Folders: 1)");
    EXPECT_EQ(m[1], "INFO: Gathering " + std::string(3000, 'n') + "\\n");
}

TEST_F(Log, SizeLimitTurnsTheFileOverBetweenHourlyChecks)
{
    for (const char *old : {".0", ".1"})
        unlink((path_ + old).c_str());
    // Lines of 50 bytes, each unlike the one before it.
    std::string line(47, 'l');
    skerryd_log_rotation(path_.c_str(), 300, 2);
    for (int i = 0; i < 12; i++)
        skerryd_log(LOG_INFO, "%s %2d", line.c_str(), i);
    struct stat st;
    ASSERT_EQ(stat((path_ + ".0").c_str(), &st), 0);
    EXPECT_GE(st.st_size, 300);
    EXPECT_LT(st.st_size, 300 + 80);
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 300);
    EXPECT_EQ(messages().front(), "INFO: logfile turned over");
    EXPECT_NE(access((path_ + ".1").c_str(), F_OK), 0) << "count 2 keeps the log and one older file";

    // Without generations to keep, turning over would only repeat itself.
    unlink((path_ + ".0").c_str());
    skerryd_log_rotation(path_.c_str(), 300, 0);
    for (int i = 0; i < 12; i++)
        skerryd_log(LOG_INFO, "%s %2d", line.c_str(), i);
    EXPECT_NE(access((path_ + ".0").c_str(), F_OK), 0);
    std::vector<std::string> m = messages();
    EXPECT_EQ(std::count(m.begin(), m.end(), "INFO: logfile turned over"), 1);
}

// Out of descriptors a turn-over still gets its new file (the old one's
// descriptor is reused); a reopen that cannot open the file at all keeps
// the lines in the file still open instead of losing them.
TEST_F(Log, ReopenWithoutANewFileLosesNoLine)
{
    for (const char *old : {".0", ".1", ".2", ".3"})
        unlink((path_ + old).c_str());
    // Lines of 50 bytes, each unlike the one before it.
    std::string line(47, 'l');
    auto lines_in = [&line](const std::string &path) {
        std::istringstream in(slurp(path));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            n += l.find("INFO: " + line + " ") != std::string::npos;
        return n;
    };
    skerryd_log_rotation(path_.c_str(), 300, 4);
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Every descriptor below the limit taken, the log's own among them.
    std::vector<int> fillers;
    int highest = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    for (int fd = -1; fd < highest;) {
        if ((fd = open("/dev/null", O_RDONLY)) == -1)
            break;
        fillers.push_back(fd);
    }
    rlimit none = old;
    none.rlim_cur = static_cast<rlim_t>(fcntl(0, F_DUPFD, 0));
    close(static_cast<int>(none.rlim_cur));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // One turn-over, after the fourth line.
    for (int i = 0; i < 6; i++)
        skerryd_log(LOG_INFO, "%s %2d", line.c_str(), i);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    for (int fd : fillers)
        close(fd);
    EXPECT_EQ(lines_in(path_), 2) << "turned over without a spare descriptor";
    EXPECT_EQ(lines_in(path_ + ".0"), 4);

    // The file moved away and a directory in its place: the hourly reopen
    // fails, and the lines go on into the moved file.
    skerryd_log_rotation(path_.c_str(), 0, 0);
    std::string moved = path_ + ".moved";
    ASSERT_EQ(rename(path_.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    skerryd_log_reopen(path_.c_str(), 0, 0);
    skerryd_log(LOG_INFO, "%s %2d", line.c_str(), 6);
    std::string kept = slurp(moved);
    rmdir(path_.c_str());
    unlink(moved.c_str());
    EXPECT_NE(kept.find("ERR: open(" + path_ + "): Is a directory\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("INFO: " + line + "  6\n", kept.find("Is a directory")), std::string::npos) << kept;
    skerryd_log_reopen(path_.c_str(), 0, 0);
}

// A storm of one line is written as the line and a count, so that it
// cannot turn the log over and take the lines before it with it.
TEST_F(Log, RepeatedLinesAreCountedNotWritten)
{
    unlink((path_ + ".0").c_str());
    // The storm alone would fill the file a hundred times over.
    skerryd_log_rotation(path_.c_str(), 4096, 2);
    skerryd_log(LOG_INFO, "before the storm");
    for (int i = 0; i < 5000; i++) {
        errno = EBADF;
        skerryd_log(LOG_WARNING, "task_worker_add_task: write(): %m");
    }
    // The same text at another level is another line.
    skerryd_log(LOG_ERR, "task_worker_add_task: write(): %s", strerror(EBADF));
    skerryd_log(LOG_ERR, "task_worker_add_task: write(): %s", strerror(EBADF));
    // What the daemon did is told each time, however alike.
    skerryd_log(LOG_INFO, "after");
    skerryd_log(LOG_INFO, "after");
    std::string storm = std::string("task_worker_add_task: write(): ") + strerror(EBADF);
    EXPECT_EQ(messages(), (std::vector<std::string>{"INFO: before the storm", "WARNING: " + storm,
                                                    "WARNING: last line repeated 4999 times", "ERR: " + storm,
                                                    "ERR: last line repeated 1 times", "INFO: after",
                                                    "INFO: after"}));
    EXPECT_NE(access((path_ + ".0").c_str(), F_OK), 0) << "the storm turned the log over";

    // A flush writes the count held back, once; the stop flushes too.
    skerryd_log(LOG_ERR, "again");
    skerryd_log(LOG_ERR, "again");
    skerryd_log_flush();
    skerryd_log_flush();
    std::vector<std::string> m = messages();
    ASSERT_EQ(m.size(), 9u);
    EXPECT_EQ(m.back(), "ERR: last line repeated 1 times");
    // After a count the line is new again.
    skerryd_log(LOG_ERR, "again");
    EXPECT_EQ(messages().back(), "ERR: again");
}

} // namespace
