#include "compat/kqueue.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using InodeKey = std::pair<dev_t, ino_t>;

constexpr unsigned short kChangeFlags =
    COMPAT_EV_ADD | COMPAT_EV_DELETE | COMPAT_EV_ONESHOT | COMPAT_EV_CLEAR | COMPAT_EV_RECEIPT;
// What a registration keeps of its flags, and reports back in its events.
constexpr unsigned short kKeptFlags = COMPAT_EV_ONESHOT | COMPAT_EV_CLEAR;
constexpr unsigned int kVnodeNotes =
    COMPAT_NOTE_DELETE | COMPAT_NOTE_WRITE | COMPAT_NOTE_RENAME | COMPAT_NOTE_REVOKE;

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
// The kernel watches stay armed and one-shot is kept here: a directory's watch
// must go on seeing its sub-directories removed while its own registration
// waits to be renewed. That is how removals are noticed at all, because the
// kernel reports a directory's own removal only once its last descriptor is
// closed, and the caller holds one open.
constexpr uint32_t kWatchMask = kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A parent watched only for the removal of a registered sub-directory.
constexpr uint32_t kParentMask = IN_DELETE | IN_MOVED_TO | IN_ONLYDIR;

// epoll data of the queue's own descriptors; registered descriptors carry their number.
constexpr uint64_t kInotifyTag = UINT64_MAX;
constexpr uint64_t kMountsTag = UINT64_MAX - 1;

// Beyond this the wait is treated as unbounded (no overflow in the deadline).
constexpr time_t kForever = 1000L * 1000 * 1000;

InodeKey key_of(const struct stat &st) { return {st.st_dev, st.st_ino}; }

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The mount through which a descriptor reaches its file, 0 when unknown.
uint64_t mount_id(int fd)
{
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) == -1 || !(stx.stx_mask & STATX_MNT_ID))
        return 0;
    return stx.stx_mnt_id;
}

// One watched directory (an inode: two descriptors of it share the watch).
struct Dir {
    int wd = -1;                  // -1 once the kernel has dropped the watch
    uint32_t mask = 0;            // of the watch; it only ever widens
    uint64_t mnt_id = 0;
    InodeKey parent{};            // where the directory's removal shows as an entry removal
    bool holds_parent = false;    // counted in the parent's children
    bool parent_stale = true;     // not looked up since the directory was found or moved
    bool revoked = false;         // its mount is gone
    int children = 0;             // registered directories watching this one as their parent
    std::vector<uintptr_t> regs;  // registrations on it, by descriptor
};

struct VnodeReg {
    InodeKey dir;
    void *udata = nullptr;
    unsigned short flags = 0;
    unsigned int fflags = 0;
    unsigned int fired = 0;  // notes seen and not yet delivered
};

struct ReadReg {
    void *udata;
    unsigned short flags;
};

class Watcher {
  public:
    Watcher(int epfd, int infd, int mountsfd) : epfd_(epfd), infd_(infd), mountsfd_(mountsfd) {}
    ~Watcher()
    {
        close(infd_);
        if (mountsfd_ != -1)
            close(mountsfd_);
    }
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    int kevent(const compat_kevent_rec *changes, int nchanges, compat_kevent_rec *events,
               int nevents, const struct timespec *timeout);

  private:
    int apply(const compat_kevent_rec &kev);
    int add_read(const compat_kevent_rec &kev);
    int delete_read(const compat_kevent_rec &kev);
    int add_vnode(const compat_kevent_rec &kev);
    int delete_vnode(const compat_kevent_rec &kev);

    Dir *watch_dir(int fd, const InodeKey &key, uint32_t mask);
    void refresh_parent(Dir &d, const InodeKey &key, int fd);
    void release(const InodeKey &key);
    void remove_vnode(uintptr_t ident);
    void drop_orphans();

    int collect(compat_kevent_rec *events, int nevents, const struct timespec *timeout);
    bool read_event(const epoll_event &ev, compat_kevent_rec *out);
    int drain_inotify();
    void on_inotify(const inotify_event &ev);
    void on_overflow();
    void check_mounts();
    void check_removed(const InodeKey &key, const Dir &d);
    void sweep_removed();
    void fire(uintptr_t ident, unsigned int notes);
    void fire_dir(const Dir &d, unsigned int notes);
    int deliver(compat_kevent_rec *out, int room);

