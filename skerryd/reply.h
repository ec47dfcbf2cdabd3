// Replies: answers that the worker thread hands to the main thread for the
// client that waits for them.
#ifndef SKERRYD_REPLY_H
#define SKERRYD_REPLY_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "skerryd/task.h"

// TK_REPLY: bytes for the connection that waits under request_id.
struct task_reply : skerryd_task {
    using skerryd_task::skerryd_task;
    uint64_t request_id = 0;
    std::string data;
};

uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, const void *data, std::size_t length);
// The same for an answer built as a string, handed over without a copy.
uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, std::string data);

#endif
