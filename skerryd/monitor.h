// The folder monitor thread.
#ifndef SKERRYD_MONITOR_H
#define SKERRYD_MONITOR_H

#include "skerryd/skerryd.h"

// Body of the monitor thread: serves monitor_worker until it is torn down.
void *skerryd_monitor_start(void *ctx);
// TK_WATCH_FOLDER: starts watching a folder directory.
void skerryd_monitor_add(skerryd_ctx *ctx, const char *path);

#endif
