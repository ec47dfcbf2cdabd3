#include "skerryd/task.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include <bsd/string.h>
#include <event2/event.h>

#include "est/condition.h"
#include "skerryd/control.h"
#include "skerryd/db.h"
#include "skerryd/gather.h"
#include "skerryd/monitor.h"
#include "skerryd/skerryd.h"

namespace {

// The head may run unless the worker is suspended; then only high-priority
// tasks run, and a folder scan only once the cache load has completed.
bool can_take(const task_worker *worker, const skerryd_task *head)
{
    if (!worker->suspended)
        return true;
    if (!head->high_priority)
        return false;
    return worker->ctx->cache_loaded.load() != 0 || head->kind != TK_SCAN_FOLDER;
}

skerryd_task *take_head(task_worker *worker)
{
    pthread_mutex_lock(&worker->lock);
    skerryd_task *head = TAILQ_FIRST(&worker->queue);
    if (head != nullptr && can_take(worker, head))
        TAILQ_REMOVE(&worker->queue, head, link);
    else
        head = nullptr;
    pthread_mutex_unlock(&worker->lock);
    return head;
}

bool on_db_thread(const task_worker *worker)
{
    return pthread_equal(pthread_self(), worker->ctx->db_worker.thread) != 0;
}

// Runs one task; false when it tore the worker down.
bool run_task(task_worker *worker, db_wake_state *wake, skerryd_task *task)
{
    skerryd_ctx *ctx = worker->ctx;
    switch (task->kind) {
    case TK_NOOP:
        break;
    case TK_STOP:
        if (on_db_thread(worker))
            skerryd_db_handler(ctx, wake, task);
        task_worker_fini(worker);
        task_free(task);
        return false;
    case TK_SUSPEND:
        worker->suspended = true;
        break;
    case TK_RESUME:
        worker->suspended = false;
        if (on_db_thread(worker))
            skerryd_db_resumed(ctx);
        break;
    case TK_REPLY:
        skerryd_deliver_reply(ctx, static_cast<task_reply *>(task));
        break;
    case TK_SEARCH:
    case TK_SMEW:
    case TK_REMOVE_DOC:
    case TK_GUESS_PARENT:
        skerryd_db_handler(ctx, wake, task);
        break;
    case TK_STORE_DOC:
        // The record goes back to the parse slot pool inside the handler.
        skerryd_db_handler(ctx, wake, task);
        return true;
    // Gathering and parsing dispose of their own records.
    case TK_UPDATE:
        skerryd_update(ctx, static_cast<task_update *>(task));
        return true;
    case TK_SCAN_FOLDER:
        skerryd_scan_folder(ctx, static_cast<task_scan_folder *>(task));
        return true;
    case TK_PARSE_MESSAGE:
        skerryd_parse_message(ctx, static_cast<task_message *>(task));
        return true;
    case TK_LOAD_CACHE:
        skerryd_load_cache_step(ctx, task);
        return true;
    case TK_WATCH_FOLDER:
        skerryd_monitor_add(ctx, static_cast<task_watch_folder *>(task)->path);
        break;
    default:
        abort();
    }
    task_free(task);
    return true;
}

} // namespace

skerryd_task *task_alloc(uint32_t kind, std::size_t size, bool high_priority)
{
    auto *task = static_cast<skerryd_task *>(calloc_or_abort(1, size));
    task->kind = kind;
    task->high_priority = high_priority;
    return task;
}

void task_free(skerryd_task *task)
{
    if (task == nullptr)
        return;
    if (task->kind == TK_SEARCH)
        delete static_cast<task_search *>(task)->cond;
    free(task);
}

uint64_t skerryd_next_id(skerryd_ctx *ctx)
{
    pthread_spin_lock(&ctx->id_lock);
    uint64_t id = ++ctx->last_id;
    pthread_spin_unlock(&ctx->id_lock);
    return id;
}

int task_worker_init(task_worker *worker, skerryd_ctx *ctx)
{
    memset(static_cast<void *>(worker), 0, sizeof(*worker));
    TAILQ_INIT(&worker->queue);
    pthread_mutex_init(&worker->lock, nullptr);
    worker->ctx = ctx;
    worker->read_fd = worker->write_fd = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == -1)
        return -1;
    worker->write_fd = pair[0];
    worker->read_fd = pair[1];
    if (setnonblock(pair[0]) == -1 || setnonblock(pair[1]) == -1)
        return -2;
    return 0;
}

