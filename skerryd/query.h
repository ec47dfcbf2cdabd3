// Searches, smew thread lookups and parent guesses on the worker thread.
#ifndef SKERRYD_QUERY_H
#define SKERRYD_QUERY_H

#include <cstdint>
#include <memory>

#include "skerryd/search_output.h"
#include "skerryd/task.h"

namespace est {
class Condition;
}
struct task_message;

// TK_SEARCH.
struct task_search : skerryd_task {
    using skerryd_task::skerryd_task;
    ~task_search() override;
    char label[80] = {};
    int32_t form = 0;
    std::unique_ptr<est::Condition> cond;
    bool say_failure = false; // a failure is answered with its reason
    bool threads = false;     // the hits' whole threads are answered
    search_fields fields = search_fields::PLACE; // what each hit's line holds
    bool fields_refused = false; // its query by field was not one the tool writes
};

// TK_SMEW: the thread of a message-id.
struct task_smew : skerryd_task {
    using skerryd_task::skerryd_task;
    char msgid[256] = {};
    char folder[1024] = {};
};

void skerryd_search(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_search> task);
void skerryd_smew(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_smew> task);
void skerryd_guess_parent(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);

#endif