    int epfd_;
    int infd_;
    int mountsfd_;
    std::map<InodeKey, Dir> dirs_;               // node-based: Dir references stay valid
    std::unordered_map<int, InodeKey> wds_;      // kernel watch to directory
    std::unordered_map<uintptr_t, VnodeReg> vnodes_;
    std::unordered_map<uintptr_t, ReadReg> reads_;
    std::deque<uintptr_t> fired_;                // registrations in the order they fired
    std::vector<InodeKey> orphans_;              // directories that may have lost their last use
    std::vector<InodeKey> swept_parents_;        // directories that lost a sub-directory
    std::vector<epoll_event> ready_;
    std::unique_ptr<char[]> inbuf_;
};

int Watcher::kevent(const compat_kevent_rec *changes, int nchanges, compat_kevent_rec *events,
                    int nevents, const struct timespec *timeout)
{
    if (nchanges < 0 || nevents < 0) {
        errno = EINVAL;
        return -1;
    }
    int nout = 0;
    for (int i = 0; i < nchanges; ++i) {
        int err = apply(changes[i]);
        if (err == 0 && !(changes[i].flags & COMPAT_EV_RECEIPT))
            continue;
        if (nout == nevents) {
            if (err == 0)
                continue;
            drop_orphans();
            errno = err;
            return -1;
        }
        events[nout] = changes[i];
        events[nout].flags = COMPAT_EV_ERROR;
        events[nout].data = err;
        ++nout;
    }
    drop_orphans();
    if (nout > 0 || nevents == 0)
        return nout;
    return collect(events, nevents, timeout);
}

int Watcher::apply(const compat_kevent_rec &kev)
{
    unsigned short action = kev.flags & (COMPAT_EV_ADD | COMPAT_EV_DELETE);
    if ((kev.flags & ~kChangeFlags) || (action != COMPAT_EV_ADD && action != COMPAT_EV_DELETE))
        return EINVAL;
    // The queue's own descriptors are not the caller's to register.
    if (kev.ident > INT_MAX || int(kev.ident) == infd_ || int(kev.ident) == mountsfd_)
        return EBADF;
    switch (kev.filter) {
    case COMPAT_EVFILT_READ:
        return action == COMPAT_EV_ADD ? add_read(kev) : delete_read(kev);
    case COMPAT_EVFILT_VNODE:
        return action == COMPAT_EV_ADD ? add_vnode(kev) : delete_vnode(kev);
    default:
        return EINVAL;
    }
}

int Watcher::add_read(const compat_kevent_rec &kev)
{
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    if (kev.flags & COMPAT_EV_ONESHOT)
        ev.events |= EPOLLONESHOT;
    if (kev.flags & COMPAT_EV_CLEAR)
        ev.events |= EPOLLET;
    ev.data.u64 = kev.ident;
    int fd = int(kev.ident);
    // epoll forgets a descriptor once it is closed, so it is the one to ask
    // whether a registration still stands.
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) == -1 &&
        (errno != EEXIST || epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) == -1))
        return errno;
    reads_[kev.ident] = {kev.udata, static_cast<unsigned short>(kev.flags & kKeptFlags)};
    return 0;
}

int Watcher::delete_read(const compat_kevent_rec &kev)
{
    if (epoll_ctl(epfd_, EPOLL_CTL_DEL, int(kev.ident), nullptr) == -1)
        return errno;
    reads_.erase(kev.ident);
    return 0;
}

int Watcher::add_vnode(const compat_kevent_rec &kev)
{
    if (!(kev.flags & COMPAT_EV_ONESHOT) || (kev.fflags & ~kVnodeNotes))
        return EINVAL;
    int fd = int(kev.ident);
    struct stat st;
    if (fstat(fd, &st) == -1)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    InodeKey key = key_of(st);

    auto it = vnodes_.find(kev.ident);
    if (it != vnodes_.end() && it->second.dir != key) {
        // The descriptor was closed and its number now names another directory.
        remove_vnode(kev.ident);
        it = vnodes_.end();
    }
    if (it == vnodes_.end()) {
        Dir *d = watch_dir(fd, key, kWatchMask);
        if (d == nullptr)
            return errno;
        d->regs.push_back(kev.ident);
        it = vnodes_.emplace(kev.ident, VnodeReg{key}).first;
    }
    VnodeReg &reg = it->second;
    reg.udata = kev.udata;
    reg.flags = kev.flags & kKeptFlags;
    reg.fflags = kev.fflags;

    Dir &d = dirs_.at(key);
    if (d.parent_stale)
        refresh_parent(d, key, fd);
    // No event will ever come for a directory that is already gone.
    if (st.st_nlink == 0)
        fire(kev.ident, COMPAT_NOTE_DELETE);
    if (d.revoked)
        fire(kev.ident, COMPAT_NOTE_REVOKE);
    return 0;
}

