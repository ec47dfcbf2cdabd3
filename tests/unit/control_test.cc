// The control server in-process: a real listening socket and a real event
// loop, with the daemon's workers set up but not served, so the tasks that
// requests produce can be looked at in the database worker's queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <event2/event.h>

#include "est/condition.h"
#include "skerryd/control.h"
#include "skerryd/gather.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/protocol.h"
#include "skerryd/query.h"
#include "skerryd/reply.h"
#include "skerryd/skerryd.h"
#include "skerryd/task.h"

namespace {

class ControlTest : public testing::Test {
  protected:
    // Nothing here serves the workers, so a queued task stays put until a test takes it. Accepting
    // is armed last: by then the event base is set and the socket is bound and listening.
    void SetUp() override
    {
        ctx_ = std::make_unique<skerryd_ctx>();
        ASSERT_EQ(task_worker_init(&ctx_->main_worker, &ctx_->engine, ctx_.get(), &main_worker_handlers), 0);
        ASSERT_EQ(task_worker_init(&ctx_->db_worker, &ctx_->engine, ctx_.get(), &db_worker_handlers), 0);
        ctx_->engine.workers[0] = &ctx_->main_worker;
        ctx_->engine.workers[1] = &ctx_->db_worker;
        base_ = event_base_new();
        skerryd_set_event_base(base_);

        // mkdtemp() writes the generated name into its argument, so the template is a writable
        // array; dir holds the real path from then on.
        char dir[] = "/tmp/control-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        sun_.sun_family = AF_UNIX;
        std::snprintf(sun_.sun_path, sizeof(sun_.sun_path), "%s/sock", dir);
        // SOCK_SEQPACKET keeps record boundaries: one write arrives as one record, so a test can
        // send a request per write and count the records of an answer.
        ctx_->control->sock = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        ASSERT_EQ(bind(ctx_->control->sock, reinterpret_cast<sockaddr *>(&sun_), sizeof(sun_)), 0);
        ASSERT_EQ(listen(ctx_->control->sock, 5), 0);
        skerryc_arm_accept(ctx_.get());
    }

    // Clients and the accept event go while the event base still exists, and the event goes before
    // its descriptor is closed. The socket file is unlinked before rmdir(), which removes only an
    // empty directory.
    void TearDown() override
    {
        skerryc_free_all(ctx_.get());
        ctx_->control->sock_event.reset();
        close(ctx_->control->sock);
        for (int fd : clients_)
            close(fd);
        task_worker_fini(&ctx_->main_worker);
        task_worker_fini(&ctx_->db_worker);
        event_base_free(base_);
        unlink(sun_.sun_path);
        rmdir(dir_.c_str());
    }

    // Runs the loop until nothing is ready for a little while.
    void pump()
    {
        auto quiet_since = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(50)) {
            // EVLOOP_NONBLOCK returns at once when no event is ready, so the 1 ms sleep keeps this
            // wait from spinning.
            if (event_base_loop(base_, EVLOOP_NONBLOCK) == 0 && event_base_got_break(base_) == 0)
                usleep(1000);
        }
    }

