// Gathering: update requests, folder scans, their jobs, and message parsing.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include "skerryd/skerryd.h"

// TK_UPDATE on the worker thread.
void skerryd_update(skerryd_ctx *ctx, task_update *task);
// TK_SCAN_FOLDER on the worker thread.
void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task);
// TK_PARSE_MESSAGE on the main thread.
void skerryd_parse_message(skerryd_ctx *ctx, task_message *task);

// Counts one finished piece of a job's work (a scan, a store or a removal);
// with a null task fails the job with its status. A null job is found
// through the task's message entry.
void gather_job_progress(skerryd_ctx *ctx, skerryd_task *task, gather_job *job);
gather_job *gather_job_find(skerryd_ctx *ctx, uint64_t id);
void gather_jobs_free(skerryd_ctx *ctx);

// True when the file name is a message number, optionally followed by one
// of the suffixes.
bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name);

// The subject behind a leading reply prefix ("Re:", "Re^2:", "RE*:",
// "re3:"), or null when the title is not a reply.
const char *skerryd_reply_subject(const char *title);

// Reads the fixed "@mdate" format back into seconds since the epoch (0 when
// it does not parse); the same for "@size".
int64_t skerryd_parse_mdate(const std::string *mdate);
int64_t skerryd_parse_size(const std::string *size);

#endif
