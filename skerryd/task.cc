#include "skerryd/task.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <fcntl.h>

#include "skerryd/log.h"

namespace {

pthread_key_t event_base_key;
pthread_once_t event_base_key_once = PTHREAD_ONCE_INIT;

void make_event_base_key() { pthread_key_create(&event_base_key, nullptr); }

// Any task may run unless the worker is suspended; then only high-priority
// tasks run, and of those only the ones its handlers do not hold back.
bool can_take(const task_worker *worker, const skerryd_task &task)
{
    if (!worker->suspended)
        return true;
    if (!task.high_priority)
        return false;
    auto held = worker->handlers->held_while_suspended;
    return held == nullptr || !held(worker->ctx, task);
}

// The next task to run. High-priority tasks come first, except that a
// client's query and the first normal task compete, and the time share
// decides between them when both may run. Gathering keeps its place ahead of
// the stores and removals: a file moved between two folders of one update
// is matched with its document only if the scans run before the removals. A held task does not
// hold back those behind it: a resume or a stop must reach a worker whose
// head is a held scan.
task_ptr take_next(task_worker *worker)
{
    std::lock_guard<std::mutex> hold(worker->lock);
    std::list<task_ptr> &queue = worker->queue;
    auto first_normal =
        std::find_if(queue.begin(), queue.end(), [](const task_ptr &t) { return !t->high_priority; });
    auto high = std::find_if(queue.begin(), first_normal, [worker](const task_ptr &t) { return can_take(worker, *t); });
    bool high_ready = high != first_normal;
    bool normal_ready = first_normal != queue.end() && can_take(worker, **first_normal);
    auto taken = queue.end();
    if (high_ready && (!normal_ready || !task_takes_turns((*high)->kind) || worker->share.high_goes_next()))
        taken = high;
    else if (normal_ready)
        taken = first_normal;
    if (taken == queue.end()) {
        // From here on the dispatcher looks again only when woken.
        worker->wake_pending = false;
        return nullptr;
    }
    task_ptr task = std::move(*taken);
    queue.erase(taken);
    return task;
}

int64_t monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Runs one task; false when it tore the worker down. The worker's own kinds
// are handled here, every other kind by the worker's table.
bool run_task(task_worker *worker, db_wake_state *wake, task_ptr task)
{
    skerryd_ctx *ctx = worker->ctx;
    const task_handlers *handlers = worker->handlers;
    switch (task->kind) {
    case TK_NOOP:
        return true;
    case TK_STOP:
        if (handlers->on_stop != nullptr)
            handlers->on_stop(ctx, wake);
        task.reset();
        task_worker_fini(worker);
        return false;
    case TK_SUSPEND:
        worker->suspended = true;
        return true;
    case TK_RESUME:
        worker->suspended = false;
        // The requests that waited for the resume go first, before the
        // held-back work they are to be shared with.
        worker->share = time_share();
        if (handlers->on_resume != nullptr)
            handlers->on_resume(ctx);
        return true;
    default:
        break;
    }
    // A kind that no operation creates, or one queued on a worker that does
    // not run it, is a fault of the daemon itself.
    if (task->kind > TK_LAST || handlers->by_kind[task->kind] == nullptr)
        abort();
    handlers->by_kind[task->kind](ctx, wake, std::move(task));
    return true;
}

// High-priority tasks run in the order they came, so that no client waits
// behind those who asked later; control requests go ahead of them, behind the
// control requests already queued (a status shows the suspend sent before it).
std::list<task_ptr>::iterator high_priority_place(std::list<task_ptr> &queue, const skerryd_task &task)
{
    if (task_is_control(task.kind))
        return std::find_if(queue.begin(), queue.end(), [](const task_ptr &t) { return !task_is_control(t->kind); });
    return std::find_if(queue.begin(), queue.end(), [](const task_ptr &t) { return !t->high_priority; });
}

} // namespace

void event_deleter::operator()(struct event *ev) const { event_free(ev); }

bool task_is_control(uint32_t kind)
{
    return kind == TK_STOP || kind == TK_SUSPEND || kind == TK_RESUME || kind == TK_STATUS;
}

bool task_takes_turns(uint32_t kind) { return kind == TK_SEARCH || kind == TK_SMEW; }

void time_share::charge(bool high_priority, int64_t ns)
{
    high_lead_ns_ = std::clamp(high_lead_ns_ + (high_priority ? ns : -ns), -kBoundNs, kBoundNs);
}

skerryd_task::~skerryd_task() = default;

task_engine::task_engine() { pthread_spin_init(&id_lock, PTHREAD_PROCESS_PRIVATE); }
task_engine::~task_engine() { pthread_spin_destroy(&id_lock); }