    // connect() succeeds once the kernel has queued the connection; it is the pump() after it that
    // lets the server accept. TearDown() closes the returned descriptor.
    int connect_client()
    {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sun_), sizeof(sun_)), 0);
        clients_.push_back(fd);
        pump();
        return fd;
    }

    std::size_t client_count() { return ctx_->control->clients.size(); }

    // The pointer is borrowed from the server's client list and dangles once that client is freed,
    // so fetch it anew after each pump().
    skerryc *last_client() { return ctx_->control->clients.empty() ? nullptr : ctx_->control->clients.back().get(); }

    // Pumps after the write, so the request has been handled when this returns. A failed ASSERT
    // leaves only this helper, not the test that called it.
    template <class R> void send_record(int fd, const R &record, std::size_t size = sizeof(R))
    {
        ASSERT_EQ(write(fd, &record, size), static_cast<ssize_t>(size));
        pump();
    }

    // Takes the oldest task queued on the database worker.
    task_ptr take_db_task()
    {
        // Ownership of the task passes to the caller, and an empty queue gives null. Since the
        // task leaves the queue, the next call sees the next request's task.
        task_worker &w = ctx_->db_worker;
        std::lock_guard<std::mutex> hold(w.lock);
        if (w.queue.empty())
            return nullptr;
        task_ptr t = std::move(w.queue.back());
        w.queue.pop_back();
        return t;
    }

    // Reads the records the server has sent until it closes; each record's size.
    static std::vector<std::size_t> record_sizes(int fd, std::string *bytes = nullptr)
    {
        std::vector<std::size_t> sizes;
        char buf[8192];
        ssize_t n;
        // MSG_DONTWAIT ends the loop when nothing is waiting as well as at a close, so this also
        // works on a connection that stays open.
        while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            sizes.push_back(static_cast<std::size_t>(n));
            if (bytes != nullptr)
                bytes->append(buf, static_cast<std::size_t>(n));
        }
        return sizes;
    }

    // recv() gives 0 at the end of the connection and -1 while it is open with nothing to read. A
    // waiting record would be consumed by the check, so read the answer first.
    static bool closed_by_server(int fd)
    {
        char c;
        return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    // Delivers an answer straight to the control code, as if a worker had finished the request.
    // The id picks the client that waits for it, and pump() then lets the server write the
    // records.
    void reply(uint64_t id, const std::string &data)
    {
        auto r = task_new<task_reply>(TK_REPLY, true);
        r->request_id = id;
        r->data = data;
        skerryd_deliver_reply(ctx_.get(), *r);
        pump();
    }

    std::unique_ptr<skerryd_ctx> ctx_;
    event_base *base_ = nullptr;
    std::string dir_;
    sockaddr_un sun_{};
    // Descriptors for TearDown() to close. A test that closes one itself must clear the list, or
    // the same number would be closed twice.
    std::vector<int> clients_;
};

// The first five fields go into the request and the last four are what must come out of it; order
// is expected back unchanged.
struct search_case {
    const char *name;
    std::string phrase;
    std::vector<std::string> attrs; // slots in order; "" leaves one empty
    std::string order;
    int32_t max;
    std::string label;
    std::string cond_phrase;
    std::vector<std::string> cond_attrs;
    // -1 is expected for a requested maximum of 0 as well as for -1.
    int cond_max;
};

// Checks how a request becomes a label and a condition. Leading blanks of the phrase are dropped,
// and an empty phrase shows as "*" in the label but stays empty in the condition. Attributes end
// at the first empty slot, so "b STREQ 2" behind an empty one is ignored. The label is cut at 79
// characters: 70 of the phrase, 2 for ", " and 7 of the 30 in the attribute, while the condition
// keeps all 30.
TEST_F(ControlTest, SearchBuildsConditionAndLabel)
{
    const std::string e = "@title STRINC x";
    const search_case cases[] = {
        {"plain", "cats", {}, "", 10, "cats", "cats", {}, 10},
        {"leading blanks", " \t cats", {}, "", 0, "cats", "cats", {}, -1},
        {"attribute only", "", {e}, "@cdate NUMA", -1, "*, " + e, "", {e}, -1},
        {"slots after an empty one", "dogs", {"a STREQ 1", "", "b STREQ 2"}, "", 3,
         "dogs, a STREQ 1", "dogs", {"a STREQ 1"}, 3},
        {"long label", std::string(70, 'p'), {std::string(30, 'a')}, "", 1,
         std::string(70, 'p') + ", " + std::string(7, 'a'), std::string(70, 'p'),
         {std::string(30, 'a')}, 1},
    };
    // One connection carries all the cases. No reply is sent, so it stays open, and each new
    // request replaces the command and id it waits for.
    int fd = connect_client();
    for (const auto &c : cases) {
        // Zeroed, so the attribute slots a case does not fill are empty strings.
        ctl_search_request req{};
        req.code = CTL_SEARCH;
        req.form = CTL_FORM_RELPATH;
        req.max = c.max;
        std::snprintf(req.phrase, sizeof(req.phrase), "%s", c.phrase.c_str());
        std::snprintf(req.order, sizeof(req.order), "%s", c.order.c_str());
        for (std::size_t i = 0; i < c.attrs.size(); i++)
            std::snprintf(req.attr[i], sizeof(req.attr[i]), "%s", c.attrs[i].c_str());
        // The capture has to span send_record(), because the request is handled and logged inside
        // its pump().
        testing::internal::CaptureStderr();
        send_record(fd, req);
        std::string log = testing::internal::GetCapturedStderr();

        auto task = take_db_task();
        ASSERT_NE(task, nullptr) << c.name;
        ASSERT_EQ(task->kind, TK_SEARCH);
        EXPECT_TRUE(task->high_priority);
        // The kind asserted above is what tells which task type the pointer may be cast to.
        auto *search = static_cast<task_search *>(task.get());
        EXPECT_EQ(std::string(search->label), c.label) << c.name;
        EXPECT_NE(log.find("Searching(" + c.label + ")\n"), std::string::npos) << log;
        EXPECT_EQ(search->form, CTL_FORM_RELPATH);
        ASSERT_NE(search->cond, nullptr);
        EXPECT_EQ(search->cond->phrase(), c.cond_phrase) << c.name;
        EXPECT_EQ(search->cond->attrs(), c.cond_attrs) << c.name;
        EXPECT_EQ(search->cond->order(), c.order) << c.name;
        EXPECT_EQ(search->cond->max(), c.cond_max) << c.name;
        EXPECT_EQ(last_client()->wait_cmd, CTL_SEARCH);
        // The client keeps the id of the task it caused; that is how a later reply finds it.
        EXPECT_EQ(last_client()->wait_id, task->id);
    }
    EXPECT_EQ(client_count(), 1u);
}

