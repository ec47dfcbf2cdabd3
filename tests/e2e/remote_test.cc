// A casket whose shards are served by real xapian-tcpsrv processes on
// loopback: indexing, searching, and a server stopped and started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"

namespace {

// A port on loopback that nothing listens on now.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &size) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// One xapian-tcpsrv --writable serving a database directory. It answers
// SIGTERM by signalling its whole process group, so it runs in a session of
// its own and is stopped through that group.
class Server {
  public:
    explicit Server(std::string dir) : dir_(std::move(dir)), port_(free_port()) {}
    ~Server() { stop(); }

    bool start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            const std::string log = dir_ + ".log";
            freopen(log.c_str(), "a", stdout);
            freopen(log.c_str(), "a", stderr);
            const std::string port = std::to_string(port_);
            execlp("xapian-tcpsrv", "xapian-tcpsrv", "--writable", "--interface", "127.0.0.1", "--port",
                   port.c_str(), dir_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && pid_ > 0; i++) {
            if (accepts(port_))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void stop()
    {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        // Its children serving connections go with the group.
        for (int i = 0; i < 100 && accepts(port_); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

std::string message(int n)
{
    return "From: Tester <tester@example.org>\n"
           "Subject: note " + std::to_string(n) + "\n"
           "Date: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <n" + std::to_string(n) + "@x>\n\n"
           "remote shard words " + std::to_string(n) + "\n";
}

// The messages a search answer lists ("id<TAB>URI" lines), by their paths
// under the mail directory, in answer order.
std::vector<std::string> hits(const std::string &answer)
{
    std::vector<std::string> out;
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) {
        const std::size_t at = line.find("/Mail/");
        out.push_back(at == std::string::npos ? line : line.substr(at + 6));
    }
    return out;
}

std::vector<std::string> sorted_hits(const std::string &answer)
{
    std::vector<std::string> out = hits(answer);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> paths(int first, int last)
{
    std::vector<std::string> out;
    for (int n = first; n <= last; n++)
        out.push_back("inbox/" + std::to_string(n));
    std::sort(out.begin(), out.end());
    return out;
}

class RemoteShards : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (std::system("command -v xapian-tcpsrv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xapian-tcpsrv (xapian-tools) is not installed";
        std::string conf = "database remote";
        for (int i = 0; i < 2; i++) {
            servers_.push_back(std::make_unique<Server>(home_.home() + "/shard" + std::to_string(i)));
            ASSERT_TRUE(servers_.back()->start());
            conf += " \"" + servers_.back()->address() + "\"";
        }
        home_.write("Mail/skerryd.conf", conf + "\n");
    }

    void add_messages(int first, int last)
    {
        for (int n = first; n <= last; n++)
            home_.write("Mail/inbox/" + std::to_string(n), message(n));
    }

    e2e::Result info() { return home_.run("skerry-index", {"info", home_.maildir() + "/casket"}); }

    e2e::Home home_;
    std::vector<std::unique_ptr<Server>> servers_;
};

TEST_F(RemoteShards, MessagesAreIndexedOnTheServersAndFoundAgainAfterARestart)
{
    add_messages(1, 5);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(sorted_hits(home_.ctl({"csearch", "-vu", "-max", "100", "remote shard words"}).out), paths(1, 5));
    EXPECT_EQ(hits(home_.ctl({"csearch", "-vu", "-ord", "@title STRD", "-max", "2", "remote"}).out),
              (std::vector<std::string>{"inbox/5", "inbox/4"}));
    EXPECT_EQ(home_.ctl({"message-id", "<n3@x>"}).out, "inbox/3\n");
    // Every match, or the best of them: the same order either way.
    std::vector<std::string> all = hits(home_.ctl({"csearch", "-vu", "-max", "100", "note"}).out);
    ASSERT_EQ(all.size(), 5u);
    all.resize(3);
    EXPECT_EQ(hits(home_.ctl({"csearch", "-vu", "-max", "3", "note"}).out), all);
    // An expression no index serves is checked here, not by the servers.
    EXPECT_EQ(hits(home_.ctl({"csearch", "-vu", "-attr", "subject STREW 3", "words"}).out),
              std::vector<std::string>{"inbox/3"});

    // The casket's directory names the servers; the documents lie with them.
    e2e::Result shown = info();
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("documents: 5\n"), std::string::npos) << shown.out;
    for (const auto &server : servers_)
        EXPECT_NE(shown.out.find("shard: remote " + server->address() + " "), std::string::npos) << shown.out;
    EXPECT_EQ(home_.run("skerry-index", {"check", home_.maildir() + "/casket"}).status, 0);

    // A new daemon loads its cache from the servers: nothing is stored again.
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home_.wait_for_log("Updated all (Folders: 1 Remove: 0 Update: 0)"));
    EXPECT_EQ(sorted_hits(home_.ctl({"csearch", "-vu", "-max", "100", "words"}).out), paths(1, 5));
    EXPECT_EQ(home_.ctl({"stop"}).status, 0);
}

// The URI entries live with the documents on their servers.
TEST_F(RemoteShards, ARenamedMessageKeepsItsDocumentWithoutAParse)
{
    add_messages(1, 4);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    std::filesystem::rename(home_.maildir() + "/inbox/2", home_.maildir() + "/inbox/7");
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_TRUE(home_.wait_for_log("Updated all (Folders: 1 Remove: 0 Update: 0)"));
    EXPECT_EQ(home_.ctl({"message-id", "<n2@x>"}).out, "inbox/7\n");
    EXPECT_EQ(sorted_hits(home_.ctl({"csearch", "-vu", "-max", "100", "words"}).out),
              (std::vector<std::string>{"inbox/1", "inbox/3", "inbox/4", "inbox/7"}));
    ASSERT_EQ(home_.ctl({"stop"}).status, 0);
    e2e::Result check = home_.run("skerry-index", {"check", home_.maildir() + "/casket"});
    EXPECT_NE(check.out.find("4 documents, no problems found"), std::string::npos) << check.out << check.err;
}

TEST_F(RemoteShards, AServerThatGoesAwayFailsSearchesAndSuspendsTheDatabaseUntilResumed)
{
    add_messages(1, 4);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    ASSERT_EQ(sorted_hits(home_.ctl({"csearch", "-vu", "-max", "100", "words"}).out), paths(1, 4));

    servers_[1]->stop();
    e2e::Result failed = home_.ctl({"csearch", "-vu", "-max", "100", "words"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    const std::string shard = "remote shard 1 (" + servers_[1]->address() + ")";
    EXPECT_NE(failed.err.find(shard), std::string::npos) << failed.err;

    // Database work fails and is suspended, the log naming shard and server.
    // (The folder monitor may meet the failure first; the update then finds
    // the work suspended.)
    add_messages(5, 8);
    const std::string update = home_.ctl({"update"}).out;
    EXPECT_TRUE(update == "Database broken...failed\n" || update == "database tasks are suspended...failed\n")
        << update;
    EXPECT_TRUE(home_.wait_for_log("ERR: " + home_.maildir() + "/casket: " + shard + ": "));
    // Nothing is broken: no rebuild is advised.
    EXPECT_TRUE(home_.wait_for_log("WARNING: Database cannot be reached."));

    // Back again: searches answer at once, and after the resume the update
    // stores what is missing, every message exactly once.
    ASSERT_TRUE(servers_[1]->start());
    EXPECT_EQ(sorted_hits(home_.ctl({"csearch", "-vu", "-max", "100", "words"}).out), paths(1, 4));
    ASSERT_EQ(home_.ctl({"resume"}).status, 0);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(sorted_hits(home_.ctl_until_output({"csearch", "-vu", "-max", "100", "words"}).out), paths(1, 8));
    e2e::Result check = home_.run("skerry-index", {"check", home_.maildir() + "/casket"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("8 documents, no problems found"), std::string::npos) << check.out;
    EXPECT_EQ(home_.ctl({"stop"}).status, 0);
}

// A server that goes away while the daemon writes: what it had not
// committed is stored again after the resume, nothing twice.
TEST_F(RemoteShards, AServerStoppedDuringAnUpdateLeavesEveryMessageIndexedOnce)
{
    add_messages(1, 2);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    add_messages(3, 60);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        servers_[0]->stop();
    });
    e2e::Result during = home_.ctl({"update"});
    stopper.join();
    EXPECT_EQ(during.status, 0) << during.err;
    ASSERT_TRUE(servers_[0]->start());
    ASSERT_EQ(home_.ctl({"resume"}).status, 0);
    ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
    EXPECT_EQ(sorted_hits(home_.ctl_until_output({"csearch", "-vu", "-max", "100", "words"}).out), paths(1, 60));
    e2e::Result check = home_.run("skerry-index", {"check", home_.maildir() + "/casket"});
    EXPECT_NE(check.out.find("60 documents, no problems found"), std::string::npos) << check.out << check.err;
    EXPECT_EQ(home_.ctl({"stop"}).status, 0);
}

} // namespace