int Watcher::delete_vnode(const compat_kevent_rec &kev)
{
    if (!vnodes_.contains(kev.ident))
        return ENOENT;
    remove_vnode(kev.ident);
    return 0;
}

// The directory's record, with a kernel watch; null with errno when the
// kernel refuses the watch (ENOSPC: the per-user watch limit).
Dir *Watcher::watch_dir(int fd, const InodeKey &key, uint32_t mask)
{
    auto [it, inserted] = dirs_.try_emplace(key);
    Dir &d = it->second;
    if (d.wd != -1 && (d.mask & mask) == mask)
        return &d;
    // Through the descriptor rather than a path, so that the watch is on
    // this very directory and keeps following it when it is renamed.
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int wd = inotify_add_watch(infd_, path, d.mask | mask);
    if (wd == -1) {
        int err = errno;
        if (inserted)
            dirs_.erase(it);
        errno = err;
        return nullptr;
    }
    // A watch the kernel dropped leaves its old number mapped until its
    // IN_IGNORED is read.
    d.wd = wd;
    d.mask |= mask;
    wds_[wd] = key;
    if (mask == kWatchMask && d.mnt_id == 0)
        d.mnt_id = mount_id(fd);
    return &d;
}

// Watches the directory's parent, where its removal shows. Best effort: a
// parent that cannot be read leaves the removal to be found at the next
// registration.
void Watcher::refresh_parent(Dir &d, const InodeKey &key, int fd)
{
    d.parent_stale = false;
    if (d.holds_parent) {
        d.holds_parent = false;
        release(d.parent);
    }
    int pfd = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pfd == -1)
        return;
    struct stat st;
    if (fstat(pfd, &st) == 0 && key_of(st) != key) {
        if (Dir *p = watch_dir(pfd, key_of(st), kParentMask)) {
            ++p->children;
            d.parent = key_of(st);
            d.holds_parent = true;
        }
    }
    close(pfd);
}

void Watcher::release(const InodeKey &key)
{
    auto it = dirs_.find(key);
    if (it != dirs_.end() && --it->second.children == 0 && it->second.regs.empty())
        orphans_.push_back(key);
}

void Watcher::remove_vnode(uintptr_t ident)
{
    auto it = vnodes_.find(ident);
    Dir &d = dirs_.at(it->second.dir);
    std::erase(d.regs, ident);
    if (d.regs.empty() && d.children == 0)
        orphans_.push_back(it->second.dir);
    vnodes_.erase(it);
}

// Directories lose their watch only here, at the start of a call, so that a
// one-shot registration delivered by the previous call keeps its watch while
// the caller renews it.
void Watcher::drop_orphans()
{
    while (!orphans_.empty()) {
        InodeKey key = orphans_.back();
        orphans_.pop_back();
        auto it = dirs_.find(key);
        if (it == dirs_.end() || !it->second.regs.empty() || it->second.children > 0)
            continue;
        Dir &d = it->second;
        if (d.wd != -1) {
            inotify_rm_watch(infd_, d.wd);
            wds_.erase(d.wd);
        }
        bool holds_parent = d.holds_parent;
        InodeKey parent = d.parent;
        dirs_.erase(it);
        if (holds_parent)
            release(parent);
    }
}

int Watcher::collect(compat_kevent_rec *events, int nevents, const struct timespec *timeout)
{
    int64_t deadline = -1;
    if (timeout != nullptr) {
        if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000) {
            errno = EINVAL;
            return -1;
        }
        if (timeout->tv_sec < kForever)
            deadline = monotonic_ns() + int64_t{timeout->tv_sec} * 1000000000 + timeout->tv_nsec;
    }
    ready_.resize(nevents);
    for (;;) {
        int wait_ms = -1;
        if (!fired_.empty()) {
            wait_ms = 0;
        } else if (deadline != -1) {
            // Rounded up: waking early would only make the caller spin.
            int64_t left = std::max<int64_t>(deadline - monotonic_ns(), 0);
            wait_ms = int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
        }
        int n = epoll_wait(epfd_, ready_.data(), nevents, wait_ms);
        if (n == -1)
            return -1;
        int nout = 0;
        for (int i = 0; i < n; ++i) {
            uint64_t tag = ready_[i].data.u64;
            if (tag == kInotifyTag) {
                if (drain_inotify() == -1)
                    return -1;
            } else if (tag == kMountsTag) {
                check_mounts();
            } else if (read_event(ready_[i], &events[nout])) {
                ++nout;
            }
        }
        sweep_removed();
        nout += deliver(events + nout, nevents - nout);
        if (nout > 0 || (deadline != -1 && monotonic_ns() >= deadline))
            return nout;
    }
}