// With no NUL in the request, reading a field as a plain string would run on into the next one.
// The copies in the task give their last byte to the NUL, hence 255 and 1023 characters, while the
// log prints all 256 bytes of the message id and stops there.
TEST_F(ControlTest, FieldsWithoutNulStayInsideTheirField)
{
    int fd = connect_client();
    ctl_smew_request req;
    std::memset(&req, 'x', sizeof(req));
    // Set after the memset(), which would otherwise overwrite the code and leave the request
    // unrecognised.
    req.code = CTL_SMEW;
    testing::internal::CaptureStderr();
    send_record(fd, req);
    std::string log = testing::internal::GetCapturedStderr();
    auto task = take_db_task();
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(task->kind, TK_SMEW);
    auto *smew = static_cast<task_smew *>(task.get());
    EXPECT_EQ(std::string(smew->msgid), std::string(255, 'x'));
    EXPECT_EQ(std::string(smew->folder), std::string(1023, 'x'));
    EXPECT_NE(log.find("Starting smew (" + std::string(256, 'x') + ", +"), std::string::npos);
}

// An empty folder drops the whole ", +folder" part from the log line, not just the name, and
// reaches the task as an empty string.
TEST_F(ControlTest, SmewLogsItsFolder)
{
    int fd = connect_client();
    struct smew_case {
        const char *folder;
        const char *line;
    };
    const smew_case cases[] = {{"", "Starting smew (<id@x>)\n"},
                               {"inbox", "Starting smew (<id@x>, +inbox)\n"}};
    for (const auto &c : cases) {
        ctl_smew_request req{};
        req.code = CTL_SMEW;
        std::strcpy(req.msgid, "<id@x>");
        std::strcpy(req.folder, c.folder);
        testing::internal::CaptureStderr();
        send_record(fd, req);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        auto task = take_db_task();
        ASSERT_NE(task, nullptr);
        EXPECT_STREQ(static_cast<task_smew *>(task.get())->folder, c.folder);
        EXPECT_EQ(last_client()->wait_cmd, CTL_SMEW);
        EXPECT_EQ(last_client()->wait_id, task->id);
    }
}

