// Gathering: update requests, folder scans and message parsing.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include <cstdint>
#include <sys/queue.h>

#include "skerryd/skerryd.h"

// The work one gather request caused. Progress replies carry a copy of the
// whole record to the main thread, where the waiting client's line is made.
struct gather_job {
    uint64_t id; // the gather request id
    uint32_t update_total;
    uint32_t remove_total;
    uint32_t folders_total;
    uint32_t updates_done;
    uint32_t removes_done;
    uint32_t folders_done;
    char status[80]; // failure text; empty while the job is fine
    char target[1024];
    TAILQ_ENTRY(gather_job) link;
};

// TK_UPDATE on the worker thread.
void skerryd_update(skerryd_ctx *ctx, task_update *task);
// TK_SCAN_FOLDER on the worker thread.
void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task);
// TK_PARSE_MESSAGE on the main thread.
void skerryd_parse_message(skerryd_ctx *ctx, task_message *task);

#endif
