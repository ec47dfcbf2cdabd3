// Maildir folders beside MH folders, driven by real mail tools: deliveries,
// flag changes and refiles between the two kinds, with the monitor on and
// across a restart; and files whose change time alone moves (hard-link
// backups, chmod), which keep their documents.
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Each message carries a word of its own, so that a search finds it alone.
std::string message(const std::string &name, int day = 4)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: " + name + "\n"
           "Date: " + std::to_string(day) + " Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + name + "@x>\n\nword" + name + "\n";
}

std::string sh_quoted(const std::string &s) { return "'" + s + "'"; }

// Runs a mail tool in the home, with its profile; the tool's standard output.
std::string tool(const e2e::Home &home, const std::vector<std::string> &args, const std::string &input = "")
{
    std::string command = "cd " + sh_quoted(home.home()) + " && HOME=" + sh_quoted(home.home()) + " MH=" +
                          sh_quoted(home.home() + "/.mh_profile");
    for (const std::string &arg : args)
        command += " " + sh_quoted(arg);
    if (!input.empty()) {
        home.write("input", input);
        command += " < input";
    }
    command += " > tool.out";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string out = home.read("tool.out");
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Delivers a message the way a mail tool does (through tmp/); its path
// relative to the mail directory.
std::string deliver(const e2e::Home &home, const std::string &maildir_folder, const std::string &name,
                    bool into_cur = false)
{
    std::vector<std::string> args = {"mdeliver", "-v"};
    if (into_cur)
        args.push_back("-c");
    args.push_back("Mail/" + maildir_folder);
    return tool(home, args, message(name)).substr(5);
}

void make_maildir(const e2e::Home &home, const std::string &folder)
{
    for (const char *sub : {"cur", "new", "tmp"})
        fs::create_directories(home.maildir() + "/" + folder + "/" + sub);
}

// The one file now in the directory (relative to the mail directory).
std::string only_file(const e2e::Home &home, const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &ent : fs::directory_iterator(home.maildir() + "/" + dir))
        names.push_back(ent.path().filename().string());
    EXPECT_EQ(names.size(), 1u) << dir;
    return names.empty() ? "" : dir + "/" + names[0];
}

// The "Updated" lines of the log from the given line on.
std::vector<std::string> updated_lines(const e2e::Home &home, std::size_t from)
{
    std::vector<std::string> log = home.log_messages(), found;
    for (std::size_t i = from; i < log.size(); i++)
        if (log[i].rfind("INFO: Updated ", 0) == 0)
            found.push_back(log[i]);
    return found;
}

// How many of them counted a parse.
std::size_t reparsed(const e2e::Home &home, std::size_t from)
{
    std::vector<std::string> lines = updated_lines(home, from);
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string &l) { return l.find(" Update: 0)") == std::string::npos; });
}

class Maildir : public ::testing::Test {
  protected:
    void SetUp() override
    {
        home.write(".mh_profile", "Path: Mail\n");
        maildir = home.maildir();
    }

    void configure(const std::string &conf)
    {
        home.write("Mail/skerryd.conf", conf);
        fs::create_directories(maildir);
        maildir = fs::canonical(maildir).string();
    }

    // What the index answers for the message: its path, the id and URI of
    // its document, and its thread within the folder.
    void expect_at(const std::string &name, const std::string &path, const std::string &folder)
    {
        SCOPED_TRACE(name + " at " + path);
        EXPECT_EQ(home.ctl({"message-id", "<" + name + "@x>"}).out, path + "\n");
        EXPECT_EQ(home.ctl({"csearch", "-vu", "word" + name}).out,
                  ids.at(name) + "\tfile://" + maildir + "/" + path + "\n");
        EXPECT_EQ(home.ctl({"smew", "<" + name + "@x>", folder}).out, path + "\n");
    }

