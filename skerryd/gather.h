// Gathering: update requests, folder scans and message parsing.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include "skerryd/skerryd.h"

// TK_UPDATE on the worker thread.
void skerryd_update(skerryd_ctx *ctx, task_update *task);
// TK_SCAN_FOLDER on the worker thread.
void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task);
// TK_PARSE_MESSAGE on the main thread.
void skerryd_parse_message(skerryd_ctx *ctx, task_message *task);

#endif