// 1000 bytes make three full records of 256 and a last one of 232, which is not padded.
TEST_F(ControlTest, ReplyLeavesInRecordsOf256Bytes)
{
    int fd = connect_client();
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    std::strcpy(req.phrase, "cats");
    testing::internal::CaptureStderr();
    send_record(fd, req);
    testing::internal::GetCapturedStderr();
    auto task = take_db_task();
    ASSERT_NE(task, nullptr);

    std::string answer(1000, '\0');
    // The pattern repeats every 26 bytes, which does not divide 256, so the four records begin
    // with a, w, s and o and a swapped or repeated one would show.
    for (std::size_t i = 0; i < answer.size(); i++)
        answer[i] = static_cast<char>('a' + i % 26);
    reply(task->id, answer);
    std::string received;
    EXPECT_EQ(record_sizes(fd, &received), (std::vector<std::size_t>{256, 256, 256, 232}));
    EXPECT_EQ(received, answer);
    EXPECT_EQ(client_count(), 0u) << "a finished reply closes the connection";
}

// A reply must touch only the client waiting for its id. An unknown id is dropped, and id 0 does
// not match a client that has asked for nothing. An empty answer sends no record but still
// finishes the request, so the connection closes.
TEST_F(ControlTest, EmptyReplyClosesAndStrangersAreLeftAlone)
{
    int searcher = connect_client();
    int idle = connect_client();
    ctl_search_request req{};
    req.code = CTL_SEARCH;
    testing::internal::CaptureStderr();
    send_record(searcher, req);
    testing::internal::GetCapturedStderr();
    auto task = take_db_task();
    ASSERT_NE(task, nullptr);

    reply(task->id + 1000, "not for anyone\n");
    EXPECT_EQ(client_count(), 2u);
    reply(0, "an idle client waits for nothing\n");
    EXPECT_EQ(client_count(), 2u);
    reply(task->id, "");
    EXPECT_EQ(client_count(), 1u);
    EXPECT_TRUE(closed_by_server(searcher));
    EXPECT_FALSE(closed_by_server(idle));
}

// One reply in the course of an update: the counters and status are copied into a gather_job, and
// line and closes are what the client must see.
struct progress_step {
    uint32_t folders_total, folders_done, remove_total, removes_done, update_total, updates_done;
    std::string status;
    std::string line; // what the client receives for this reply
    bool closes;
};

// A status ends the run at once, even with folders left, and is sent with "...failed". The line is
// cut at 79 bytes: 75 of status leave room for "...f". Without a status, the old-messages line
// comes when removals reach their total (3 of 3) and the new-messages line when updates do (4 of
// 4). The connection closes only when the folders are all done too, so 1 of 2 folders with 0 of 0
// updates prints the line and stays open.
TEST_F(ControlTest, UpdateProgressLines)
{
    const std::vector<std::vector<progress_step>> runs = {
        {{1, 1, 0, 0, 0, 0, "grabing folders", "grabing folders...failed\n", true}},
        {{1, 0, 0, 0, 0, 0, std::string(100, 's'), std::string(79, 's'), true}},
        {{1, 0, 0, 0, 0, 0, std::string(75, 's'), std::string(75, 's') + "...f", true}},
        {{2, 1, 3, 1, 4, 0, "", "", false},
         {2, 2, 3, 3, 4, 2, "", "old messages...done\n", false},
         {2, 2, 3, 3, 4, 4, "", "new messages...done\n", true}},
        // Everything stored before the last scan: done, but the scan still counts.
        {{2, 1, 0, 0, 0, 0, "", "new messages...done\n", false},
         {2, 2, 0, 0, 0, 0, "", "new messages...done\n", true}},
    };
    for (const auto &steps : runs) {
        // Each run needs its own client, since the last step of the one before has closed its
        // connection; client_count() therefore speaks of this client alone.
        int fd = connect_client();
        ctl_update_request req{};
        req.code = CTL_UPDATE;
        std::strcpy(req.folder, "inbox");
        send_record(fd, req);
        auto task = take_db_task();
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(task->kind, TK_UPDATE);
        auto *update = static_cast<task_update *>(task.get());
        EXPECT_EQ(update->pattern, "inbox");
        EXPECT_EQ(last_client()->wait_cmd, CTL_UPDATE);
        for (const auto &step : steps) {
            gather_job job{};
            // Progress is addressed by the update's request_id, not by the id of the task taken
            // from the queue.
            job.id = update->request_id;
            job.folders_total = step.folders_total;
            job.folders_done = step.folders_done;
            job.remove_total = step.remove_total;
            job.removes_done = step.removes_done;
            job.update_total = step.update_total;
            job.updates_done = step.updates_done;
            // A status filling its whole field has no NUL.
            std::memcpy(job.status, step.status.data(), std::min(step.status.size(), sizeof(job.status)));
            // The answer is the raw bytes of the job, which the control code turns into the text
            // line for the client.
            reply(update->request_id, std::string(reinterpret_cast<const char *>(&job), sizeof(job)));
            std::string got;
            // Only the text matters here. A step that sends nothing leaves got empty, because the
            // read does not wait.
            record_sizes(fd, &got);
            EXPECT_EQ(got, step.line);
            EXPECT_EQ(client_count(), step.closes ? 0u : 1u) << step.line;
        }
    }
}

