// The folder monitor end to end: the real daemon watches a temporary mail
// directory with a short settle delay. Timings are asserted loosely: the
// delay is a lower bound, upper bounds are generous.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds DELAY{200};
constexpr milliseconds PATIENCE{10000};

std::string message(const std::string &msgid, const std::string &body)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: monitored\n"
           "Date: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + msgid + ">\n\n" + body + "\n";
}

std::size_t count_lines(const e2e::Home &home, const std::string &text)
{
    std::vector<std::string> lines = home.log_messages();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

// Waits until the log holds the line `count` times.
bool wait_for_count(const e2e::Home &home, const std::string &text, std::size_t count,
                    milliseconds timeout = PATIENCE)
{
    auto deadline = clock_type::now() + timeout;
    while (count_lines(home, text) < count) {
        if (clock_type::now() > deadline)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

// A daemon with the short delay and debug lines, whose folders are indexed
// and watched.
class Monitor : public ::testing::Test {
  protected:
    void start(const std::vector<std::string> &folders, const std::string &delay = "monitor delay 200\n")
    {
        home.write("Mail/skerryd.conf", delay + "debug level 1\n");
        maildir = fs::canonical(home.maildir()).string();
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
        ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring " + maildir));
        for (const std::string &folder : folders)
            ASSERT_TRUE(wait_for_count(home, "DEBUG: Start monitoring +" + folder, 1)) << folder;
        // The registration follows the log line on the monitor's next pass.
        std::this_thread::sleep_for(milliseconds(100));
    }

    // Waits for the index alone to place the message in the file (or
    // nowhere, for an empty one).
    bool indexed(const std::string &msgid, const std::string &file)
    {
        std::string expected = file.empty() ? "" : file + "\n";
        auto deadline = clock_type::now() + PATIENCE;
        while (clock_type::now() < deadline) {
            if (home.ctl({"message-id", "<" + msgid + ">"}).out == expected)
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

    e2e::Home home;
    std::string maildir;
};

TEST_F(Monitor, NewMessageIsIndexedOnceAfterTheDelay)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    start({"inbox"});

    auto written = clock_type::now();
    home.write("Mail/inbox/2", message("two@x", "beta"));
    ASSERT_TRUE(wait_for_count(home, "INFO: Gathering +inbox by monitor", 1));
    auto gathered = clock_type::now();
    EXPECT_GE(gathered - written, DELAY);
    EXPECT_LT(gathered - written, milliseconds(5000));
    EXPECT_TRUE(indexed("two@x", "inbox/2"));
    EXPECT_TRUE(home.wait_for_log("INFO: Updated +inbox (Folders: 1 Remove: 0 Update: 1)"));

    // Nothing else changed: no second gather.
    std::this_thread::sleep_for(4 * DELAY);
    EXPECT_EQ(count_lines(home, "Gathering +inbox by monitor"), 1u);
    EXPECT_EQ(count_lines(home, "by monitor"), 1u);
    // The gather asked for the folder again, which is already watched.
    EXPECT_EQ(count_lines(home, "Start monitoring +inbox"), 1u);
}

TEST_F(Monitor, WritesWithinTheDelayPostponeTheGather)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    start({"inbox"});
    // A stalled test process may leave more than the delay between two
    // writes; such a round proves nothing and is tried again.
    for (int round = 0; round < 3; round++) {
        std::string folder = "box" + std::to_string(round);
        fs::create_directory(home.maildir() + "/" + folder);
        ASSERT_TRUE(wait_for_count(home, "DEBUG: Start monitoring +" + folder, 1));
        std::this_thread::sleep_for(milliseconds(100));
        std::size_t before = count_lines(home, "Gathering +" + folder + " by monitor");

        milliseconds longest_gap{0};
        auto last = clock_type::now();
        for (int i = 1; i <= 6; i++) {
            home.write("Mail/" + folder + "/" + std::to_string(i), message("w" + std::to_string(i) + "@" + folder, "w"));
            auto now = clock_type::now();
            longest_gap = std::max(longest_gap, std::chrono::duration_cast<milliseconds>(now - last));
            last = now;
            std::this_thread::sleep_for(milliseconds(100));
        }
        std::size_t during = count_lines(home, "Gathering +" + folder + " by monitor") - before;
        if (longest_gap >= milliseconds(180))
            continue;
        EXPECT_EQ(during, 0u) << "gathered while writes went on";
        ASSERT_TRUE(wait_for_count(home, "Gathering +" + folder + " by monitor", before + 1));
        EXPECT_TRUE(indexed("w6@" + folder, folder + "/6"));
        EXPECT_TRUE(indexed("w1@" + folder, folder + "/1"));
        std::this_thread::sleep_for(3 * DELAY);
        EXPECT_EQ(count_lines(home, "Gathering +" + folder + " by monitor"), before + 1);
        return;
    }
    GTEST_SKIP() << "the machine was too busy to write 100 ms apart";
}

TEST_F(Monitor, ChangesInAFolderAndItsSubFolderGiveOneGatherOfTheOuterFolder)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    home.write("Mail/inbox/sub/1", message("sub1@x", "beta"));
    start({"inbox", "inbox/sub"});

    home.write("Mail/inbox/sub/2", message("sub2@x", "gamma"));
    home.write("Mail/inbox/2", message("two@x", "delta"));
    ASSERT_TRUE(wait_for_count(home, "Gathering +inbox by monitor", 1));
    EXPECT_TRUE(indexed("sub2@x", "inbox/sub/2"));
    EXPECT_TRUE(indexed("two@x", "inbox/2"));
    std::this_thread::sleep_for(3 * DELAY);
    EXPECT_EQ(count_lines(home, "by monitor"), 1u);
    EXPECT_EQ(count_lines(home, "Gathering +inbox/sub by monitor"), 0u);
}

TEST_F(Monitor, NewTopLevelFolderIsWatchedAndGatheredUnlessThePatternsRejectIt)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    start({"inbox"});

    home.write("Mail/trash/1", message("trash@x", "gone"));
    home.write("Mail/newbox/1", message("new@x", "fresh"));
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +newbox"));
    ASSERT_TRUE(home.wait_for_log("INFO: Gathering +newbox by monitor"));
    EXPECT_TRUE(indexed("new@x", "newbox/1"));

    // Now watched: a later message is found without any command.
    home.write("Mail/newbox/2", message("new2@x", "later"));
    EXPECT_TRUE(indexed("new2@x", "newbox/2"));
    EXPECT_EQ(count_lines(home, "+trash"), 0u);
    EXPECT_EQ(home.ctl({"message-id", "<trash@x>"}).out, "");
}

TEST_F(Monitor, RemovedOrRenamedFolderIsGatheredAndDroppedAndWatchedAgainWhenMadeAgain)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    home.write("Mail/inbox/sub/1", message("sub1@x", "beta"));
    home.write("Mail/other/1", message("other@x", "gamma"));
    home.write("Mail/third/1", message("third@x", "eta"));
    start({"inbox", "inbox/sub", "other", "third"});

    // Scans within one second share their stamp; a removal shows from the next second on.
    std::this_thread::sleep_for(milliseconds(1000));
    fs::remove_all(home.maildir() + "/other");
    fs::rename(home.maildir() + "/third", home.maildir() + "/moved");
    for (const std::string folder : {"other", "third"}) {
        ASSERT_TRUE(home.wait_for_log("INFO: Gathering +" + folder + " by monitor")) << folder;
        ASSERT_TRUE(home.wait_for_log("DEBUG: Stop monitoring " + maildir + "/" + folder)) << folder;
    }
    EXPECT_TRUE(indexed("other@x", ""));
    // The renamed folder is a new top-level folder.
    EXPECT_TRUE(indexed("third@x", "moved/1"));
    // Made again, it is found as a new top-level folder.
    home.write("Mail/other/2", message("other2@x", "delta"));
    EXPECT_TRUE(wait_for_count(home, "DEBUG: Start monitoring +other", 2));
    EXPECT_TRUE(indexed("other2@x", "other/2"));

    // A removed sub-folder goes with the gather of its folder...
    std::this_thread::sleep_for(milliseconds(1000));
    fs::remove_all(home.maildir() + "/inbox/sub");
    ASSERT_TRUE(home.wait_for_log("DEBUG: Stop monitoring " + maildir + "/inbox/sub"));
    EXPECT_TRUE(indexed("sub1@x", ""));
    // ... and is watched again once a gather finds it made again.
    home.write("Mail/inbox/sub/2", message("sub2@x", "epsilon"));
    ASSERT_TRUE(wait_for_count(home, "DEBUG: Start monitoring +inbox/sub", 2));
    std::this_thread::sleep_for(milliseconds(100));
    home.write("Mail/inbox/sub/3", message("sub3@x", "zeta"));
    EXPECT_TRUE(indexed("sub3@x", "inbox/sub/3"));
    EXPECT_EQ(count_lines(home, "Gathering +inbox/sub by monitor"), 1u);
}

