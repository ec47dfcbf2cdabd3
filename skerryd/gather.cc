#include "skerryd/gather.h"

// Folders are not gathered yet: an update request is answered as a job
// that found nothing to do.
void skerryd_update(skerryd_ctx *ctx, task_update *task)
{
    gather_job job{};
    job.id = task->request_id;
    skerryd_reply(ctx, task->request_id, &job, sizeof(job));
    task_free(task);
}

void skerryd_scan_folder(skerryd_ctx *ctx, task_scan_folder *task) { task_free(task); }

void skerryd_parse_message(skerryd_ctx *ctx, task_message *task) { task_free(task); }