bool Watcher::read_event(const epoll_event &ev, compat_kevent_rec *out)
{
    uintptr_t ident = ev.data.u64;
    auto it = reads_.find(ident);
    if (it == reads_.end())
        return false;
    int fd = int(ident);
    int avail = 0;
    if (ioctl(fd, FIONREAD, &avail) == -1)
        avail = 0;
    unsigned short flags = it->second.flags;
    if (ev.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR))
        flags |= COMPAT_EV_EOF;
    compat_ev_set(out, ident, COMPAT_EVFILT_READ, flags, 0, avail, it->second.udata);
    if (it->second.flags & COMPAT_EV_ONESHOT) {
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
        reads_.erase(it);
    }
    return true;
}

int Watcher::drain_inotify()
{
    constexpr size_t kSize = 64 * 1024;
    if (!inbuf_)
        inbuf_ = std::make_unique<char[]>(kSize);
    for (;;) {
        ssize_t n = read(infd_, inbuf_.get(), kSize);
        if (n == -1)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        for (ssize_t off = 0; off < n;) {
            inotify_event ev;
            memcpy(&ev, inbuf_.get() + off, sizeof ev);
            on_inotify(ev);
            off += ssize_t(sizeof ev + ev.len);
        }
    }
}

void Watcher::on_inotify(const inotify_event &ev)
{
    if (ev.mask & IN_Q_OVERFLOW) {
        on_overflow();
        return;
    }
    auto w = wds_.find(ev.wd);
    if (w == wds_.end())
        return;
    InodeKey key = w->second;
    auto it = dirs_.find(key);
    if (ev.mask & IN_IGNORED) {
        wds_.erase(w);
        if (it != dirs_.end() && it->second.wd == ev.wd)
            it->second.wd = -1;
        return;
    }
    if (it == dirs_.end())
        return;
    Dir &d = it->second;
    unsigned int notes = 0;
    if (ev.mask & kEntryEvents)
        notes |= COMPAT_NOTE_WRITE;
    if (ev.mask & IN_DELETE_SELF)
        notes |= COMPAT_NOTE_DELETE;
    if (ev.mask & IN_MOVE_SELF) {
        notes |= COMPAT_NOTE_RENAME;
        d.parent_stale = true;
    }
    if (ev.mask & IN_UNMOUNT)
        notes |= COMPAT_NOTE_REVOKE;
    // Removed, or replaced by a rename: one of its sub-directories may be gone.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_DELETE | IN_MOVED_TO)))
        swept_parents_.push_back(key);
    fire_dir(d, notes);
}

// Notes were lost: every directory may have changed, and any may be gone.
void Watcher::on_overflow()
{
    for (auto &[key, d] : dirs_) {
        fire_dir(d, COMPAT_NOTE_WRITE);
        check_removed(key, d);
    }
}

// The kernel reports an unmount only once the last descriptor is closed, so a
// mount that has left the mount table is taken as the unmount.
void Watcher::check_mounts()
{
    std::string table;
    char buf[4096];
    ssize_t n;
    if (lseek(mountsfd_, 0, SEEK_SET) == -1)
        return;
    while ((n = read(mountsfd_, buf, sizeof buf)) > 0)
        table.append(buf, size_t(n));
    if (n == -1)
        return;
    std::vector<uint64_t> ids;
    for (size_t line = 0; line < table.size();) {
        ids.push_back(strtoull(table.c_str() + line, nullptr, 10));
        size_t end = table.find('\n', line);
        line = end == std::string::npos ? table.size() : end + 1;
    }
    std::sort(ids.begin(), ids.end());
    for (auto &[key, d] : dirs_) {
        if (d.revoked || d.mnt_id == 0 || std::binary_search(ids.begin(), ids.end(), d.mnt_id))
            continue;
        d.revoked = true;
        fire_dir(d, COMPAT_NOTE_REVOKE);
    }
}