    // Waits until the index places the message at path.
    bool indexed_at(const std::string &name, const std::string &path)
    {
        auto deadline = clock_type::now() + 10s;
        while (clock_type::now() < deadline) {
            if (home.ctl({"message-id", "<" + name + "@x>"}).out == path + "\n")
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Remembers the id of each message's document.
    void learn_ids(const std::vector<std::string> &names)
    {
        for (const std::string &name : names) {
            std::string line = home.ctl({"csearch", "-vu", "word" + name}).out;
            ids[name] = line.substr(0, line.find('\t'));
            EXPECT_FALSE(ids[name].empty()) << name;
        }
    }

    void update_all()
    {
        ASSERT_EQ(home.ctl({"update"}).out, "new messages...done\n");
    }

    void stop()
    {
        ASSERT_EQ(home.ctl({"stop"}).status, 0);
    }

    void start()
    {
        std::size_t loads = loaded();
        ASSERT_GT(home.start_daemon(), 0);
        // Documents follow their files by what the loaded records know.
        auto deadline = clock_type::now() + 10s;
        while (loaded() == loads && clock_type::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_GT(loaded(), loads);
    }

    std::size_t loaded() const
    {
        std::vector<std::string> log = home.log_messages();
        return std::count(log.begin(), log.end(), "INFO: Database cache updated");
    }

    e2e::Home home;
    std::string maildir;
    std::map<std::string, std::string> ids;
};

TEST_F(Maildir, MessagesAreTheFilesOfCurAndNewBesideMHFolders)
{
    configure("monitor disable\n");
    home.write("Mail/inbox/1", message("mh"));
    home.write("Mail/inbox/2.bak", message("bak"));
    make_maildir(home, "acct/INBOX");
    std::string fresh = deliver(home, "acct/INBOX", "fresh");
    std::string seen = deliver(home, "acct/INBOX", "seen", true);
    home.write("Mail/acct/INBOX/tmp/1700000003.M3P3.host", message("partial"));
    home.write("Mail/acct/INBOX/cur/.hidden", message("hidden"));
    // Numbered files in a Maildir folder's "cur" are messages, not MH ones;
    // in the Maildir folder itself they follow the MH rule.
    home.write("Mail/acct/INBOX/cur/42.bak", message("odd"));
    home.write("Mail/acct/INBOX/dovecot-uidlist", message("uidlist"));
    make_maildir(home, "acct/INBOX/.Lists.dev");
    std::string list = deliver(home, "acct/INBOX/.Lists.dev", "list");
    update_all();

    learn_ids({"mh", "fresh", "seen", "odd", "list"});
    expect_at("mh", "inbox/1", "inbox");
    expect_at("fresh", fresh, "acct/INBOX");
    expect_at("seen", seen, "acct/INBOX");
    expect_at("odd", "acct/INBOX/cur/42.bak", "acct/INBOX");
    expect_at("list", list, "acct/INBOX/.Lists.dev");
    for (const char *absent : {"bak", "partial", "hidden", "uidlist"})
        EXPECT_EQ(home.ctl({"message-id", std::string("<") + absent + "@x>"}).out, "") << absent;
    // A folder pattern names the Maildir folder as any other.
    ASSERT_EQ(home.ctl({"update", "acct/INB*"}).out, "new messages...done\n");
    EXPECT_TRUE(home.wait_for_log("INFO: Updated acct/INB* (Folders: 1 Remove: 0 Update: 0)"));
}

TEST_F(Maildir, DocumentsFollowFlagChangesAndRefilesWithTheMonitorOn)
{
    configure("monitor delay 200\ndebug level 1\n");
    home.write("Mail/inbox/1", message("mh"));
    // A folder made by the refile would be gathered a delay after the
    // folder left: that costs a parse.
    fs::create_directories(maildir + "/lists");
    make_maildir(home, "acct/INBOX");
    make_maildir(home, "acct/Archive");
    std::string mail = deliver(home, "acct/INBOX", "mail");
    update_all();
    learn_ids({"mh", "mail"});
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +acct/Archive/cur"));
    std::this_thread::sleep_for(100ms);
    std::size_t from = home.log_messages().size();

    // A mail reader takes the new message to cur/ and marks it read.
    std::string read = "acct/INBOX/cur/" + fs::path(mail).filename().string();
    fs::rename(maildir + "/" + mail, maildir + "/" + read);
    tool(home, {"mflag", "-S", "Mail/" + read});
    read = only_file(home, "acct/INBOX/cur");
    ASSERT_TRUE(read.ends_with(":2,S"));
    ASSERT_TRUE(indexed_at("mail", read));
    expect_at("mail", read, "acct/INBOX");

    // Maildir to Maildir, MH to Maildir, Maildir to MH.
    tool(home, {"mrefile", "Mail/" + read, "Mail/acct/Archive"});
    std::string archived = only_file(home, "acct/Archive/cur");
    ASSERT_TRUE(indexed_at("mail", archived));
    expect_at("mail", archived, "acct/Archive");

    tool(home, {"mrefile", "Mail/inbox/1", "Mail/acct/Archive"});
    std::string mh_archived;
    for (const auto &ent : fs::directory_iterator(maildir + "/acct/Archive/cur"))
        if (("acct/Archive/cur/" + ent.path().filename().string()) != archived)
            mh_archived = "acct/Archive/cur/" + ent.path().filename().string();
    ASSERT_TRUE(indexed_at("mh", mh_archived));
    expect_at("mh", mh_archived, "acct/Archive");

    tool(home, {"/usr/bin/mh/refile", "-file", "Mail/" + archived, "+lists"});
    ASSERT_TRUE(indexed_at("mail", "lists/1"));
    expect_at("mail", "lists/1", "lists");

    EXPECT_EQ(reparsed(home, from), 0u);
    EXPECT_FALSE(updated_lines(home, from).empty());

}

// Many flag changes at once, as a mail reader marks a folder read: every
// document follows its file without a parse, and so it stays after a
// restart, with the casket consistent.
TEST_F(Maildir, ABurstOfFlagChangesIsFollowedAndKeptAcrossARestart)
{
    configure("monitor delay 200\ndebug level 1\n");
    make_maildir(home, "acct/INBOX");
    constexpr int N = 16;
    std::vector<std::string> names, unread;
    for (int n = 0; n < N; n++) {
        names.push_back("m" + std::to_string(n));
        unread.push_back(deliver(home, "acct/INBOX", names.back(), true));
    }
    update_all();
    learn_ids(names);
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +acct/INBOX/cur"));
    std::size_t from = home.log_messages().size();

    std::vector<std::string> read;
    for (const std::string &path : unread) {
        ASSERT_TRUE(path.ends_with(":2,")) << path;
        read.push_back(path + "S");
        fs::rename(maildir + "/" + path, maildir + "/" + read.back());
    }
    ASSERT_TRUE(indexed_at(names.back(), read.back()));
    auto expect_read = [&] {
        for (int n = 0; n < N; n++)
            expect_at(names[n], read[n], "acct/INBOX");
    };
    expect_read();
    EXPECT_EQ(reparsed(home, from), 0u);

    stop();
    start();
    expect_read();
    stop();
    e2e::Result checked = home.run("skerry-index", {"check", maildir + "/casket"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(Maildir, DocumentsFollowFilesMovedWhileTheDaemonWasDown)
{
    // The update after the restart is the one the test sends.
    configure("monitor disable\nupdate-on-start disable\n");
    // Dated so that sorting swaps the first two.
    for (int n : {1, 3, 5})
        home.write("Mail/inbox/" + std::to_string(n), message("mh" + std::to_string(n), n == 3 ? 4 : n + 5));
    make_maildir(home, "acct/INBOX");
    std::string mail = deliver(home, "acct/INBOX", "mail");
    update_all();
    learn_ids({"mh1", "mh3", "mh5", "mail"});
    stop();

    // Renumbered onto names that other messages held (packed, then sorted by
    // date), and across kinds.
    tool(home, {"/usr/bin/mh/folder", "-pack", "+inbox"});
    tool(home, {"/usr/bin/mh/sortm", "+inbox"});
    tool(home, {"mflag", "-S", "Mail/" + mail});
    std::string flagged = only_file(home, "acct/INBOX/new");
    tool(home, {"/usr/bin/mh/refile", "-file", "Mail/" + flagged, "+lists"});
    start();
    std::size_t from = home.log_messages().size();
    update_all();
    ASSERT_TRUE(home.wait_for_log("INFO: Updated all"));

    expect_at("mh1", "inbox/2", "inbox");
    expect_at("mh3", "inbox/1", "inbox");
    expect_at("mh5", "inbox/3", "inbox");
    expect_at("mail", "lists/1", "lists");
    EXPECT_EQ(reparsed(home, from), 0u);
}

TEST_F(Maildir, ADeliveryIntoAFolderMadeMeanwhileIsIndexedOnceAtItsNewName)
{
    configure("monitor delay 200\ndebug level 1\n");
    make_maildir(home, "acct/INBOX");
    update_all();
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +acct/INBOX/new"));
    std::size_t from = home.log_messages().size();

    make_maildir(home, "acct/Lists");
    ASSERT_TRUE(home.wait_for_log("DEBUG: Start monitoring +acct/Lists/new"));
    std::this_thread::sleep_for(300ms);
    // Written into tmp/ and left there past the delay, then renamed.
    std::string partial = "acct/Lists/tmp/1700000001.M1P1.host";
    home.write("Mail/" + partial, message("late"));
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(home.ctl({"message-id", "<late@x>"}).out, "");
    fs::rename(maildir + "/" + partial, maildir + "/acct/Lists/new/1700000001.M1P1.host");
    ASSERT_TRUE(indexed_at("late", "acct/Lists/new/1700000001.M1P1.host"));

    std::string delivered = deliver(home, "acct/Lists", "mdelivered");
    ASSERT_TRUE(indexed_at("mdelivered", delivered));
    std::vector<std::string> lines = updated_lines(home, from);
    std::size_t parses = 0;
    for (const std::string &l : lines)
        parses += std::stoul(l.substr(l.rfind("Update: ") + 8));
    EXPECT_EQ(parses, 2u);
    for (const std::string &l : home.log_messages())
        EXPECT_EQ(l.find("acct/Lists/tmp"), std::string::npos) << l;
}

TEST_F(Maildir, OnlyChangedBytesReindexAFileWhoseChangeTimeMoved)
{
    // The update after the restart is the one the test sends.
    configure("monitor disable\nupdate-on-start disable\n");
    home.write("Mail/inbox/1", message("one"));
    home.write("Mail/inbox/2", message("two"));
    make_maildir(home, "acct/INBOX");
    std::string mail = deliver(home, "acct/INBOX", "mail", true);
    update_all();
    learn_ids({"one", "two", "mail"});

    auto expect_updates = [&](const std::string &why, int count) {
        SCOPED_TRACE(why);
        std::size_t from = home.log_messages().size();
        update_all();
        std::vector<std::string> lines = updated_lines(home, from);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("Update: " + std::to_string(count) + ")"), std::string::npos) << lines[0];
    };

    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(std::system(("cp -al " + sh_quoted(maildir) + " " + sh_quoted(home.home() + "/backup")).c_str()), 0);
    expect_updates("a backup by hard links", 0);
    fs::permissions(maildir + "/" + mail, fs::perms::owner_read);
    expect_updates("a chmod", 0);

    // The same size and modification time, other bytes.
    std::string path = maildir + "/inbox/2";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    home.write("Mail/inbox/2", message("owt"));
    struct timeval times[2] = {{st.st_mtim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
    expect_updates("a rewrite in place", 1);
    EXPECT_TRUE(indexed_at("owt", "inbox/2"));

    // A restart reads the files again, and parses none.
    stop();
    start();
    expect_updates("a restart", 0);
    expect_at("one", "inbox/1", "inbox");
    expect_at("mail", mail, "acct/INBOX");
}

} // namespace