// 4 MiB is far more than a socket buffer normally takes, so most of the answer has to wait in the
// server until the client reads. Delivering it must return all the same, and the loop must go on
// serving others.
TEST_F(ControlTest, ClientThatDoesNotReadDoesNotStallTheServer)
{
    int slow = connect_client();
    ctl_smew_request req{};
    req.code = CTL_SMEW;
    std::strcpy(req.msgid, "<id@x>");
    testing::internal::CaptureStderr();
    send_record(slow, req);
    testing::internal::GetCapturedStderr();
    auto task = take_db_task();
    ASSERT_NE(task, nullptr);
    reply(task->id, std::string(4 << 20, 'r'));

    // Others are still served while the slow client's answer waits.
    int other = connect_client();
    EXPECT_EQ(client_count(), 2u);
    // The bare code is the whole request here, and its effect shows without a reply.
    uint32_t code = CTL_DEBUG_INC;
    // debug_level is shared by the whole process, so the test puts it back.
    int before = debug_level;
    testing::internal::CaptureStderr();
    send_record(other, code);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(debug_level, before + 1);
    debug_level = before;

    // Draining the slow client gets it the whole answer.
    std::size_t total = 0;
    char buf[8192];
    // Reading and serving take turns: when nothing is waiting, one pass of the loop lets the
    // server write more. recv() gives 0 once the server has closed after the last record. The cap
    // on empty rounds ends the test if the answer stops coming.
    for (int idle_rounds = 0; idle_rounds < 100000;) {
        ssize_t n = recv(slow, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0) {
            EXPECT_LE(static_cast<std::size_t>(n), CTL_REPLY_RECORD_SIZE);
            total += static_cast<std::size_t>(n);
            continue;
        }
        idle_rounds++;
        event_base_loop(base_, EVLOOP_NONBLOCK);
    }
    EXPECT_EQ(total, std::size_t{4 << 20});
}

TEST_F(ControlTest, ClientGoneMidReplyIsFreed)
{
    int fd = connect_client();
    ctl_smew_request req{};
    req.code = CTL_SMEW;
    testing::internal::CaptureStderr();
    send_record(fd, req);
    testing::internal::GetCapturedStderr();
    auto task = take_db_task();
    ASSERT_NE(task, nullptr);
    // 1 MiB does not normally fit in the socket buffer, so the server still has records to write
    // when the client goes away.
    reply(task->id, std::string(1 << 20, 'r'));
    char buf[CTL_REPLY_RECORD_SIZE];
    // Reading one full record first proves that the answer was under way before the close.
    EXPECT_EQ(recv(fd, buf, sizeof(buf), 0), static_cast<ssize_t>(sizeof(buf)));
    close(fd);
    clients_.clear();
    pump();
    EXPECT_EQ(client_count(), 0u);
}

// Connecting without asking for anything is allowed: the client stays through further pumps with
// nothing to write, and is freed only when its own end closes.
TEST_F(ControlTest, SilentClientStaysConnected)
{
    int fd = connect_client();
    pump();
    EXPECT_EQ(client_count(), 1u);
    EXPECT_TRUE(last_client()->write_idle);
    close(fd);
    clients_.clear();
    pump();
    EXPECT_EQ(client_count(), 0u);
}

