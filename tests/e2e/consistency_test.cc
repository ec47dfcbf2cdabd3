// The index stays in step with the files under real use: a broken database,
// held work, renamed and rewritten messages, odd folder names, files that
// change while they are parsed. Every request that must be answered is
// given a few seconds; a daemon that does not answer is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "est/database.h"
#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

std::string message(const std::string &msgid, const std::string &subject, const std::string &body)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: " + subject + "\n"
           "Date: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + msgid + ">\n\n" + body + "\n";
}

std::size_t count_lines(const e2e::Home &home, const std::string &prefix)
{
    std::vector<std::string> log = home.log_messages();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
}

using e2e::ctl_within;
using e2e::daemon_pid;

void send_update(e2e::Connection &c, const std::string &folder = "")
{
    ctl_update_request req{};
    req.code = CTL_UPDATE;
    std::strncpy(req.folder, folder.c_str(), sizeof(req.folder) - 1);
    ASSERT_TRUE(c.send(&req, sizeof(req)));
}

void set_mtime(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

// The daemon still answers a search and a stop, and has not died meanwhile.
void expect_answers(e2e::Home &home, pid_t pid)
{
    std::optional<e2e::Result> search = ctl_within(home, {"csearch", "-vu", "alpha"});
    EXPECT_TRUE(search.has_value()) << "csearch hung";
    EXPECT_EQ(kill(pid, 0), 0) << "the daemon died";
    std::optional<e2e::Result> stop = ctl_within(home, {"stop"});
    ASSERT_TRUE(stop.has_value()) << "stop hung";
    EXPECT_EQ(stop->status, 0);
}

// A daemon whose database cannot be opened, so that its workers are
// suspended before the cache load; -1 when it did not get there.
pid_t start_on_broken_database(e2e::Home &home, int messages)
{
    home.write("Mail/skerryd.conf", "monitor disable\n");
    for (int i = 1; i <= messages; i++)
        home.write("Mail/inbox/" + std::to_string(i), message(std::to_string(i) + "@x", "s", "alpha"));
    home.write("Mail/casket", "not a database");
    pid_t pid = home.start_daemon();
    return pid > 0 && home.wait_for_log("WARNING: Database may be broken.") ? pid : -1;
}

// An update of all folders whose scan then waits, held, for a resume.
std::unique_ptr<e2e::Connection> held_update(e2e::Home &home)
{
    auto update = std::make_unique<e2e::Connection>(home.sock_path());
    EXPECT_TRUE(update->connected());
    send_update(*update);
    usleep(300000);
    return update;
}

TEST(Consistency, ResumeAndUpdateTogetherOnABrokenDatabase)
{
    e2e::Home home;
    pid_t pid = start_on_broken_database(home, 20);
    ASSERT_GT(pid, 0);
    // After the resume the scan's lookup fails to open the database, which
    // ends the job the scan is still counting for.
    auto update = held_update(home);
    ASSERT_TRUE(ctl_within(home, {"resume"}).has_value()) << "resume hung";
    EXPECT_TRUE(home.wait_for_log("INFO: Updating all failed (Folders: 0 Remove: 0 Update: 0): Database broken"));
    expect_answers(home, pid);
}

TEST(Consistency, HeldScanHoldsBackNeitherResumeNorSearchNorStop)
{
    e2e::Home home;
    pid_t pid = start_on_broken_database(home, 1);
    ASSERT_GT(pid, 0);
    auto update = held_update(home);
    unlink((home.maildir() + "/casket").c_str());
    std::optional<e2e::Result> resume = ctl_within(home, {"resume"});
    ASSERT_TRUE(resume.has_value()) << "resume hung";
    EXPECT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 1 Remove: 0 Update: 1)"));
    std::optional<e2e::Result> found = ctl_within(home, {"message-id", "<1@x>"});
    ASSERT_TRUE(found.has_value()) << "message-id hung";
    EXPECT_EQ(found->out, "inbox/1\n");
    expect_answers(home, pid);
}

