// The folder monitor thread: watches the folder directories and has a
// changed folder gathered once it has been quiet for the settle delay.
#ifndef SKERRYD_MONITOR_H
#define SKERRYD_MONITOR_H

#include <memory>

#include "skerryd/skerryd.h"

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
