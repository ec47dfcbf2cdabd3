#include "skerryd/gather.h"

// Folders are not gathered yet: an update request is acknowledged as empty.
void skerryd_update(skerryd_ctx *ctx, task_update *task)
{
    static const char done[] = "new messages...done\n";
    skerryd_reply(ctx, task->request_id, done, sizeof(done) - 1);
    task_free(task);
}

void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task) { task_free(task); }

void skerryd_parse_message(skerryd_ctx *ctx, task_message *task) { task_free(task); }