TEST(Consistency, MessagesRenamedOntoEachOtherAreIndexedAgain)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    // Same size, same modification time: only the inode and its change time
    // tell the two apart once they have swapped names.
    const std::string dir = home.maildir() + "/inbox/";
    home.write("Mail/inbox/1", message("a@x", "first", "alpha"));
    home.write("Mail/inbox/2", message("b@x", "other", "omega"));
    set_mtime(dir + "1", 1700000000);
    set_mtime(dir + "2", 1700000000);
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_EQ(home.ctl({"message-id", "<a@x>"}).out, "inbox/1\n");

    ASSERT_EQ(rename((dir + "1").c_str(), (dir + "tmp").c_str()), 0);
    ASSERT_EQ(rename((dir + "2").c_str(), (dir + "1").c_str()), 0);
    ASSERT_EQ(rename((dir + "tmp").c_str(), (dir + "2").c_str()), 0);
    EXPECT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<a@x>"}).out, "inbox/2\n");
    EXPECT_EQ(home.ctl({"message-id", "<b@x>"}).out, "inbox/1\n");

    // A restart learns the files' identity from the index: nothing is stale
    // and nothing is indexed again.
    ASSERT_EQ(home.ctl({"stop"}).status, 0);
    EXPECT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated all (Folders: 1 Remove: 0 Update: 0)"));
    EXPECT_EQ(home.ctl({"message-id", "<a@x>"}).out, "inbox/2\n");
}

TEST(Consistency, ChangeWhileAGuessIsPendingIsIndexed)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message("r@x", "Re: a question of taste", "version one"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_EQ(home.ctl({"stop"}).status, 0);

    // With guessing on, the start queues a guess that cannot open the
    // database for writing while another writer holds it.
    home.write("Mail/skerryd.conf", "monitor disable\nguess-parid\n");
    int ecode = 0;
    auto writer = est::Database::open(home.maildir() + "/casket", est::DBWRITER, &ecode);
    ASSERT_NE(writer, nullptr) << est::err_msg(ecode);
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home.wait_for_log("WARNING: Database may be broken."));

    home.write("Mail/inbox/1", message("r@x", "Re: a question of taste", "version two, longer"));
    EXPECT_EQ(e2e::update_without_waiting(home), "database tasks are suspended...failed\n");
    ASSERT_TRUE(writer->close(&ecode));
    writer.reset();
    ASSERT_TRUE(ctl_within(home, {"resume"}).has_value());

    EXPECT_NE(home.ctl_until_output({"csearch", "-vu", "longer"}).out.find("/inbox/1\n"), std::string::npos);
    EXPECT_EQ(home.ctl({"csearch", "-vu", "one"}).out, "");
    expect_answers(home, pid);
}

TEST(Consistency, EmptiedMessageLosesItsDocument)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    home.write("Mail/inbox/1", "");
    EXPECT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "");
    EXPECT_EQ(home.ctl({"csearch", "-vu", "alpha"}).out, "");
    EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "inbox/2\n");
}

TEST(Consistency, FolderPatternsAreMatchedInTheirOneForm)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    unlink((home.maildir() + "/inbox/2").c_str());
    // A scan in the same second as the last one shares its stamp and would
    // not see the removal.
    sleep(1);

    // What shell completion gives: the removal is found.
    EXPECT_EQ(home.ctl({"update", "inbox/"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated inbox (Folders: 1 Remove: 1 Update: 0)"));
    EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "");
    for (const char *pattern : {"./inbox", "inbox//", "./inbox/."}) {
        EXPECT_EQ(home.ctl({"update", pattern}).out, "new messages...done\n") << pattern;
        EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "inbox/1\n") << pattern;
    }
    std::vector<std::string> log = home.log_messages();
    EXPECT_EQ(std::count(log.begin(), log.end(), "INFO: Updated inbox (Folders: 1 Remove: 0 Update: 0)"), 3);
}