// Out of descriptors, the spare one serves the oldest waiting connection;
// the next waits without a busy loop and is taken as soon as one goes.
TEST_F(ControlTest, OutOfDescriptorsServesThroughTheSpare)
{
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Both client sockets are made before the limit drops, since socket() would fail afterwards.
    int first = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    int second = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    clients_.push_back(first);
    clients_.push_back(second);
    // No descriptor left for an accepted connection but the spare.
    rlimit tight = old;
    // F_DUPFD gives the lowest free number, and the limit is one above the highest number that may
    // be opened. If 12 is free, a limit of 12 allows 0 to 11, which are all in use. The duplicate
    // itself is closed again at once.
    tight.rlim_cur = static_cast<rlim_t>(fcntl(second, F_DUPFD, 0));
    close(static_cast<int>(tight.rlim_cur));
    // The capture opens a file of its own, so it has to start before the limit drops and be
    // collected after it is raised.
    testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Both connects succeed without an accept, because the listen backlog holds them.
    ASSERT_EQ(connect(first, reinterpret_cast<sockaddr *>(&sun_), sizeof(sun_)), 0);
    ASSERT_EQ(connect(second, reinterpret_cast<sockaddr *>(&sun_), sizeof(sun_)), 0);
    int before = debug_level;
    send_record(first, static_cast<uint32_t>(CTL_DEBUG_INC));
    // The state is noted here and checked later, as it will have changed by the time the limit is
    // back.
    bool one_on_spare = client_count() == 1 && last_client()->on_spare;
    // Resting means waiting on a timer and not for reading. With a connection still in the backlog
    // the socket stays readable, so a read event would fire again and again.
    bool resting = event_pending(ctx_->control->sock_event.get(), EV_TIMEOUT, nullptr) &&
                   !event_pending(ctx_->control->sock_event.get(), EV_READ, nullptr);
    // The spare connection sends nothing more: it is let go after its grace.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // EVLOOP_ONCE sleeps until an event is due, so the loop waits out the grace without spinning.
    while (!closed_by_server(first) && std::chrono::steady_clock::now() < deadline)
        event_base_loop(base_, EVLOOP_ONCE);
    pump();
    // Again one client on the spare, but now it is the second: the first has been closed and the
    // backlog's next connection has taken its place.
    bool second_on_spare = client_count() == 1 && last_client()->on_spare;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(one_on_spare);
    EXPECT_EQ(debug_level, before + 1) << "the spare connection's request is served";
    EXPECT_TRUE(resting) << "with the spare taken, accepting rests";
    EXPECT_TRUE(closed_by_server(first));
    EXPECT_TRUE(second_on_spare) << "the next one is taken as soon as the spare is back";
    std::string name = program_invocation_short_name;
    // The first full message and the last accept() line begin at the same place, which rules out a
    // second line.
    EXPECT_EQ(log.find(name + ": accept(): Too many open files\n"), log.rfind(name + ": accept()"))
        << "one line per episode: " << log;

    // With descriptors again, the next connection ends the episode.
    skerryc_free(last_client());
    testing::internal::CaptureStderr();
    connect_client();
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("accept(): descriptors available again"), std::string::npos) << log;
    EXPECT_FALSE(last_client()->on_spare);
    EXPECT_NE(ctx_->control->spare_fd, -1) << "the spare is held again";
    debug_level = before;

    // At its limit the daemon runs out again whenever a connection ends:
    // another episode within the minute is not logged.
    int again = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    clients_.push_back(again);
    // The same step as before: the lowest free number becomes the limit, leaving only the spare.
    tight.rlim_cur = static_cast<rlim_t>(fcntl(again, F_DUPFD, 0));
    close(static_cast<int>(tight.rlim_cur));
    testing::internal::CaptureStderr();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(connect(again, reinterpret_cast<sockaddr *>(&sun_), sizeof(sun_)), 0);
    pump();
    bool served = last_client()->on_spare;
    // Raised before connect_client(), which needs a descriptor for its own socket as well as one
    // on the server's side.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    connect_client();
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(served);
    // Both the failure message and the one about descriptors being available again contain
    // "accept()", so this shows that the episode both began and ended unlogged.
    EXPECT_EQ(log.find("accept()"), std::string::npos) << log;
}

} // namespace
