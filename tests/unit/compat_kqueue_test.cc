/*
 * Checks a kqueue-style interface on Linux, mostly for watched directories and also for readable
 * sockets. A test registers a descriptor with a change record, alters the file system or a socket,
 * then collects events and compares their note, filter and user pointer. Directory registrations
 * are one-shot, so a test that expects a further event has to register again first. The fixture
 * supplies a queue and a temporary tree for each test; those that need a lower watch limit or a
 * mount of their own run in a child process and report through its exit status.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "compat/kqueue.h"

namespace {

namespace fs = std::filesystem;

// The full set that watch() asks for. expect_note compares for equality, so an event that carries
// more than one of these fails.
constexpr unsigned int kAllNotes =
    COMPAT_NOTE_DELETE | COMPAT_NOTE_WRITE | COMPAT_NOTE_RENAME | COMPAT_NOTE_REVOKE;

// Child exit statuses of the tests that need a namespace of their own.
constexpr int kChildSkip = 77;

// Creates the file or opens an existing one without truncating it. The open for writing and the
// close count as a change in the directory even when the file was already there. A failed ASSERT
// leaves only this function.
void touch(const fs::path &p)
{
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_NE(fd, -1) << p;
    close(fd);
}

class KqueueTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
        std::string tmpl = (fs::temp_directory_path() / "compat_kqueue.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        kq_ = compat_kqueue();
        ASSERT_NE(kq_, -1) << strerror(errno);
    }

    void TearDown() override
    {
        // Closes only what was put into fds_; a test that closes a descriptor itself must keep it
        // out of that list, or the number would be closed twice.
        for (int fd : fds_)
            close(fd);
        // Still -1 when SetUp failed before the queue was made.
        if (kq_ != -1) {
            EXPECT_EQ(compat_kqueue_close(kq_), 0);
        }
        fs::remove_all(root_);
    }

    // Creates the directory (relative to the temporary root) when missing and
    // opens it; closed by the fixture.
    int open_dir(const std::string &rel)
    {
        fs::create_directories(root_ / rel);
        int fd = open((root_ / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_NE(fd, -1) << rel;
        fds_.push_back(fd);
        return fd;
    }

    // The monitor's registration: one-shot, all four notes.
    int watch(int fd, void *udata, int kq = -1)
    {
        // A kq of -1 stands for the fixture's queue; the overflow test passes its own. With no
        // room for event records, a refused change makes the call return -1, so callers only need
        // to compare with 0.
        compat_kevent_rec kev;
        compat_ev_set(&kev, fd, COMPAT_EVFILT_VNODE, COMPAT_EV_ADD | COMPAT_EV_ONESHOT | COMPAT_EV_CLEAR,
                      kAllNotes, 0, udata);
        return compat_kevent(kq == -1 ? kq_ : kq, &kev, 1, nullptr, 0, nullptr);
    }

    // Collects up to nevents events within ms milliseconds, registering nothing. The time is split
    // into seconds and nanoseconds: 1500 gives {1, 500000000}. The list is cut to the number
    // returned; on an error it is empty, but the failed EXPECT still marks the test, so an empty
    // list is not mistaken for silence.
    std::vector<compat_kevent_rec> wait(int ms, int nevents = 64)
    {
        std::vector<compat_kevent_rec> events(nevents);
        struct timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
        int n = compat_kevent(kq_, nullptr, 0, events.data(), nevents, &timeout);
        EXPECT_GE(n, 0) << strerror(errno);
        events.resize(n < 0 ? 0 : n);
        return events;
    }

    // Runs body in a child process (for namespaces the test process must not
    // enter) and returns its exit status.
    static int run_in_child(const std::function<int()> &body)
    {
        // The child ends with _exit so that it runs none of the exit handlers or stream flushes
        // inherited from the test process. A child killed by a signal gives 128 plus the signal
        // number, for example 137 for signal 9, which cannot be taken for kChildSkip or one of the
        // small codes the bodies return.
        pid_t pid = fork();
        if (pid == 0)
            _exit(body());
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path root_;
    int kq_ = -1;
    std::vector<int> fds_;
};

// Requires exactly one event, so it also proves that several kernel events were merged into one.
// The user pointer is compared by address: tests pass the address of a local variable and never
// look at its value.
void expect_note(const std::vector<compat_kevent_rec> &events, int fd, unsigned int note, void *udata)
{
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ident, uintptr_t(fd));
    EXPECT_EQ(events[0].filter, COMPAT_EVFILT_VNODE);
    EXPECT_TRUE(events[0].flags & COMPAT_EV_ONESHOT);
    EXPECT_EQ(events[0].fflags, note);
    EXPECT_EQ(events[0].udata, udata);
}

// Each way of changing a directory's entries must give a single write note.
TEST_F(KqueueTest, EntryChangesAreWrites)
{
    // prepare runs before the registration and act after it, so only what act does may be
    // reported.
    struct Case {
        const char *name;
        std::function<void(const fs::path &dir, const fs::path &outside)> prepare, act;
    };
    auto nothing = [](const fs::path &, const fs::path &) {};
    const Case cases[] = {
        {"file created", nothing, [](auto &dir, auto &) { touch(dir / "1"); }},
        {"file removed", [](auto &dir, auto &) { touch(dir / "1"); },
         [](auto &dir, auto &) { fs::remove(dir / "1"); }},
        {"file renamed in", [](auto &, auto &out) { touch(out / "1"); },
         [](auto &dir, auto &out) { fs::rename(out / "1", dir / "1"); }},
        {"file renamed out", [](auto &dir, auto &) { touch(dir / "1"); },
         [](auto &dir, auto &out) { fs::rename(dir / "1", out / "1"); }},
        {"file renamed inside", [](auto &dir, auto &) { touch(dir / "1"); },
         [](auto &dir, auto &) { fs::rename(dir / "1", dir / "2"); }},
        {"sub-directory created", nothing, [](auto &dir, auto &) { fs::create_directory(dir / "sub"); }},
        {"file written and closed", [](auto &dir, auto &) { touch(dir / "1"); },
         [](auto &dir, auto &) {
             // Needs a file that exists already, so that the write and the close are the only
             // changes.
             int fd = open((dir / "1").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(write(fd, "x", 1), 1);
             close(fd);
         }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case keeps what one leaves behind out of the next.
        std::string rel = "case" + std::to_string(n++);
        // outside is the parent of the watched directory: not watched itself, but on the same file
        // system, which rename needs.
        fs::path dir = root_ / rel / "dir", outside = root_ / rel;
        int fd = open_dir(rel + "/dir");
        c.prepare(dir, outside);
        int marker = 0;
        ASSERT_EQ(watch(fd, &marker), 0);
        c.act(dir, outside);
        expect_note(wait(200), fd, COMPAT_NOTE_WRITE, &marker);
    }
}

// Data written through a descriptor that is still open gives no event; the close does. A reader
// woken by the event therefore finds the whole message rather than its first part.
TEST_F(KqueueTest, SlowWriteIsReportedWhenTheFileIsClosed)
{
    int dfd = open_dir("d");
    touch(root_ / "d" / "msg");
    ASSERT_EQ(watch(dfd, nullptr), 0);
    int fd = open((root_ / "d" / "msg").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(write(fd, "Subject: x\n", 11), 11);
    EXPECT_TRUE(wait(50).empty());
    close(fd);
    expect_note(wait(200), dfd, COMPAT_NOTE_WRITE, nullptr);
}

// The sub-directory is made before the registration, since its creation would itself be a write to
// the parent.
TEST_F(KqueueTest, ChangesInSubDirectoriesAreNotTheParentsWrites)
{
    int fd = open_dir("d");
    open_dir("d/sub");
    ASSERT_EQ(watch(fd, nullptr), 0);
    touch(root_ / "d" / "sub" / "1");
    EXPECT_TRUE(wait(50).empty());
}

// The caller holds the directory open, so the kernel itself reports no removal.
TEST_F(KqueueTest, RemovedDirectoryIsDeleted)
{
    int fd = open_dir("d");
    int marker = 0;
    ASSERT_EQ(watch(fd, &marker), 0);
    // fs::remove deletes only an empty directory, hence nothing is put into it first.
    fs::remove(root_ / "d");
    expect_note(wait(200), fd, COMPAT_NOTE_DELETE, &marker);
}

// The two removals are one write for the parent and a deletion for each child, three events in one
// call. Their order is left open, so each is recognised by its user pointer.
TEST_F(KqueueTest, SiblingsRemovedTogetherAreAllDeleted)
{
    int parent = open_dir("p"), x = open_dir("p/x"), y = open_dir("p/y");
    int px = 0, py = 0, pp = 0;
    ASSERT_EQ(watch(parent, &pp), 0);
    ASSERT_EQ(watch(x, &px), 0);
    ASSERT_EQ(watch(y, &py), 0);
    fs::remove(root_ / "p" / "x");
    fs::remove(root_ / "p" / "y");
    auto events = wait(200);
    ASSERT_EQ(events.size(), 3u);
    for (const auto &ev : events) {
        if (ev.udata == &pp)
            EXPECT_EQ(ev.fflags, COMPAT_NOTE_WRITE);
        else
            EXPECT_EQ(ev.fflags, COMPAT_NOTE_DELETE) << (ev.udata == &px ? "x" : "y");
    }
}

// The first event uses up the registration, so the removal that follows is not reported at once.
// Renewing it on the still open descriptor succeeds and gives the deletion straight away;
// otherwise a caller would wait for a directory that is gone.
TEST_F(KqueueTest, DirectoryRemovedBeforeRenewalIsDeletedOnRenewal)
{
    int fd = open_dir("d");
    touch(root_ / "d" / "1");
    ASSERT_EQ(watch(fd, nullptr), 0);
    fs::remove(root_ / "d" / "1");
    expect_note(wait(200), fd, COMPAT_NOTE_WRITE, nullptr);
    fs::remove(root_ / "d");
    EXPECT_TRUE(wait(50).empty());
    ASSERT_EQ(watch(fd, nullptr), 0);
    expect_note(wait(200), fd, COMPAT_NOTE_DELETE, nullptr);
}

// A registration belongs to the open descriptor, not to the path it was opened by. After each
// rename the directory must still report its own changes, wherever it now lies.
TEST_F(KqueueTest, RenamedDirectoryIsFollowedUnderItsNewName)
{
    int fd = open_dir("d");
    open_dir("elsewhere");
    int marker = 0;
    ASSERT_EQ(watch(fd, &marker), 0);
    fs::rename(root_ / "d", root_ / "d2");
    expect_note(wait(200), fd, COMPAT_NOTE_RENAME, &marker);

    // The rename used up the registration, so it is renewed here, as after each later event.
    ASSERT_EQ(watch(fd, &marker), 0);
    touch(root_ / "d2" / "1");
    expect_note(wait(200), fd, COMPAT_NOTE_WRITE, &marker);

    // Moved under another parent: its removal must show there.
    ASSERT_EQ(watch(fd, &marker), 0);
    fs::rename(root_ / "d2", root_ / "elsewhere" / "d3");
    expect_note(wait(200), fd, COMPAT_NOTE_RENAME, &marker);
    ASSERT_EQ(watch(fd, &marker), 0);
    // The file has to go first, because the directory must be empty to be removed below. This also
    // checks that entry changes are seen at the new place.
    fs::remove(root_ / "elsewhere" / "d3" / "1");
    expect_note(wait(200), fd, COMPAT_NOTE_WRITE, &marker);
    ASSERT_EQ(watch(fd, &marker), 0);
    fs::remove(root_ / "elsewhere" / "d3");
    expect_note(wait(200), fd, COMPAT_NOTE_DELETE, &marker);
}

// Two files created before the wait give one event, and the registration is then spent.
TEST_F(KqueueTest, RegistrationFiresOnceUntilRenewed)
{
    int fd = open_dir("d");
    ASSERT_EQ(watch(fd, nullptr), 0);
    touch(root_ / "d" / "1");
    touch(root_ / "d" / "2");
    expect_note(wait(200), fd, COMPAT_NOTE_WRITE, nullptr);
    EXPECT_TRUE(wait(50).empty());

    // What happened while it was not registered is not reported later.
    touch(root_ / "d" / "3");
    ASSERT_EQ(watch(fd, nullptr), 0);
    EXPECT_TRUE(wait(50).empty());
    touch(root_ / "d" / "4");
    expect_note(wait(200), fd, COMPAT_NOTE_WRITE, nullptr);
}

// Two descriptors of the same directory are two registrations, each with its own user pointer, and
// they are reported in the order in which they were made.
TEST_F(KqueueTest, TwoDescriptorsOfOneDirectoryBothFire)
{
    int a = open_dir("d"), b = open_dir("d");
    int ma = 0, mb = 0;
    ASSERT_EQ(watch(a, &ma), 0);
    ASSERT_EQ(watch(b, &mb), 0);
    touch(root_ / "d" / "1");
    auto events = wait(200);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].udata, &ma);
    EXPECT_EQ(events[1].udata, &mb);

    // Dropping one keeps the other's watch.
    compat_kevent_rec del;
    compat_ev_set(&del, a, COMPAT_EVFILT_VNODE, COMPAT_EV_DELETE, 0, 0, nullptr);
    // Both were used up by the first file, so both are renewed before one is deleted; otherwise
    // there would be nothing to delete.
    ASSERT_EQ(watch(a, &ma), 0);
    ASSERT_EQ(watch(b, &mb), 0);
    ASSERT_EQ(compat_kevent(kq_, &del, 1, nullptr, 0, nullptr), 0);
    touch(root_ / "d" / "2");
    expect_note(wait(200), b, COMPAT_NOTE_WRITE, &mb);
}

TEST_F(KqueueTest, ClosedDescriptorReportsNothing)
{
    // Opened directly and not through open_dir, because the test closes it and TearDown would
    // close the number again.
    int fd = open((root_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int marker = 0;
    ASSERT_EQ(watch(fd, &marker), 0);
    close(fd);
    // The directory still exists and does change; only the closed descriptor keeps this from being
    // reported.
    touch(root_ / "1");
    EXPECT_TRUE(wait(50).empty());
}

// Three events are pending but the list holds two. The third must be kept for the next call, and
// no event may be lost or given twice; they come in the order of the changes.
TEST_F(KqueueTest, EventsBeyondTheListWaitForTheNextCall)
{
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        fds[i] = open_dir("d" + std::to_string(i));
        ASSERT_EQ(watch(fds[i], &fds[i]), 0);
        touch(root_ / ("d" + std::to_string(i)) / "1");
    }
    auto first = wait(200, 2);
    auto second = wait(200, 2);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(first[0].udata, &fds[0]);
    EXPECT_EQ(first[1].udata, &fds[1]);
    EXPECT_EQ(second[0].udata, &fds[2]);
}

TEST_F(KqueueTest, DeleteDropsTheRegistration)
{
    int fd = open_dir("d");
    ASSERT_EQ(watch(fd, nullptr), 0);
    compat_kevent_rec del;
    compat_ev_set(&del, fd, COMPAT_EVFILT_VNODE, COMPAT_EV_DELETE, 0, 0, nullptr);
    // A deletion that succeeds returns 0 and gives no record.
    ASSERT_EQ(compat_kevent(kq_, &del, 1, nullptr, 0, nullptr), 0);
    touch(root_ / "d" / "1");
    EXPECT_TRUE(wait(50).empty());

    // Nothing left to delete: an error record, or -1 when there is no room for one.
    compat_kevent_rec out;
    ASSERT_EQ(compat_kevent(kq_, &del, 1, &out, 1, nullptr), 1);
    EXPECT_EQ(out.flags, COMPAT_EV_ERROR);
    EXPECT_EQ(out.data, ENOENT);
    errno = 0;
    EXPECT_EQ(compat_kevent(kq_, &del, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(KqueueTest, FailedChangesGiveErrorRecordsAndTheRestApply)
{
    int dir = open_dir("d");
    touch(root_ / "file");
    int file = open((root_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
    fds_.push_back(file);
    // Duplicating and closing at once leaves a number that is known not to be open. Nothing may be
    // opened between here and the call below, or it could be given out again.
    int closed = dup(dir);
    close(closed);

    const unsigned short add = COMPAT_EV_ADD | COMPAT_EV_ONESHOT;
    // error is the value expected in the record's data field, with 0 for success.
    struct Case {
        const char *name;
        compat_kevent_rec change;
        int error;
    };
    int tag = 0;
    const Case cases[] = {
        {"regular file", {uintptr_t(file), COMPAT_EVFILT_VNODE, add, kAllNotes, 0, &tag}, ENOTDIR},
        {"closed descriptor", {uintptr_t(closed), COMPAT_EVFILT_VNODE, add, kAllNotes, 0, &tag}, EBADF},
        {"not one-shot", {uintptr_t(dir), COMPAT_EVFILT_VNODE, COMPAT_EV_ADD, kAllNotes, 0, &tag}, EINVAL},
        {"unknown note", {uintptr_t(dir), COMPAT_EVFILT_VNODE, add, 0x4, 0, &tag}, EINVAL},
        {"unknown filter", {uintptr_t(dir), -2, COMPAT_EV_ADD, 0, 0, &tag}, EINVAL},
        {"no action", {uintptr_t(dir), COMPAT_EVFILT_VNODE, COMPAT_EV_ONESHOT, kAllNotes, 0, &tag}, EINVAL},
        {"read on closed", {uintptr_t(closed), COMPAT_EVFILT_READ, COMPAT_EV_ADD, 0, 0, &tag}, EBADF},
        {"receipt", {uintptr_t(dir), COMPAT_EVFILT_VNODE, add | COMPAT_EV_RECEIPT, kAllNotes, 0, &tag}, 0},
    };
    std::vector<compat_kevent_rec> changes;
    for (const Case &c : cases)
        changes.push_back(c.change);
    // All changes go in one call, with room for a record each. A failure must not stop the changes
    // after it, so the valid one stands last.
    std::vector<compat_kevent_rec> out(64);
    int n = compat_kevent(kq_, changes.data(), int(changes.size()), out.data(), 64, nullptr);
    // A successful change normally gives no record; COMPAT_EV_RECEIPT asks for one with error 0.
    // Every case therefore yields exactly one record, in the order of the changes, and index i
    // fits both lists.
    ASSERT_EQ(n, int(std::size(cases)));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(out[i].flags, COMPAT_EV_ERROR);
        EXPECT_EQ(out[i].data, cases[i].error);
        EXPECT_EQ(out[i].ident, cases[i].change.ident);
        EXPECT_EQ(out[i].udata, &tag);
    }
    // The receipted registration stands.
    touch(root_ / "d" / "1");
    expect_note(wait(200), dir, COMPAT_NOTE_WRITE, &tag);
}

TEST_F(KqueueTest, TimeoutReturnsNoEvents)
{
    int fd = open_dir("d");
    ASSERT_EQ(watch(fd, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait(100).empty());
    // A steady clock is used, so a change of the system time cannot distort the measure.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // A timeout of zero looks once and returns without waiting.
    EXPECT_TRUE(wait(0).empty());

    // One more than the largest valid tv_nsec, 999999999.
    struct timespec bad = {0, 1000000000};
    compat_kevent_rec out;
    errno = 0;
    EXPECT_EQ(compat_kevent(kq_, nullptr, 0, &out, 1, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    // A number far above any descriptor opened here, so it refers to no queue.
    EXPECT_EQ(compat_kevent(kq_ + 1000, nullptr, 0, &out, 1, nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(KqueueTest, ReadRegistrationFiresOnData)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Only this end goes to the fixture, because the test closes the other one itself.
    fds_.push_back(sv[0]);
    int marker = 0;
    compat_kevent_rec add;
    // Without COMPAT_EV_ONESHOT the registration stays until it is deleted, unlike those for
    // directories.
    compat_ev_set(&add, sv[0], COMPAT_EVFILT_READ, COMPAT_EV_ADD, 0, 0, &marker);
    ASSERT_EQ(compat_kevent(kq_, &add, 1, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(wait(50).empty());

    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    for (int pass = 0; pass < 2; ++pass) {  // level-triggered: data not read fires again
        auto events = wait(200);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].ident, uintptr_t(sv[0]));
        EXPECT_EQ(events[0].filter, COMPAT_EVFILT_READ);
        // The number of bytes waiting to be read. Nothing is read between the passes, so it is 3
        // both times.
        EXPECT_EQ(events[0].data, 3);
        EXPECT_EQ(events[0].udata, &marker);
        EXPECT_FALSE(events[0].flags & COMPAT_EV_EOF);
    }

    compat_kevent_rec del;
    compat_ev_set(&del, sv[0], COMPAT_EVFILT_READ, COMPAT_EV_DELETE, 0, 0, nullptr);
    ASSERT_EQ(compat_kevent(kq_, &del, 1, nullptr, 0, nullptr), 0);
    // The three bytes are still unread, so the silence comes from the deletion alone.
    EXPECT_TRUE(wait(50).empty());

    // Renewing every pass, as the monitor does, is harmless.
    ASSERT_EQ(compat_kevent(kq_, &add, 1, nullptr, 0, nullptr), 0);
    ASSERT_EQ(compat_kevent(kq_, &add, 1, nullptr, 0, nullptr), 0);
    close(sv[1]);
    // Two identical additions are one registration, so one event comes, now with the end-of-file
    // flag because the peer is closed.
    auto events = wait(200);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].flags & COMPAT_EV_EOF);
}

TEST_F(KqueueTest, WaitingEventsAndWakeUpComeTogether)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    int fd = open_dir("d");
    compat_kevent_rec changes[2];
    compat_ev_set(&changes[0], sv[0], COMPAT_EVFILT_READ, COMPAT_EV_ADD, 0, 0, nullptr);
    compat_ev_set(&changes[1], fd, COMPAT_EVFILT_VNODE, COMPAT_EV_ADD | COMPAT_EV_ONESHOT, kAllNotes, 0,
                  &fd);
    // One call makes both registrations, of different filters.
    ASSERT_EQ(compat_kevent(kq_, changes, 2, nullptr, 0, nullptr), 0);
    touch(root_ / "d" / "1");
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    auto events = wait(200);
    ASSERT_EQ(events.size(), 2u);
    // The directory changed before the data was written, yet the read event comes first.
    EXPECT_EQ(events[0].filter, COMPAT_EVFILT_READ);
    EXPECT_EQ(events[1].udata, &fd);
}

// When the kernel's queue overflows, it is no longer known which directories changed, so each
// registered one must be reported as written. The caller then looks at a few too many, but misses
// none.
TEST_F(KqueueTest, OverflowReportsEveryDirectory)
{
    const char *limit_path = "/proc/sys/fs/inotify/max_queued_events";
    // Writing this file takes privileges the test may not have; it is then skipped.
    FILE *f = fopen(limit_path, "r+");
    if (f == nullptr)
        GTEST_SKIP() << limit_path << " is not writable";
    long saved = 0;
    ASSERT_EQ(fscanf(f, "%ld", &saved), 1);
    // The limit is taken when the queue is made: lowered for that moment only.
    rewind(f);
    fprintf(f, "4\n");
    // The value has to reach the kernel before the queue is made, not stay in the stream's buffer.
    // The old one is written back right after, since the setting holds for the whole machine.
    fflush(f);
    int kq = compat_kqueue();
    rewind(f);
    fprintf(f, "%ld\n", saved);
    fclose(f);
    ASSERT_NE(kq, -1);

    int busy = open_dir("busy"), quiet = open_dir("quiet");
    int mb = 0, mq = 0;
    ASSERT_EQ(watch(busy, &mb, kq), 0);
    ASSERT_EQ(watch(quiet, &mq, kq), 0);
    // Twenty new files give far more kernel events than the four that the queue holds.
    for (int i = 0; i < 20; ++i)
        touch(root_ / "busy" / std::to_string(i));

    std::vector<compat_kevent_rec> events(64);
    struct timespec timeout = {0, 200000000};
    // Called directly, because wait() only reads the fixture's own queue.
    int n = compat_kevent(kq, nullptr, 0, events.data(), 64, &timeout);
    ASSERT_EQ(n, 2);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(events[i].fflags, COMPAT_NOTE_WRITE);
    EXPECT_TRUE((events[0].udata == &mq) || (events[1].udata == &mq)) << "the quiet one is reported too";

    // After an overflow the queue must work as before: a renewed registration reports only its own
    // directory.
    ASSERT_EQ(watch(quiet, &mq, kq), 0);
    touch(root_ / "quiet" / "1");
    n = compat_kevent(kq, nullptr, 0, events.data(), 64, &timeout);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(events[0].udata, &mq);
    compat_kqueue_close(kq);
}

// Running out of watches must reach the caller as ENOSPC. The child's status is 0 for success,
// kChildSkip where the limit cannot be lowered, and 2 to 5 for the step that failed.
TEST_F(KqueueTest, WatchLimitIsEnospc)
{
    fs::path root = root_;
    int status = run_in_child([root] {
        // A user namespace of its own carries its own limit, leaving the
        // machine's alone.
        if (unshare(CLONE_NEWUSER) == -1)
            return kChildSkip;
        FILE *f = fopen("/proc/sys/user/max_inotify_watches", "w");
        if (f == nullptr)
            return kChildSkip;
        fprintf(f, "3\n");
        // The number is buffered until the stream is closed, so a refused write shows up here.
        if (fclose(f) != 0)
            return kChildSkip;
        int kq = compat_kqueue();
        if (kq == -1)
            return 2;
        for (int i = 0; i < 10; ++i) {
            fs::path dir = root / ("d" + std::to_string(i));
            fs::create_directory(dir);
            int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            compat_kevent_rec kev, out;
            // COMPAT_EV_RECEIPT gives a record for success as well, so each round can read its
            // outcome from out.data.
            compat_ev_set(&kev, fd, COMPAT_EVFILT_VNODE,
                          COMPAT_EV_ADD | COMPAT_EV_ONESHOT | COMPAT_EV_RECEIPT, kAllNotes, 0, nullptr);
            if (compat_kevent(kq, &kev, 1, &out, 1, nullptr) != 1 || out.flags != COMPAT_EV_ERROR)
                return 3;
            // The error must be ENOSPC and must not come in the first round: at least one watch
            // has to succeed, or something other than the limit is at fault.
            if (out.data != 0)
                return i > 0 && out.data == ENOSPC ? 0 : 4;
        }
        // Ten directories were registered under a limit of three without an error.
        return 5;
    });
    if (status == kChildSkip)
        GTEST_SKIP() << "no user namespace to lower the watch limit in";
    EXPECT_EQ(status, 0);
}

// A file system that is unmounted under an open descriptor is reported as revoked, not as deleted.
// The mount is made in a child with its own mount namespace and so disappears with it.
TEST_F(KqueueTest, UnmountIsRevoke)
{
    fs::path mnt = root_ / "mnt";
    fs::create_directory(mnt);
    int status = run_in_child([mnt] {
        // The tree is made private first; mounts shared with the parent namespace would otherwise
        // carry the new one back to it.
        if (unshare(CLONE_NEWNS) == -1 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
            mount("compat-test", mnt.c_str(), "tmpfs", 0, nullptr) == -1)
            return kChildSkip;
        int kq = compat_kqueue();
        int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        compat_kevent_rec kev, out;
        compat_ev_set(&kev, fd, COMPAT_EVFILT_VNODE, COMPAT_EV_ADD | COMPAT_EV_ONESHOT, kAllNotes, 0, &kq);
        if (kq == -1 || compat_kevent(kq, &kev, 1, nullptr, 0, nullptr) == -1)
            return 2;
        // Lazily, since the watched descriptor keeps the file system busy.
        if (umount2(mnt.c_str(), MNT_DETACH) == -1)
            return 3;
        // A limit on the wait, so that a missing event ends the child with status 4 instead of
        // blocking the test.
        struct timespec timeout = {1, 0};
        int n = compat_kevent(kq, nullptr, 0, &out, 1, &timeout);
        return n == 1 && out.fflags == COMPAT_NOTE_REVOKE && out.udata == &kq ? 0 : 4;
    });
    if (status == kChildSkip)
        GTEST_SKIP() << "no mount namespace to mount a file system in";
    EXPECT_EQ(status, 0);
}

}  // namespace
