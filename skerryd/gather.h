// Gathering: update requests and the folder scans that keep the index in
// step with the mail directory.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include <memory>

#include "skerryd/skerryd.h"

// TK_UPDATE on the worker thread.
void skerryd_update(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_update> task);
// TK_SCAN_FOLDER on the worker thread.
void skerryd_scan_folder(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_scan_folder> task);

// True when the file name is a message number, optionally followed by one
// of the suffixes.
bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name);

#endif
