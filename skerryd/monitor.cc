// The folder monitor: watches the folder directories through the kernel's
// event queue and has a changed folder gathered once it has been quiet for
// the settle delay.
#include "skerryd/monitor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <event2/event.h>

#include "compat/kqueue.h"
#include "skerryd/gather.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/skerryd.h"

namespace {

using watched_entry = watched_map::value_type;

constexpr int MONITOR_EVENTS = 64;
constexpr long NSEC_PER_SEC = 1000000000;
constexpr unsigned int FOLDER_NOTES =
    COMPAT_NOTE_DELETE | COMPAT_NOTE_WRITE | COMPAT_NOTE_RENAME | COMPAT_NOTE_REVOKE;
constexpr unsigned int FOLDER_GONE_NOTES = COMPAT_NOTE_DELETE | COMPAT_NOTE_RENAME | COMPAT_NOTE_REVOKE;
constexpr struct timespec TOGETHER = {0, 100 * 1000 * 1000};

// Reaching the watch limit is said once in the daemon's life: every new
// folder after it would say it again.
bool watch_limit_reported = false;

struct timespec monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts;
}

bool is_zero(const struct timespec &t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

bool is_less(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

struct timespec later(const struct timespec &a, const struct timespec &b) { return is_less(a, b) ? b : a; }

struct timespec difference(const struct timespec &a, const struct timespec &b)
{
    struct timespec d = {a.tv_sec - b.tv_sec, a.tv_nsec - b.tv_nsec};
    if (d.tv_nsec < 0) {
        d.tv_sec--;
        d.tv_nsec += NSEC_PER_SEC;
    }
    return d;
}


// How long a changed folder must stay quiet before it is gathered.
struct timespec settle_delay(const skerryd_ctx *ctx)
{
    int64_t ms = ctx->conf.monitor_delay;
    return {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
}

void close_folder(watched_folder *folder)
{
    if (folder->fd >= 0)
        close(folder->fd);
    folder->fd = -1;
}

void drop_folder(skerryd_ctx *ctx, watched_entry *entry)
{
    close_folder(&entry->second);
    skerryd_log(LOG_DEBUG, "Stop monitoring %s", entry->first.c_str());
    ctx->monitor->watched.erase(ctx->monitor->watched.find(entry->first));
}

void stop_watching_all(skerryd_ctx *ctx)
{
    for (watched_entry &entry : ctx->monitor->watched)
        close_folder(&entry.second);
    ctx->monitor->watched.clear();
}

// A folder the kernel queue refuses is not watched; a change it still waits
// for is gathered first, and the folder is dropped then.
void give_up_folder(skerryd_ctx *ctx, watched_entry *entry)
{
    close_folder(&entry->second);
    if (is_zero(entry->second.changed))
        drop_folder(ctx, entry);
}

void report_watch_limit(skerryd_ctx *ctx, const std::string &path)
{
    if (watch_limit_reported)
        return;
    watch_limit_reported = true;
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_ERR,
                "Cannot monitor %s: inotify watch limit reached, further folders may go "
                "unmonitored (raise /proc/sys/fs/inotify/max_user_watches)",
                skerryd_folder_name(ctx, path.c_str(), name));
}

// The changed folders, with the changes of nested folders folded into the
// outermost changed one; the mail directory itself comes last.
std::vector<watched_entry *> collect_changed(skerryd_ctx *ctx)
{
    std::vector<watched_entry *> changed;
    std::vector<watched_entry *> folded_gone;
    watched_entry *top = nullptr;
    for (watched_entry &entry : ctx->monitor->watched) {
        watched_folder &folder = entry.second;
        if (is_zero(folder.changed))
            continue;
        if (entry.first == ctx->conf.maildir) {
            top = &entry;
            continue;
        }
        // A folder sorts before the folders inside it, so only one already
        // collected can hold this one.
        for (watched_entry *outer : changed) {
            if (skerryd_path_inside(entry.first, outer->first)) {
                outer->second.changed = later(outer->second.changed, folder.changed);
                folder.changed = {};
                break;
            }
        }
        if (!is_zero(folder.changed))
            changed.push_back(&entry);
        else if (folder.fd < 0)
            folded_gone.push_back(&entry);
    }
    // The outer folder's gather covers a removed inner one, which must not
    // linger: its path would block watching a folder made there later.
    for (watched_entry *entry : folded_gone)
        drop_folder(ctx, entry);
    if (top != nullptr)
        changed.push_back(top);
    return changed;
}

// A new top-level folder is watched and gathered once it has been quiet for
// the delay.
void watch_new_top_folders(skerryd_ctx *ctx)
{
    std::vector<std::string> top;
    skerryd_top_folders(ctx, &top);
    for (const std::string &folder : top) {
        std::string path = skerryd_folder_path(ctx, folder);
        if (ctx->monitor->watched.contains(path))
            continue;
        skerryd_monitor_add(ctx, path.c_str());
        auto it = ctx->monitor->watched.find(path);
        if (it != ctx->monitor->watched.end())
            it->second.changed = monotonic_now();
    }
}

void gather(skerryd_ctx *ctx, const std::string &path)
{
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_INFO, "Gathering %s by monitor", skerryd_folder_name(ctx, path.c_str(), name));
    skerryd_gather(ctx, path.c_str());
}

// The other of "cur" and "new" of the Maildir folder that path is one of,
// when it is watched and has a change still to be gathered.
watched_entry *maildir_sibling(skerryd_ctx *ctx, const std::string &path)
{
    std::string folder = skerryd_maildir_of(path);
    if (folder.empty())
        return nullptr;
    std::string sibling = folder + (path.ends_with("/new") ? "/cur" : "/new");
    auto it = ctx->monitor->watched.find(sibling);
    if (it == ctx->monitor->watched.end() || sibling == path || is_zero(it->second.changed))
        return nullptr;
    return &*it;
}

// Acts on every changed folder that has been quiet for the delay. Returns
// whether the wait needs a timeout, stored in *timeout: what is left of the
// delay for the folder that has waited longest.
bool handle_changed(skerryd_ctx *ctx, const std::vector<watched_entry *> &changed, struct timespec *timeout)
{
    if (changed.empty())
        return false;
    struct timespec now = monotonic_now();
    struct timespec longest_pending = {};
    // Changes this close to a settled one are gathered with it: they are
    // likely the two ends of a rename, and gathered a pass apart, the
    // removal from the first folder could run before the second finds the
    // file again.
    bool any_settled = std::any_of(changed.begin(), changed.end(), [&](const watched_entry *entry) {
        return entry->first != ctx->conf.maildir && !is_less(difference(now, entry->second.changed), settle_delay(ctx));
    });
    struct timespec delay = settle_delay(ctx);
    if (any_settled)
        delay = is_less(delay, TOGETHER) ? timespec{} : difference(delay, TOGETHER);
    for (watched_entry *entry : changed) {
        watched_folder &folder = entry->second;
        // Gathered already, beside its Maildir sibling.
        if (is_zero(folder.changed))
            continue;
        struct timespec elapsed = difference(now, folder.changed);
        if (is_less(elapsed, entry->first == ctx->conf.maildir ? settle_delay(ctx) : delay)) {
            longest_pending = later(longest_pending, elapsed);
            continue;
        }
        folder.changed = {};
        if (entry->first == ctx->conf.maildir) {
            watch_new_top_folders(ctx);
        } else {
            gather(ctx, entry->first);
            // A message moved from new/ to cur/ is seen in both at once:
            // gathered apart, the first could remove it before the second
            // finds it again.
            if (watched_entry *sibling = maildir_sibling(ctx, entry->first); sibling != nullptr) {
                sibling->second.changed = {};
                gather(ctx, sibling->first);
            }
        }
    }
    for (watched_entry *entry : changed)
        if (is_zero(entry->second.changed) && entry->second.fd < 0)
            drop_folder(ctx, entry);
    *timeout = difference(settle_delay(ctx), longest_pending);
    // A negative delay from the configuration means no delay, not a failed wait.
    if (timeout->tv_sec < 0)
        *timeout = {};
    return true;
}

void append_change(skerryd_ctx *ctx, int fd, short filter, unsigned short flags, unsigned int notes, void *udata)
{
    compat_kevent_rec &rec = ctx->monitor->kevents.emplace_back();
    compat_ev_set(&rec, fd, filter, flags, notes, 0, udata);
}

// The wake-up of monitor_worker first, then every open folder: folder
// registrations fire once and are renewed on every pass.
int build_change_list(skerryd_ctx *ctx, int read_fd)
{
    ctx->monitor->kevents.clear();
    append_change(ctx, read_fd, COMPAT_EVFILT_READ, COMPAT_EV_ADD, 0, nullptr);
    for (watched_entry &entry : ctx->monitor->watched) {
        if (entry.second.fd >= 0)
            append_change(ctx, entry.second.fd, COMPAT_EVFILT_VNODE, COMPAT_EV_ADD | COMPAT_EV_ONESHOT, FOLDER_NOTES,
                          &entry);
    }
    return static_cast<int>(ctx->monitor->kevents.size());
}

// A change the queue refused; false when monitoring cannot go on.
bool on_refused(skerryd_ctx *ctx, const compat_kevent_rec &ev)
{
    errno = static_cast<int>(ev.data);
    if (ev.filter == COMPAT_EVFILT_READ) {
        skerryd_log(LOG_ERR, "%s: kevent: %m", "skerryd_monitor_start");
        return false;
    }
    auto *entry = static_cast<watched_entry *>(ev.udata);
    if (errno == ENOSPC) {
        report_watch_limit(ctx, entry->first);
    } else {
        char name[SKERRYD_PATH_MAX];
        skerryd_log(LOG_ERR, "Cannot monitor %s: %m", skerryd_folder_name(ctx, entry->first.c_str(), name));
    }
    give_up_folder(ctx, entry);
    return true;
}

// False when monitoring cannot go on.
bool handle_events(skerryd_ctx *ctx, const compat_kevent_rec *events, int n, int read_fd)
{
    struct timespec now = monotonic_now();
    for (int i = 0; i < n; i++) {
        const compat_kevent_rec &ev = events[i];
        // A refused change comes back in place of events. Its folder is
        // given up: registered again, it would be refused again at once, on
        // every pass.
        if (ev.flags & COMPAT_EV_ERROR) {
            if (!on_refused(ctx, ev))
                return false;
            continue;
        }
        if (ev.filter == COMPAT_EVFILT_READ) {
            task_worker_dispatch(read_fd, EV_READ, &ctx->monitor_worker);
            continue;
        }
        watched_folder &folder = static_cast<watched_entry *>(ev.udata)->second;
        // The path no longer names this directory; it is dropped once its
        // last gather has been asked for.
        if (ev.fflags & FOLDER_GONE_NOTES)
            close_folder(&folder);
        folder.changed = now;
    }
    return true;
}

} // namespace