TEST(Consistency, UpdateEndsWithTheNewMessagesLine)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    // One folder loses a message while another gains one: the removal and
    // the store end close together, and both send a progress reply.
    for (int i = 1; i <= 20; i++)
        home.write("Mail/a/" + std::to_string(i), message("a" + std::to_string(i) + "@x", "s", "alpha"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    for (int round = 1; round <= 20; round++) {
        unlink((home.maildir() + "/a/" + std::to_string(round)).c_str());
        home.write("Mail/b/" + std::to_string(round), message("b" + std::to_string(round) + "@x", "s", "beta"));
        std::string out = home.ctl({"update"}).out;
        EXPECT_TRUE(out == "new messages...done\n" || out == "old messages...done\nnew messages...done\n") << out;
    }
}

TEST(Consistency, NewFolderIsIndexedWithoutAnUpdate)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor delay 200\ndebug level 1\n");
    home.write("Mail/lists/dev/1", message("old@x", "old", "alpha"));
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +lists/dev"));
    // A registration follows its log line on the monitor's next pass.
    usleep(300000);

    home.write("Mail/newtop/1", message("top@x", "top", "alpha"));
    home.write("Mail/lists/new/1", message("nested@x", "nested", "alpha"));
    for (const char *msgid : {"<top@x>", "<nested@x>"})
        EXPECT_NE(home.ctl_until_output({"message-id", msgid}).out, "") << msgid;
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

TEST(Consistency, FileSwappedForAFifoBeforeItsParse)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home.wait_for_log("INFO: Database cache updated"));
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));

    // Suspended, the scan still runs and its parse waits for the resume.
    ASSERT_EQ(home.ctl({"suspend"}).status, 0);
    EXPECT_EQ(e2e::update_without_waiting(home), "database tasks are suspended...failed\n");
    const std::string path = home.maildir() + "/inbox/2";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(ctl_within(home, {"resume"}).has_value());
    EXPECT_TRUE(home.wait_for_log(path + ": not a regular file"));
    expect_answers(home, pid);
}

TEST(Consistency, MessageCutShortWhileParsedGivesNoSignal)
{
    e2e::Home home;
    // The text is trimmed as it once was by default: indexing the whole of
    // each round's message would keep the database busy long after the
    // rounds, which is not what this test is about.
    home.write("Mail/skerryd.conf", "monitor disable\ntrim-size 131072\n");
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    // Large enough that reading and converting it takes a while, so that
    // some round cuts it while the parse has it.
    std::string body;
    for (int i = 0; i < 700000; i++)
        body += "line " + std::to_string(i) + " of a long message body with words\n";
    const std::string path = home.maildir() + "/inbox/1";
    for (int round = 0; round < 8; round++) {
        home.write("Mail/inbox/1", "Subject: big\nMessage-ID: <big@x>\n\n" + body);
        auto update = std::async(std::launch::async,
                                 [&home] { return home.run("skerryctl", {"-m", home.maildir(), "update"}); });
        usleep(10000 * round);
        ASSERT_EQ(truncate(path.c_str(), 100), 0);
        ASSERT_EQ(update.wait_for(60s), std::future_status::ready);
        update.get();
        ASSERT_EQ(kill(pid, 0), 0) << "the daemon died in round " << round;
    }
    expect_answers(home, pid);
}

