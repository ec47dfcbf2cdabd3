// Searches, smew thread lookups and parent guesses on the worker thread.
#ifndef SKERRYD_QUERY_H
#define SKERRYD_QUERY_H

#include <memory>

#include "skerryd/skerryd.h"

void skerryd_search(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_search> task);
void skerryd_smew(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_smew> task);
void skerryd_guess_parent(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);

#endif