TEST_F(Monitor, NegativeDelayMeansNoDelay)
{
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    start({"inbox"}, "monitor delay -500\n");
    home.write("Mail/inbox/2", message("two@x", "beta"));
    EXPECT_TRUE(indexed("two@x", "inbox/2"));
    EXPECT_TRUE(home.wait_for_log("INFO: Gathering +inbox by monitor"));
    EXPECT_EQ(count_lines(home, "kevent"), 0u);
}

// The daemon's own threads. The index's shard writers come and go with their
// work: they are left out by name, and the fewest of a few looks also skip
// one that is just being started.
int thread_count(pid_t pid)
{
    int fewest = -1;
    for (int look = 0; look < 5; look++) {
        std::error_code ec;
        auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
        if (ec)
            return -1;
        int n = 0;
        for (const auto &task : it) {
            std::string name;
            std::getline(std::ifstream(task.path() / "comm"), name);
            n += name != "est-shard";
        }
        fewest = fewest < 0 ? n : std::min(fewest, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return fewest;
}

using e2e::daemon_pid;

TEST(MonitorLifecycle, DisabledMonitorStartsNoThreadAndWatchesNothing)
{
    int threads[2];
    for (int disabled = 0; disabled < 2; disabled++) {
        e2e::Home home;
        home.write("Mail/skerryd.conf", std::string(disabled ? "monitor disable\n" : "monitor delay 200\n") +
                                            "debug level 1\n");
        home.write("Mail/inbox/1", message("one@x", "alpha"));
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
        threads[disabled] = thread_count(daemon_pid(home));
        if (disabled) {
            home.write("Mail/inbox/2", message("two@x", "beta"));
            std::this_thread::sleep_for(4 * DELAY);
            EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "");
            EXPECT_EQ(count_lines(home, "monitor"), 0u);
        }
        EXPECT_EQ(home.ctl({"stop"}).status, 0);
    }
    EXPECT_GT(threads[0], 0);
    EXPECT_EQ(threads[1], threads[0] - 1);
}

TEST(MonitorLifecycle, StopEndsTheMonitorPromptly)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor delay 200\ndebug level 1\n");
    home.write("Mail/inbox/1", message("one@x", "alpha"));
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // One stop while the monitor waits without a timeout, one while a change is pending.
    for (int pending = 0; pending < 2; pending++) {
        if (pending) {
            pid = home.start_daemon();
            ASSERT_GT(pid, 0);
            // The cache load asks for the folders that hold indexed messages.
            ASSERT_TRUE(wait_for_count(home, "DEBUG: Start monitoring +inbox", 2));
            home.write("Mail/inbox/2", message("two@x", "beta"));
        }
        std::this_thread::sleep_for(milliseconds(100));
        auto asked = clock_type::now();
        EXPECT_EQ(home.stop_daemon(pid, SIGTERM), 0);
        EXPECT_LT(clock_type::now() - asked, milliseconds(3000));
    }
}