uint64_t task_next_id(task_engine *engine)
{
    pthread_spin_lock(&engine->id_lock);
    uint64_t id = ++engine->last_id;
    pthread_spin_unlock(&engine->id_lock);
    return id;
}

int task_worker_init(task_worker *worker, task_engine *engine, skerryd_ctx *ctx, const task_handlers *handlers)
{
    worker->engine = engine;
    worker->ctx = ctx;
    worker->handlers = handlers;
    worker->read_fd = worker->write_fd = -1;
    worker->wakeup_event.reset();
    worker->thread = {};
    worker->queue.clear();
    worker->suspended = false;
    worker->wake_pending = false;
    worker->closed = false;
    worker->share = time_share();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == -1)
        return -1;
    worker->write_fd = pair[0];
    worker->read_fd = pair[1];
    if (setnonblock(pair[0]) == -1 || setnonblock(pair[1]) == -1)
        return -2;
    return 0;
}

uint64_t task_worker_add_task(task_worker *worker, task_ptr task)
{
    uint64_t id = task->id = task_next_id(worker->engine);

    std::unique_lock<std::mutex> hold(worker->lock);
    if (worker->closed) {
        hold.unlock();
        task.reset();
        errno = EBADF;
        skerryd_log(LOG_WARNING, "%s: write(): %m", __func__);
        return id;
    }
    std::list<task_ptr> &queue = worker->queue;
    if (!task->high_priority) {
        queue.push_back(std::move(task));
    } else {
        queue.insert(high_priority_place(queue, *task), std::move(task));
    }
    if (worker->wake_pending)
        return id;
    worker->wake_pending = true;
    // The wake-up is written under the lock so that the teardown cannot close
    // the descriptor (and the number be reused) between the check and the write.
    ssize_t n = write(worker->write_fd, "A", 1);
    int saved = errno;
    bool failed = n == -1 && saved != EAGAIN;
    // A full pair already holds a wake-up; a failed write leaves the next
    // task to try again.
    if (failed)
        worker->wake_pending = false;
    hold.unlock();
    if (failed) {
        errno = saved;
        skerryd_log(LOG_WARNING, "%s: write(): %m", __func__);
    }
    return id;
}

void task_worker_dispatch(evutil_socket_t fd, short events, void *arg)
{
    auto *worker = static_cast<task_worker *>(arg);
    worker->engine->now = time(nullptr);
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
    for (;;) {
        if (task_ptr task = take_next(worker)) {
            // Only queries and normal work take turns; the rest goes first anyway.
            bool high_priority = task->high_priority;
            bool shared = !high_priority || task_takes_turns(task->kind);
            int64_t started = monotonic_ns();
            if (!run_task(worker, &wake, std::move(task)))
                return;
            if (shared)
                worker->share.charge(high_priority, monotonic_ns() - started);
            continue;
        }
        if (worker->handlers->idle == nullptr || worker->handlers->idle(worker->ctx, &wake))
            return;
    }
}

void task_worker_fini(task_worker *worker)
{
    std::list<task_ptr> unrun;
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        if (worker->read_fd >= 0) {
            worker->wakeup_event.reset();
            close(worker->read_fd);
            close(worker->write_fd);
            worker->read_fd = worker->write_fd = -1;
        }
        worker->closed = true;
        unrun.swap(worker->queue);
    }
    // Released unrun, outside the lock.
    unrun.clear();
}

void task_worker_broadcast(task_engine *engine, uint32_t kind)
{
    for (task_worker **w = engine->workers; *w != nullptr; w++)
        task_worker_add_task(*w, task_new<skerryd_task>(kind, true));
}

void task_worker_serve(task_worker *worker)
{
    worker->thread = pthread_self();
    worker->wakeup_event.reset(event_new(skerryd_event_base(), worker->read_fd, EV_READ | EV_PERSIST,
                                         task_worker_dispatch, worker));
    if (worker->wakeup_event == nullptr) {
        skerryd_log(LOG_CRIT, "event_new: %m");
        abort();
    }
    event_add(worker->wakeup_event.get(), nullptr);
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
    if (worker->handlers->on_start != nullptr)
        worker->handlers->on_start(worker->ctx);
    event_base_dispatch(base);
    event_base_free(base);
    return nullptr;
}

struct event_base *skerryd_event_base()
{
    // A thread that never set one (a test driving a worker) reads null, not
    // whatever another library keeps under an unmade key.
    pthread_once(&event_base_key_once, make_event_base_key);
    return static_cast<struct event_base *>(pthread_getspecific(event_base_key));
}

void skerryd_set_event_base(struct event_base *base)
{
    pthread_once(&event_base_key_once, make_event_base_key);
    pthread_setspecific(event_base_key, base);
}

int setnonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}