TEST(Consistency, OneParseSlotCommitsOncePerBurst)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\ntasks 1\n");
    for (int i = 1; i <= 30; i++)
        home.write("Mail/inbox/" + std::to_string(i), message(std::to_string(i) + "@x", "s", "alpha"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    ASSERT_TRUE(home.wait_for_log("INFO: Closed DB"));
    usleep(200000);
    EXPECT_LE(count_lines(home, "INFO: Closed DB"), 2u);
    EXPECT_EQ(home.ctl({"csearch", "-vu", "-max", "100", "alpha"}).out.empty(), false);
}

// A small file system for the database; unmounted when it goes away.
class SmallDisk {
  public:
    SmallDisk(const std::string &dir, const char *size) : dir_(dir)
    {
        mkdir(dir.c_str(), 0700);
        mounted_ = system(("mount -t tmpfs -o size=" + std::string(size) + " tmpfs " + dir + " 2>/dev/null").c_str()) == 0;
    }
    ~SmallDisk()
    {
        // Lazily: a daemon of a failed test may still hold the database open.
        if (mounted_) {
            EXPECT_EQ(system(("umount -l " + dir_).c_str()), 0);
        }
    }
    bool mounted() const { return mounted_; }
    void grow(const char *size) { ASSERT_EQ(system(("mount -o remount,size=" + std::string(size) + " " + dir_).c_str()), 0); }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// Messages first to first+count-1 in inbox, each with words of its own so
// that the index grows with every one.
void write_wordy_messages(e2e::Home &home, int first, int count, int words_each)
{
    for (int i = first; i < first + count; i++) {
        std::string words;
        for (int w = 0; w < words_each; w++)
            words += "w" + std::to_string((i * 2000LL + w) * 7919 % 1000003) + " ";
        home.write("Mail/inbox/" + std::to_string(i), message(std::to_string(i) + "@x", "s", "alpha " + words));
    }
}

long lines_of(const std::optional<e2e::Result> &r) { return r ? std::count(r->out.begin(), r->out.end(), '\n') : -1; }

// After a full disk has been grown and the work resumed: one update stores
// what is missing, and every message is in the index exactly once.
void expect_recovered(e2e::Home &home, SmallDisk &disk, const char *grown, int count)
{
    disk.grow(grown);
    ASSERT_TRUE(ctl_within(home, {"resume"}).has_value());
    std::optional<e2e::Result> again = ctl_within(home, {"update"}, 120s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->out, "new messages...done\n");
    // A search reads what is committed; the update answers before the commit.
    std::optional<e2e::Result> all;
    for (int i = 0; i < 600 && lines_of(all) != count; i++) {
        usleep(50000);
        all = ctl_within(home, {"csearch", "-vu", "-max", "100000", "alpha"}, 30s);
    }
    EXPECT_EQ(lines_of(all), count);
    for (int i : {1, count / 2, count}) {
        std::optional<e2e::Result> found = ctl_within(home, {"message-id", "<" + std::to_string(i) + "@x>"});
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->out, "inbox/" + std::to_string(i) + "\n");
    }
    std::optional<e2e::Result> next = ctl_within(home, {"update"}, 60s);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->out, "new messages...done\n");
    ASSERT_TRUE(ctl_within(home, {"stop"}, 30s).has_value());
    e2e::Result check = home.run("skerry-index", {"check", home.home() + "/disk/casket"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find(std::to_string(count) + " documents, no problems found"), std::string::npos) << check.out;
}

std::string small_disk_conf(const e2e::Home &home)
{
    return "monitor disable\ndatabase path \"" + home.home() + "/disk/casket\"\n";
}

// Enough for the 8 MB disk to fill up while the update runs or at its commit.
constexpr int kWordsEach = 600;

// The update answers before its last commit, which may be the one that fails.
void expect_failed_or_done(const std::string &out)
{
    EXPECT_TRUE(out == "Database broken...failed\n" || out == "new messages...done\n") << out;
}

void expect_cannot_be_written(e2e::Home &home)
{
    ASSERT_TRUE(home.wait_for_log("WARNING: Database cannot be written: No space left on device.", 30s))
        << "the disk did not fill up";
    // There is nothing to rebuild: the advice would mislead.
    EXPECT_FALSE(home.wait_for_log("WARNING: Database may be broken.", std::chrono::milliseconds(0)));
}

TEST(Consistency, FullDiskLosesNoMessage)
{
    e2e::Home home;
    SmallDisk disk(home.home() + "/disk", "2m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    home.write("Mail/skerryd.conf", small_disk_conf(home));
    const int count = 300;
    write_wordy_messages(home, 1, count, 2000);
    std::optional<e2e::Result> first = ctl_within(home, {"update"}, 60s);
    ASSERT_TRUE(first.has_value());
    expect_cannot_be_written(home);
    expect_recovered(home, disk, "256m", count);
}

// The disk fills up in the first update of an empty casket; updates and
// searches meanwhile are answered, and none leaves a job behind.
TEST(Consistency, FullDiskInTheFirstUpdateRecovers)
{
    e2e::Home home;
    SmallDisk disk(home.home() + "/disk", "8m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    home.write("Mail/skerryd.conf", small_disk_conf(home));
    const int count = 700;
    write_wordy_messages(home, 1, count, kWordsEach);
    std::optional<e2e::Result> first = ctl_within(home, {"update"}, 120s);
    ASSERT_TRUE(first.has_value());
    expect_failed_or_done(first->out);
    expect_cannot_be_written(home);
    // While suspended: updates fail as suspended, never for a job the
    // breakdown ended, and searches read what was committed.
    for (int i = 0; i < 3; i++) {
        std::optional<e2e::Result> held = ctl_within(home, {"update"}, 30s);
        ASSERT_TRUE(held.has_value());
        EXPECT_EQ(held->out, "database tasks are suspended...failed\n");
    }
    std::optional<e2e::Result> meanwhile = ctl_within(home, {"csearch", "-vu", "-max", "100000", "alpha"}, 30s);
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_EQ(meanwhile->status, 0) << meanwhile->err;
    expect_recovered(home, disk, "64m", count);
}

// A stop while the casket cannot be written: nothing is queued to a worker
// that the stop has already closed.
TEST(Consistency, StopDuringABreakdownQueuesNothingToClosedWorkers)
{
    e2e::Home home;
    SmallDisk disk(home.home() + "/disk", "8m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    // The monitor runs, so that there is a third worker to close.
    home.write("Mail/skerryd.conf", "monitor delay 600000\ndatabase path \"" + home.home() + "/disk/casket\"\n");
    write_wordy_messages(home, 1, 200, kWordsEach);
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home.wait_for_log("INFO: Database cache updated"));
    // No room left for any commit, the one of the stop included.
    {
        std::ofstream filler(home.home() + "/disk/filler");
        const std::string block(1 << 16, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
            filler.flush();
    }
    e2e::Connection update(home.sock_path());
    send_update(update);
    ASSERT_TRUE(home.wait_for_log("Database cannot be written: No space left on device.", 30s));
    std::optional<e2e::Result> stop = ctl_within(home, {"stop"}, 30s);
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(home.wait_for_log("INFO: Stopped skerryd"));
    for (const std::string &line : home.log_messages())
        EXPECT_EQ(line.find("Bad file descriptor"), std::string::npos) << line;
}

// The disk fills up in an update of a casket that already holds messages.
TEST(Consistency, FullDiskInALaterUpdateRecovers)
{
    e2e::Home home;
    SmallDisk disk(home.home() + "/disk", "8m");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    home.write("Mail/skerryd.conf", small_disk_conf(home));
    const int before = 50, count = 700;
    write_wordy_messages(home, 1, before, kWordsEach);
    std::optional<e2e::Result> first = ctl_within(home, {"update"}, 60s);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->out, "new messages...done\n");
    ASSERT_TRUE(home.wait_for_log("INFO: Closed DB"));
    write_wordy_messages(home, before + 1, count - before, kWordsEach);
    std::optional<e2e::Result> second = ctl_within(home, {"update"}, 120s);
    ASSERT_TRUE(second.has_value());
    expect_failed_or_done(second->out);
    expect_cannot_be_written(home);
    std::optional<e2e::Result> meanwhile = ctl_within(home, {"csearch", "-vu", "-max", "100000", "alpha"}, 30s);
    ASSERT_TRUE(meanwhile.has_value());
    EXPECT_EQ(meanwhile->status, 0) << meanwhile->err;
    EXPECT_GE(lines_of(meanwhile), before);
    expect_recovered(home, disk, "64m", count);
}

} // namespace