bool write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd == -1)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Lowers the inotify watch limit for this test process and every daemon it
// starts, and only for them, by moving into a user namespace of its own.
class WatchLimit {
  public:
    explicit WatchLimit(int limit)
    {
        std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
        set = unshare(CLONE_NEWUSER) == 0 && write_file("/proc/self/setgroups", "deny") &&
              write_file("/proc/self/uid_map", "0 " + uid + " 1") &&
              write_file("/proc/self/gid_map", "0 " + gid + " 1") && read_limit() &&
              write_file(LIMIT, std::to_string(limit));
    }
    ~WatchLimit()
    {
        if (set)
            write_file(LIMIT, original);
    }
    WatchLimit(const WatchLimit &) = delete;
    WatchLimit &operator=(const WatchLimit &) = delete;

    bool set = false;

  private:
    static constexpr const char *LIMIT = "/proc/sys/user/max_inotify_watches";
    bool read_limit() { return static_cast<bool>(std::ifstream(LIMIT) >> original); }
    std::string original;
};

// User and system time of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; i++)
        fields >> field;
    long utime = 0, stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

TEST(MonitorLifecycle, WatchLimitIsReportedOnceAndTheDaemonGoesOn)
{
    WatchLimit limit(4);
    if (!limit.set)
        GTEST_SKIP() << "no user namespace to lower the inotify watch limit in";
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor delay 200\ndebug level 1\n");
    const int folders = 8;
    for (int i = 0; i < folders; i++)
        home.write("Mail/f" + std::to_string(i) + "/1", message("m" + std::to_string(i) + "@x", "alpha"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    const std::string report = "ERR: Cannot monitor ";
    ASSERT_TRUE(home.wait_for_log(report));
    ASSERT_TRUE(home.wait_for_log("/proc/sys/fs/inotify/max_user_watches"));
    ASSERT_TRUE(home.wait_for_log("DEBUG: Stop monitoring "));

    // The refused folders are asked for again by every gather; the limit
    // is not reported again, nor does the monitor spin on them.
    for (int i = 0; i < folders; i++)
        home.write("Mail/f" + std::to_string(i) + "/2", message("n" + std::to_string(i) + "@x", "beta"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    pid_t pid = daemon_pid(home);
    long before = cpu_ticks(pid);
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_LT(cpu_ticks(pid) - before, sysconf(_SC_CLK_TCK) / 2);
    EXPECT_EQ(count_lines(home, report), 1u);
    for (int i = 0; i < folders; i++)
        EXPECT_EQ(home.ctl({"message-id", "<n" + std::to_string(i) + "@x>"}).out, "f" + std::to_string(i) + "/2\n");
    EXPECT_EQ(home.ctl({"stop"}).status, 0);
}

} // namespace
