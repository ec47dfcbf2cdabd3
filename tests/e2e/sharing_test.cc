// The database thread shared: searches from many clients while an update
// runs, and the update a start makes by itself.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "skerryd/protocol.h"
#include "tests/e2e/harness.h"

namespace {

using namespace std::chrono_literals;

std::string message(const std::string &msgid, const std::string &body)
{
    return "From: Tester <tester@example.org>\nSubject: kelp\nDate: Mon, 04 Mar 2024 09:15:00 +0000\n"
           "Message-ID: <" + msgid + ">\n\n" + body + "\n";
}

// One search as skerryctl sends it; false unless a whole answer came.
bool search(const std::string &sock_path, const std::string &phrase)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
    timeval timeout = {60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    bool answered = false;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        ctl_search_request req{};
        req.code = CTL_SEARCH;
        req.max = 10;
        std::snprintf(req.phrase, sizeof(req.phrase), "%s", phrase.c_str());
        char buf[CTL_REPLY_RECORD_SIZE];
        ssize_t n = -1;
        if (write(fd, &req, sizeof(req)) == static_cast<ssize_t>(sizeof(req)))
            while ((n = read(fd, buf, sizeof(buf))) > 0) {
            }
        answered = n == 0;
    }
    close(fd);
    return answered;
}

std::size_t count_lines(const e2e::Home &home, const std::string &prefix)
{
    std::size_t n = 0;
    for (const std::string &line : home.log_messages())
        n += line.rfind(prefix, 0) == 0;
    return n;
}

// The labels of the log lines that begin with prefix, in log order.
std::vector<std::string> labels(const e2e::Home &home, const std::string &prefix)
{
    std::vector<std::string> found;
    for (const std::string &line : home.log_messages())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line.substr(prefix.size(), line.find(')') - prefix.size()));
    return found;
}

TEST(Sharing, SearchesDuringAnUpdateAreAnsweredInOrderAndTheUpdateEnds)
{
    e2e::Home home;
    // Every search is logged twice; the log must keep them all.
    home.write("Mail/skerryd.conf", "monitor disable\nlog rotate size 100000000\n");
    const int messages = 5000;
    for (int i = 1; i <= messages; i++)
        home.write("Mail/inbox/" + std::to_string(i), message(std::to_string(i) + "@x", "alpha " + std::to_string(i)));
    pid_t pid = home.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home.wait_for_log("INFO: Database cache updated"));

    auto update = std::async(std::launch::async,
                             [&home] { return home.run("skerryctl", {"-m", home.maildir(), "update"}); });
    // Clients that ask again as soon as they are answered, until the update ends.
    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 24; c++)
        clients.emplace_back([&, c] {
            for (int i = 0; !done; i++)
                if (!search(home.sock_path(), "c" + std::to_string(c) + "q" + std::to_string(i)))
                    unanswered++;
        });
    // Without its share of the thread the update would wait for the clients.
    bool ended = update.wait_for(180s) == std::future_status::ready;
    done = true;
    for (std::thread &t : clients)
        t.join();
    ASSERT_TRUE(ended) << "the update did not end while the clients searched";
    EXPECT_EQ(update.get().out, "new messages...done\n");
    EXPECT_EQ(unanswered, 0);

    std::vector<std::string> asked = labels(home, "INFO: Searching(");
    std::vector<std::string> answered = labels(home, "INFO: Searched(");
    EXPECT_GT(asked.size(), 24u) << "too few searches to show anything";
    EXPECT_EQ(answered, asked) << "searches were not answered in the order they came";
    EXPECT_EQ(home.ctl_until_output({"csearch", "-vu", "-max", "-1", "alpha"}).out.size() > 0, true);
    EXPECT_EQ(home.stop_daemon(pid), 0);
}

// Changes made to the folders while no daemon ran, as a mail reader makes
// them: a message refiled, one removed, one delivered.
class StartUpdate : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override
    {
        conf_ = std::string("monitor disable\n") + (GetParam() ? "" : "update-on-start disable\n");
        home_.write("Mail/skerryd.conf", conf_);
        for (int i = 1; i <= 3; i++)
            home_.write("Mail/inbox/" + std::to_string(i), message(std::to_string(i) + "@x", "alpha"));
        ASSERT_EQ(home_.ctl({"update"}).out, "new messages...done\n");
        ASSERT_EQ(home_.ctl({"stop"}).status, 0);

        std::filesystem::create_directories(home_.maildir() + "/archive");
        std::filesystem::rename(home_.maildir() + "/inbox/2", home_.maildir() + "/archive/1");
        std::filesystem::remove(home_.maildir() + "/inbox/3");
        home_.write("Mail/inbox/4", message("4@x", "alpha"));
    }

    std::string path_of(const std::string &msgid) { return home_.ctl({"message-id", "<" + msgid + ">"}).out; }

    std::string conf_;
    e2e::Home home_;
};

TEST_P(StartUpdate, ChangesWhileTheDaemonWasDownAreAnsweredAfterAStart)
{
    std::size_t closed = count_lines(home_, "INFO: Closed DB");
    pid_t pid = home_.start_daemon();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(home_.wait_for_log("INFO: Database cache updated"));
    if (GetParam()) {
        // Two names gone; the refiled message keeps its document, so only
        // the delivered one is parsed.
        ASSERT_TRUE(home_.wait_for_log("INFO: Updated all (Folders: 2 Remove: 2 Update: 1)"));
        // The answers come from what is committed.
        for (int i = 0; i < 200 && count_lines(home_, "INFO: Closed DB") == closed; i++)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(path_of("1@x"), "inbox/1\n");
        EXPECT_EQ(path_of("2@x"), "archive/1\n");
        EXPECT_EQ(path_of("3@x"), "");
        EXPECT_EQ(path_of("4@x"), "inbox/4\n");
    } else {
        // Turned off, the index stays as the daemon left it until an update.
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(path_of("2@x"), "inbox/2\n");
        EXPECT_EQ(path_of("3@x"), "inbox/3\n");
        EXPECT_EQ(path_of("4@x"), "");
        EXPECT_EQ(count_lines(home_, "INFO: Updated all"), 1u) << "only the update before the stop";
    }
    EXPECT_EQ(home_.stop_daemon(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Setting, StartUpdate, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "On" : "Off"; });

} // namespace
