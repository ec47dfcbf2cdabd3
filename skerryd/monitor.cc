#include "skerryd/monitor.h"

#include <poll.h>

#include <event2/event.h>

// Folders are not watched yet: the thread only serves its worker's queue.
void *skerryd_monitor_start(void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    task_worker *worker = &ctx->monitor_worker;
    worker->thread = pthread_self();
    while (worker->read_fd >= 0) {
        struct pollfd pfd = {worker->read_fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) > 0)
            task_worker_dispatch(worker->read_fd, EV_READ, worker);
    }
    return nullptr;
}

void skerryd_monitor_add(skerryd_ctx *ctx, const char *path) {}