uint64_t task_worker_add_task(task_worker *worker, skerryd_task *task)
{
    uint64_t id = task->id = skerryd_next_id(worker->ctx);

    pthread_mutex_lock(&worker->lock);
    if (worker->closed) {
        pthread_mutex_unlock(&worker->lock);
        task_free(task);
        errno = EBADF;
        skerryd_log(LOG_WARNING, "%s: write(): %m", __func__);
        return id;
    }
    if (!task->high_priority) {
        TAILQ_INSERT_TAIL(&worker->queue, task, link);
    } else {
        skerryd_task *first_normal = TAILQ_FIRST(&worker->queue);
        while (first_normal != nullptr && first_normal->high_priority)
            first_normal = TAILQ_NEXT(first_normal, link);
        if (first_normal != nullptr)
            TAILQ_INSERT_BEFORE(first_normal, task, link);
        else
            TAILQ_INSERT_HEAD(&worker->queue, task, link);
    }
    // The wake-up is written under the lock so that the teardown cannot close
    // the descriptor (and the number be reused) between the check and the write.
    ssize_t n = write(worker->write_fd, "A", 1);
    int saved = errno;
    pthread_mutex_unlock(&worker->lock);
    if (n == -1 && saved != EAGAIN) {
        errno = saved;
        skerryd_log(LOG_WARNING, "%s: write(): %m", __func__);
    }
    return id;
}

void task_worker_dispatch(evutil_socket_t fd, short events, void *arg)
{
    auto *worker = static_cast<task_worker *>(arg);
    worker->ctx->now = time(nullptr);
    if (!(events & EV_READ))
        return;

    char drain[1024];
    for (;;) {
        ssize_t n = read(worker->read_fd, drain, sizeof(drain));
        if (n > 0)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            task_worker_fini(worker);
            return;
        }
        if (errno == EAGAIN)
            break;
    }

    db_wake_state wake{};
    bool db_thread = on_db_thread(worker);
    for (;;) {
        skerryd_task *task = take_head(worker);
        if (task != nullptr) {
            if (!run_task(worker, &wake, task))
                return;
            continue;
        }
        if (!db_thread || skerryd_db_handler(worker->ctx, &wake, nullptr))
            return;
    }
}

void task_worker_fini(task_worker *worker)
{
    pthread_mutex_lock(&worker->lock);
    if (worker->read_fd >= 0) {
        if (worker->wakeup_event != nullptr) {
            event_free(worker->wakeup_event);
            worker->wakeup_event = nullptr;
        }
        close(worker->read_fd);
        close(worker->write_fd);
        worker->read_fd = worker->write_fd = -1;
    }
    worker->closed = true;
    task_queue unrun;
    TAILQ_INIT(&unrun);
    TAILQ_CONCAT(&unrun, &worker->queue, link);
    pthread_mutex_unlock(&worker->lock);

    while (skerryd_task *task = TAILQ_FIRST(&unrun)) {
        TAILQ_REMOVE(&unrun, task, link);
        task_free(task);
    }
}

void task_worker_destroy(task_worker *worker)
{
    if (worker->ctx != nullptr)
        pthread_mutex_destroy(&worker->lock);
}

void task_worker_broadcast(skerryd_ctx *ctx, uint32_t kind)
{
    for (task_worker **w = ctx->workers; *w != nullptr; w++)
        task_worker_add_task(*w, task_alloc(kind, sizeof(skerryd_task), true));
}

void task_worker_serve(task_worker *worker)
{
    worker->thread = pthread_self();
    worker->wakeup_event = event_new(skerryd_event_base(), worker->read_fd, EV_READ | EV_PERSIST,
                                     task_worker_dispatch, worker);
    if (worker->wakeup_event == nullptr) {
        skerryd_log(LOG_CRIT, "event_new: %m");
        abort();
    }
    event_add(worker->wakeup_event, nullptr);
}

void *task_worker_thread(void *arg)
{
    auto *worker = static_cast<task_worker *>(arg);
    struct event_base *base = event_base_new();
    if (base == nullptr) {
        skerryd_log(LOG_CRIT, "event_base_new: %m");
        abort();
    }
    skerryd_set_event_base(base);
    task_worker_serve(worker);
    event_base_dispatch(base);
    event_base_free(base);
    return nullptr;
}

uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, const void *data, std::size_t length)
{
    auto *task = task_new<task_reply>(TK_REPLY, true, length);
    task->request_id = request_id;
    task->length = length;
    if (length > 0)
        memcpy(task->data, data, length);
    return task_worker_add_task(&ctx->main_worker, task);
}

uint64_t skerryd_watch_folder(skerryd_ctx *ctx, const char *folder)
{
    auto *task = task_new<task_watch_folder>(TK_WATCH_FOLDER, true);
    if (folder[0] == '/')
        strlcpy(task->path, folder, sizeof(task->path));
    else
        snprintf(task->path, sizeof(task->path), "%s/%s", ctx->maildir, folder);
    return task_worker_add_task(&ctx->monitor_worker, task);
}

uint64_t skerryd_gather(skerryd_ctx *ctx, const char *pattern)
{
    auto *task = task_new<task_update>(TK_UPDATE, true);
    // Read back nothing after queuing: the worker may already have freed the task.
    uint64_t request_id = task->request_id = skerryd_next_id(ctx);
    strlcpy(task->pattern, pattern, sizeof(task->pattern));
    task_worker_add_task(&ctx->db_worker, task);
    return request_id;
}

uint64_t skerryd_load_cache(skerryd_ctx *ctx)
{
    return task_worker_add_task(&ctx->db_worker, task_alloc(TK_LOAD_CACHE, sizeof(skerryd_task), false));
}
