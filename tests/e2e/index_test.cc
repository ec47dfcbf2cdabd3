// Indexing end to end: the real daemon, started by the real control tool,
// against a temporary mail directory.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

// Callers pass the ID bare, since the angle brackets are added here. Anything in extra has to be
// whole header lines ending in a newline, because the blank line that closes the header follows it
// directly.
std::string message(const std::string &msgid, const std::string &subject, const std::string &body,
                    const std::string &extra = "")
{
    return "From: Tester <tester@example.org>\n"
           "Subject: " + subject + "\n"
           "Date: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + msgid + ">\n" + extra + "\n" + body + "\n";
}

// Sorting makes the result independent of the order in which the tool prints. Duplicates are kept,
// so a caller can compare the size with that of a set to find repeated lines. Empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// The "Updated ..." lines the daemon logged, in order.
std::vector<std::string> updated_lines(const e2e::Home &home)
{
    std::vector<std::string> out;
    // A success line has to begin with its prefix, which works because log_messages() has already
    // cut off the timestamp. A failure is recognised by text anywhere in the line.
    for (const std::string &line : home.log_messages())
        if (line.rfind("INFO: Updated ", 0) == 0 || line.find("failed (Folders") != std::string::npos)
            out.push_back(line);
    return out;
}

// Sets access and modification time alike, to a whole second. A failed assertion leaves only this
// helper: the test is marked as failed but carries on.
void set_mtime(const std::string &path, time_t t)
{
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST(Indexing, MessageFilesAreIndexedAndFoundByMessageId)
{
    e2e::Home home;
    home.write("Mail/inbox/1", message("one@x", "first", "alpha words"));
    home.write("Mail/inbox/2.mew", message("two@x", "second", "beta words"));
    home.write("Mail/inbox/3.bak", message("three@x", "third", "gamma words"));
    home.write("Mail/inbox/notes.txt", message("four@x", "fourth", "delta words"));

    e2e::Result r = home.ctl({"update"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "new messages...done\n");
    // Of the four files only "1" and "2.mew" count as messages. The whole list is compared, so an
    // additional "Updated" line would fail the test as well.
    EXPECT_EQ(updated_lines(home), std::vector<std::string>{"INFO: Updated all (Folders: 1 Remove: 0 Update: 2)"});

    EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "inbox/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "inbox/2.mew\n");
    EXPECT_EQ(home.ctl({"message-id", "<three@x>"}).out, "");
    // All four bodies contain "words", so two hits show that the .bak and .txt files stayed out of
    // the word index too.
    EXPECT_EQ(lines(home.ctl({"csearch", "-vu", "words"}).out).size(), 2u);
    EXPECT_EQ(home.ctl({"stop"}).status, 0);
}

TEST(Indexing, WordsFarIntoALongMessageAreFound)
{
    e2e::Home home;
    // A large patch: the function named at its end lies past 128 KiB.
    std::string patch;
    // The filler grows to at least 300 << 10 = 307200 bytes before the searched name is appended,
    // well beyond the 131072 bytes of 128 KiB.
    for (int i = 0; patch.size() < (300 << 10); i++)
        patch += "+\tcount_" + std::to_string(i) + " += step;\n";
    patch += "+\treturn finish_the_long_patch();\n";
    home.write("Mail/inbox/1", message("long@x", "[PATCH] long", patch));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl_until_output({"csearch", "-vu", "finish_the_long_patch"}).out,
              "1\tfile://" + home.maildir() + "/inbox/1\n");
}

TEST(Indexing, ChangedFilesAreIndexedAgainAndUnchangedOnesNotEvenAfterRestart)
{
    e2e::Home home;
    // Every "Updated" line is counted: none may come from the monitor or
    // from the update after a start.
    home.write("Mail/skerryd.conf", "monitor disable\nupdate-on-start disable\n");
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");

    // Nothing has changed since the first update, so this one must log "Update: 0".
    ASSERT_EQ(home.ctl({"update", "inbox"}).out, "new messages...done\n");
    // Same size, new time: parsed again, and the new words are found.
    home.write("Mail/inbox/2", message("two@x", "second", "omega"));
    // The stamp is moved 100 seconds ahead because both writes of this file can fall within the
    // same second, and the new time must differ from the one already indexed.
    set_mtime(home.maildir() + "/inbox/2", time(nullptr) + 100);
    ASSERT_EQ(home.ctl({"update", "inbox"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"csearch", "-vu", "omega"}).out.find("inbox/2") != std::string::npos, true);
    // The old word has to be gone: indexing a file again replaces its earlier text instead of
    // adding to it.
    EXPECT_EQ(home.ctl({"csearch", "-vu", "beta"}).out, "");
    ASSERT_EQ(home.ctl({"stop"}).status, 0);

    // The restarted daemon knows its index through the cache load.
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // One line for each update request above, in order. Both daemons write to the same log, and
    // the last line belongs to the restarted one: its "Update: 0" shows that it did not parse the
    // two known files again.
    EXPECT_EQ(updated_lines(home), (std::vector<std::string>{
                                       "INFO: Updated all (Folders: 1 Remove: 0 Update: 2)",
                                       "INFO: Updated inbox (Folders: 1 Remove: 0 Update: 0)",
                                       "INFO: Updated inbox (Folders: 1 Remove: 0 Update: 1)",
                                       "INFO: Updated all (Folders: 1 Remove: 0 Update: 0)",
                                   }));
    EXPECT_TRUE(home.wait_for_log("INFO: Database cache updated"));
}

TEST(Indexing, DeletedFilesAndFoldersAreRemoved)
{
    e2e::Home home;
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));
    home.write("Mail/old/1", message("old@x", "old", "gamma"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");

    // Scans within one second share their stamp; a removal shows from the next second on.
    sleep(1);
    unlink((home.maildir() + "/inbox/2").c_str());
    EXPECT_EQ(home.ctl({"update", "inbox"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "");
    EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "inbox/1\n");

    // A folder that is gone is still scanned while it has known messages...
    std::filesystem::remove_all(home.maildir() + "/old");
    // This update succeeds only because the index still holds old/1, and it removes that message.
    // The order matters, as the same request below relies on the folder having nothing left.
    EXPECT_EQ(home.ctl({"update", "old"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<old@x>"}).out, "");
    // ... and one that never held any fails the request.
    EXPECT_EQ(home.ctl({"update", "old"}).out, "grabing folders...failed\n");
    EXPECT_EQ(home.ctl({"update", "never"}).out, "grabing folders...failed\n");
}

TEST(Indexing, RejectedFolderWithKnownMessagesIsStillScanned)
{
    e2e::Home home;
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    home.write("Mail/archive/1", message("old@x", "old", "gamma"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // The daemon is stopped before the configuration changes, so that the next update starts one
    // that reads the new folder rules.
    ASSERT_EQ(home.ctl({"stop"}).status, 0);

    // The last "Updated" line must be the one of the update asked for.
    home.write("Mail/skerryd.conf", "update-on-start disable\nfolders \"!archive\" \"!casket\" \"*\"\n");
    home.write("Mail/skipped/1", message("skip@x", "skipped", "delta"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // The three folders are inbox, skipped and archive; the last is rejected by its pattern but
    // counted because archive/1 is already indexed. The single update is skipped/1.
    EXPECT_EQ(updated_lines(home).back(), "INFO: Updated all (Folders: 3 Remove: 0 Update: 1)");
    EXPECT_EQ(home.ctl({"message-id", "<old@x>"}).out, "archive/1\n");
    EXPECT_EQ(home.ctl({"message-id", "<skip@x>"}).out, "skipped/1\n");

    home.write("Mail/skerryd.conf", "update-on-start disable\nfolders \"!archive\" \"!casket\" \"!another\" \"*\"\n");
    ASSERT_EQ(home.ctl({"stop"}).status, 0);
    // The folder appears only while no daemon runs. The previous one did not have the "!another"
    // rule, and its monitor could have picked the message up.
    home.write("Mail/another/1", message("another@x", "another", "epsilon"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // Unlike archive, this rejected folder has no message in the index, so nothing causes it to be
    // scanned.
    EXPECT_EQ(home.ctl({"message-id", "<another@x>"}).out, "");
}

TEST(Indexing, SuspendedDatabaseFailsUpdatesUntilResume)
{
    e2e::Home home;
    // Left to itself, the monitor would gather the new file during the suspension.
    home.write("Mail/skerryd.conf", "monitor disable\n");
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    // Added after the first update, so that there is something left to store when the database is
    // suspended.
    home.write("Mail/inbox/2", message("two@x", "second", "beta"));
    ASSERT_EQ(home.ctl({"suspend"}).status, 0);
    EXPECT_EQ(home.ctl({"update"}).out, "database tasks are suspended...failed\n");
    EXPECT_EQ(e2e::update_without_waiting(home), "database tasks are suspended...failed\n");
    EXPECT_EQ(home.ctl({"message-id", "<two@x>"}).out, "");
    ASSERT_EQ(home.ctl({"resume"}).status, 0);
    // The parse queued before the resume is stored after it.
    EXPECT_EQ(home.ctl_until_output({"message-id", "<two@x>"}).out, "inbox/2\n");
}

TEST(Indexing, UnopenableDatabaseSuspendsTheWorkersAndResumeFinishesTheWork)
{
    e2e::Home home;
    home.write("Mail/inbox/1", message("one@x", "first", "alpha"));
    // A regular file where the database directory belongs (root ignores permissions).
    home.write("Mail/casket", "not a database");
    // No update is requested here: the one that the daemon runs by itself after a start is what
    // runs into the unusable database.
    ASSERT_EQ(home.ctl({"start"}).status, 0);
    EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "");
    EXPECT_TRUE(home.wait_for_log("WARNING: Database may be broken.  Operations for the datatabase will "
                                  "be suspended.  Try \"skerry-index rebuild " +
                                  home.maildir() + "/casket\", then \"skerryctl resume\"."));
    EXPECT_TRUE(home.wait_for_log("ERR: Opening DB: "));

    // The file has to go before the resume, since it occupies the path where the database
    // directory is to be created.
    unlink((home.maildir() + "/casket").c_str());
    ASSERT_EQ(home.ctl({"resume"}).status, 0);
    EXPECT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(home.ctl({"message-id", "<one@x>"}).out, "inbox/1\n");
}

TEST(Indexing, KilledUpdateLeavesEveryMessageFoundExactlyOnce)
{
    e2e::Home home;
    const int count = 3000;
    for (int i = 1; i <= count; i++) {
        // The remainder spreads the messages evenly over f0, f1 and f2, 1000 in each. The checks
        // below compute the folder from the number in the same way.
        std::string folder = "f" + std::to_string(i % 3);
        home.write("Mail/" + folder + "/" + std::to_string(i),
                   message("m" + std::to_string(i) + "@crash", "subject " + std::to_string(i),
                           "body text number " + std::to_string(i) + " with some words"));
    }
    ASSERT_EQ(home.ctl({"start"}).status, 0);
    std::string log = home.log_messages().front();
    // The first log line is the start message, which ends in "Process-Id=" and the number, so the
    // digits after the last '=' are the PID.
    pid_t pid = std::atoi(log.c_str() + log.rfind('=') + 1);
    // The tool blocks until the update is answered, so it runs in its own thread while this one
    // kills the daemon halfway. Its result is ignored, as the update is meant to be cut short.
    std::thread update([&] { home.ctl({"update"}); });
    // Kill it while the first stores are being written.
    ASSERT_TRUE(home.wait_for_log("Opened DB for writing", std::chrono::seconds(30)));
    // Leaves time for part of the messages to be written, so that the kill falls between the first
    // store and the last.
    usleep(200000);
    kill(pid, SIGKILL);
    update.join();
    // The signal has already been sent; going through the harness as well waits for the process to
    // end before files are removed and a new daemon is started.
    home.stop_daemon(pid, SIGKILL);

    // Some files are removed while the daemon is down.
    for (int i = 1; i <= count; i += 100)
        unlink((home.maildir() + "/f" + std::to_string(i % 3) + "/" + std::to_string(i)).c_str());
    // Removals that finish before the stores are reported first.
    std::string out = home.ctl({"update"}).out;
    EXPECT_TRUE(out == "new messages...done\n" || out == "old messages...done\nnew messages...done\n") << out;
    for (int i = 1; i <= count; i += 37) {
        // The removed files are 1, 101, 201 and so on up to 2901, for which (i - 1) % 100 is 0. So
        // i = 1 expects no output, while i = 38 expects "f2/38", as 38 % 3 is 2.
        std::string expected = (i - 1) % 100 == 0 ? "" : "f" + std::to_string(i % 3) + "/" + std::to_string(i) + "\n";
        EXPECT_EQ(home.ctl({"message-id", "<m" + std::to_string(i) + "@crash>"}).out, expected) << i;
    }
    // The limit is far above the 3000 messages, so the result is not cut short and the count below
    // is meaningful.
    std::vector<std::string> all = lines(home.ctl({"csearch", "-vu", "-max", "100000", "[UVSET]"}).out);
    // 30 of the 3000 files were removed, which leaves 2970. Fewer lines would mean messages lost
    // in the kill, more would mean leftovers or duplicates.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(count - count / 100));
    // Equal sizes mean that no line repeats, so a message stored before the kill was not added a
    // second time by the later update.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

} // namespace