void Watcher::check_removed(const InodeKey &key, const Dir &d)
{
    for (uintptr_t ident : d.regs) {
        struct stat st;
        if (fstat(int(ident), &st) == 0 && key_of(st) == key && st.st_nlink == 0)
            fire(ident, COMPAT_NOTE_DELETE);
    }
}

void Watcher::sweep_removed()
{
    if (swept_parents_.empty())
        return;
    std::sort(swept_parents_.begin(), swept_parents_.end());
    for (const auto &[key, d] : dirs_) {
        if (d.holds_parent && !d.regs.empty() &&
            std::binary_search(swept_parents_.begin(), swept_parents_.end(), d.parent))
            check_removed(key, d);
    }
    swept_parents_.clear();
}

void Watcher::fire(uintptr_t ident, unsigned int notes)
{
    VnodeReg &reg = vnodes_.at(ident);
    notes &= reg.fflags;
    if (notes == 0)
        return;
    if (reg.fired == 0)
        fired_.push_back(ident);
    reg.fired |= notes;
}

void Watcher::fire_dir(const Dir &d, unsigned int notes)
{
    for (uintptr_t ident : d.regs)
        fire(ident, notes);
}

int Watcher::deliver(compat_kevent_rec *out, int room)
{
    int n = 0;
    while (n < room && !fired_.empty()) {
        uintptr_t ident = fired_.front();
        fired_.pop_front();
        auto it = vnodes_.find(ident);
        // Deleted, or delivered and renewed, since it fired.
        if (it == vnodes_.end() || it->second.fired == 0)
            continue;
        VnodeReg reg = it->second;
        remove_vnode(ident);
        struct stat st;
        if (fstat(int(ident), &st) == -1 || key_of(st) != reg.dir)
            continue;  // closed since it was registered
        compat_ev_set(&out[n++], ident, COMPAT_EVFILT_VNODE, reg.flags, reg.fired, 0, reg.udata);
    }
    return n;
}

std::mutex &registry_lock()
{
    static std::mutex lock;
    return lock;
}

// Queues by their descriptor, so that callers hold a plain int as with kqueue.
std::unordered_map<int, std::unique_ptr<Watcher>> &registry()
{
    static std::unordered_map<int, std::unique_ptr<Watcher>> queues;
    return queues;
}

Watcher *find_watcher(int kq)
{
    std::lock_guard<std::mutex> hold(registry_lock());
    auto it = registry().find(kq);
    return it == registry().end() ? nullptr : it->second.get();
}

}  // namespace

int compat_kqueue()
{
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd == -1)
        return -1;
    int infd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (infd == -1) {
        int err = errno;
        close(epfd);
        errno = err;
        return -1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kInotifyTag;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, infd, &ev) == -1) {
        int err = errno;
        close(infd);
        close(epfd);
        errno = err;
        return -1;
    }
    // Without /proc/self/mountinfo, unmounts go unnoticed; nothing else is lost.
    int mountsfd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (mountsfd != -1) {
        ev.events = EPOLLPRI;
        ev.data.u64 = kMountsTag;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, mountsfd, &ev) == -1) {
            close(mountsfd);
            mountsfd = -1;
        }
    }
    auto watcher = std::make_unique<Watcher>(epfd, infd, mountsfd);
    std::lock_guard<std::mutex> hold(registry_lock());
    // A queue still listed under this number was closed with plain close():
    // its descriptor is gone, only its other resources are left to free.
    registry()[epfd] = std::move(watcher);
    return epfd;
}

int compat_kqueue_close(int kq)
{
    std::unique_ptr<Watcher> watcher;
    {
        std::lock_guard<std::mutex> hold(registry_lock());
        auto it = registry().find(kq);
        if (it == registry().end()) {
            errno = EBADF;
            return -1;
        }
        watcher = std::move(it->second);
        registry().erase(it);
    }
    watcher.reset();
    return close(kq);
}

int compat_kevent(int kq, const compat_kevent_rec *changes, int nchanges,
                  compat_kevent_rec *events, int nevents, const struct timespec *timeout)
{
    Watcher *watcher = find_watcher(kq);
    if (watcher == nullptr) {
        errno = EBADF;
        return -1;
    }
    return watcher->kevent(changes, nchanges, events, nevents, timeout);
}
