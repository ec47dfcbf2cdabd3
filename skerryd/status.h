// The daemon's state as `skerryctl status` shows it. Database thread only.
#ifndef SKERRYD_STATUS_H
#define SKERRYD_STATUS_H

#include <string>

#include "skerryd/protocol.h"
#include "skerryd/task.h"

// TK_STATUS: answers with one JSON object (the keys of status_key) and a newline.
void skerryd_status(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task);


// The document count of the casket through a reader of its own, leaving the
// daemon's handle and its breakdown handling alone; -1 with *ecode set when
// the casket cannot be opened, and the engine's account in *detail when not null.
int skerryd_casket_documents(const skerryd_ctx *ctx, int *ecode, std::string *detail = nullptr);
// A failure as answers show it: the code's text, then the engine's account
// (which names the file) in brackets.
std::string skerryd_db_failure_text(int ecode, const std::string &detail);

#endif
