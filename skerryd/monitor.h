// The folder monitor thread: watches the folder directories and has a
// changed folder gathered once it has been quiet for the settle delay.
#ifndef SKERRYD_MONITOR_H
#define SKERRYD_MONITOR_H

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/kqueue.h"
#include "skerryd/task.h"

// One folder directory the monitor watches; keyed by its absolute path in
// folder_monitor::watched.
struct watched_folder {
    int fd = -1; // open read-only while watched; -1 once closed
    struct timespec changed = {}; // monotonic time of the latest change not acted upon; zero when none
};
// Ordered byte-wise, so a folder sorts before the folders inside it.
using watched_map = std::map<std::string, watched_folder, std::less<>>;

// The monitor's state. Start-up creates the queue; after that the monitor
// thread alone touches any of it.
struct folder_monitor {
    // Created whether or not monitoring is enabled, so it is always valid.
    int kq = -1;
    std::vector<compat_kevent_rec> kevents; // the change list
    watched_map watched;
};

// TK_WATCH_FOLDER: a folder directory to watch.
struct task_watch_folder : skerryd_task {
    using skerryd_task::skerryd_task;
    std::string path;
};

// Has the monitor thread watch the folder (a name in the mail directory, or
// an absolute path).
uint64_t skerryd_watch_folder(skerryd_ctx *ctx, const char *folder);

// Body of the monitor thread (ctx is the skerryd_ctx): serves monitor_worker
// and watches the folders until the worker is torn down. Returns null.
void *skerryd_monitor_start(void *ctx);
// Starts watching a folder directory; a folder already watched, or a path
// that is not a directory that can be opened, is left alone. Monitor thread only.
void skerryd_monitor_add(skerryd_ctx *ctx, const char *path);
// TK_WATCH_FOLDER on the monitor thread.
void skerryd_monitor_watch(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_watch_folder> task);

#endif
