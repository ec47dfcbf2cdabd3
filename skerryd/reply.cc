/*
 * Queues answers as reply tasks on the main worker; raw bytes are first copied into a string,
 * which then moves into the task.
 */
#include "skerryd/reply.h"

#include "skerryd/skerryd.h"

uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, const void *data, std::size_t length)
{
    std::string bytes;
    // An empty answer may come with a null pointer.
    if (length > 0)
        bytes.assign(static_cast<const char *>(data), length);
    return skerryd_reply(ctx, request_id, std::move(bytes));
}

uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, std::string data)
{
    auto task = task_new<task_reply>(TK_REPLY, true);
    task->request_id = request_id;
    task->data = std::move(data);
    return task_worker_add_task(&ctx->main_worker, std::move(task));
}