void skerryd_monitor_add(skerryd_ctx *ctx, const char *path)
{
    if (ctx->monitor->watched.contains(path))
        return;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1)
        return;
    ctx->monitor->watched.emplace(path, watched_folder{fd});
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Start monitoring %s", skerryd_folder_name(ctx, path, name));
}

namespace {

// The mail directory and every folder directory, from start-up: a folder
// made in any of them is noticed before an update has asked for it.
void watch_all_folders(skerryd_ctx *ctx)
{
    skerryd_monitor_add(ctx, ctx->conf.maildir.c_str());
    std::vector<std::string> top;
    skerryd_top_folders(ctx, &top);
    for (const std::string &folder : top) {
        // Walked as gathering walks it, so the same directories are watched.
        folder_walk walk(ctx);
        if (!walk.open(skerryd_folder_path(ctx, folder)))
            continue;
        while (const walk_entry *ent = walk.next())
            if (ent->is_directory())
                skerryd_monitor_add(ctx, ent->path.c_str());
    }
}

} // namespace

void skerryd_monitor_watch(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_watch_folder> task)
{
    skerryd_monitor_add(ctx, task->path.c_str());
}

void *skerryd_monitor_start(void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    task_worker *worker = &ctx->monitor_worker;
    worker->thread = pthread_self();
    watch_all_folders(ctx);
    std::vector<compat_kevent_rec> events;
    for (;;) {
        // Torn down by its stop task, or by a failure of its wake-up pair.
        int read_fd = worker->read_fd;
        if (read_fd < 0)
            break;
        struct timespec timeout;
        bool timed = handle_changed(ctx, collect_changed(ctx), &timeout);
        int nchanges = build_change_list(ctx, read_fd);
        // Room for a refusal of every change, so that each refused folder
        // is known and given up.
        events.assign(std::max(MONITOR_EVENTS, nchanges), compat_kevent_rec{});
        int n = compat_kevent(ctx->monitor->kq, ctx->monitor->kevents.data(), nchanges, events.data(),
                              static_cast<int>(events.size()), timed ? &timeout : nullptr);
        if (n == -1) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            skerryd_log(LOG_ERR, "%s: kevent: %m", "skerryd_monitor_start");
            break;
        }
        if (!handle_events(ctx, events.data(), n, read_fd))
            break;
    }
    stop_watching_all(ctx);
    return nullptr;
}

uint64_t skerryd_watch_folder(skerryd_ctx *ctx, const char *folder)
{
    auto task = task_new<task_watch_folder>(TK_WATCH_FOLDER, true);
    task->path = skerryd_folder_path(ctx, folder);
    return task_worker_add_task(&ctx->monitor_worker, std::move(task));
}
