// The task engine: one queue per serving thread, two priorities, the header
// every task record starts with, and the counter of task ids. The records of
// each kind of work live with the module that does it.
#ifndef SKERRYD_TASK_H
#define SKERRYD_TASK_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>

#include <event2/util.h>

struct event;
// The daemon's context, handed to every handler; the engine never looks inside.
struct skerryd_ctx;

enum task_kind : uint32_t {
    TK_NOOP = 0,
    TK_STOP = 1,
    TK_SUSPEND = 2,
    TK_RESUME = 3,
    TK_REPLY = 4,
    TK_SEARCH = 5,
    TK_SMEW = 6,
    TK_UPDATE = 7,
    TK_SCAN_FOLDER = 8,
    TK_LOAD_CACHE = 9,
    TK_PARSE_MESSAGE = 10,
    TK_STORE_DOC = 11,
    TK_REMOVE_DOC = 12,
    TK_GUESS_PARENT = 13,
    TK_WATCH_FOLDER = 14,
    TK_STATUS = 15,
};
constexpr uint32_t TK_LAST = TK_STATUS;

// libevent events owned by the daemon's records.
struct event_deleter {
    void operator()(struct event *ev) const;
};
using event_ptr = std::unique_ptr<struct event, event_deleter>;

// Common header of every task. A task owns its payload, so whoever holds
// the task frees all of it by dropping it.
struct skerryd_task {
    uint64_t id = 0;
    uint32_t kind;
    bool high_priority;

    skerryd_task(uint32_t k, bool high) : kind(k), high_priority(high) {}
    skerryd_task(const skerryd_task &) = delete;
    skerryd_task &operator=(const skerryd_task &) = delete;
    virtual ~skerryd_task();
};
using task_ptr = std::unique_ptr<skerryd_task>;

template <class T> std::unique_ptr<T> task_new(uint32_t kind, bool high_priority)
{
    return std::make_unique<T>(kind, high_priority);
}

// Hands a task on as its own kind's record; the kind decides the type.
template <class T> std::unique_ptr<T> task_cast(task_ptr task)
{
    return std::unique_ptr<T>(static_cast<T *>(task.release()));
}

// State of one worker wake-up, shared by the tasks it runs: the database
// worker counts its stores and removals here to pace its commits.
struct db_wake_state {
    int put_count;
    int refill_count;
    int delete_count;
};

// What a worker runs: one handler per task kind that may be queued on it
// (null for the others), and the worker's own steps around its tasks.
using task_handler = void (*)(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task);
struct task_handlers {
    std::array<task_handler, TK_LAST + 1> by_kind{};
    // On a worker's own thread, before it takes its first task.
    void (*on_start)(skerryd_ctx *ctx) = nullptr;
    // Before the stop tears the worker down.
    void (*on_stop)(skerryd_ctx *ctx, db_wake_state *wake) = nullptr;
    // When a resume ends a suspension.
    void (*on_resume)(skerryd_ctx *ctx) = nullptr;
    // One step of idle work when nothing can be taken; true ends the
    // wake-up. Without it the wake-up ends at once.
    bool (*idle)(skerryd_ctx *ctx, db_wake_state *wake) = nullptr;
    // While the worker is suspended, whether a high-priority task still
    // waits for the resume. Without it none does.
    bool (*held_while_suspended)(const skerryd_ctx *ctx, const skerryd_task &task) = nullptr;
};

// Turns a handler taking its kind's record into a table entry.
template <class T, void (*Fn)(skerryd_ctx *, db_wake_state *, std::unique_ptr<T>)>
void task_handle_as(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task)
{
    Fn(ctx, wake, task_cast<T>(std::move(task)));
}

// Whether a task is one of the requests that control a worker (or report on
// it): they go ahead of all other work, whatever waits.
bool task_is_control(uint32_t kind);
// A client's query: it shares the worker's time with normal work.
bool task_takes_turns(uint32_t kind);

// How the worker's thread has lately shared its time between high-priority
// and normal tasks. While both wait, the one that has had less goes next, so
// that a stream of searches cannot hold back indexing, nor indexing searches.
// The lead is bounded: a side that had nothing to do for a while gets at most
// the bound in credit, so the other waits at most that long once it returns.
class time_share {
  public:
    static constexpr int64_t kBoundNs = 50'000'000;

    void charge(bool high_priority, int64_t ns);
    bool high_goes_next() const { return high_lead_ns_ <= 0; }

  private:
    // Time given to high-priority tasks minus time given to normal ones.
    int64_t high_lead_ns_ = 0;
};

struct task_engine;

struct task_worker {
    task_engine *engine = nullptr;
    skerryd_ctx *ctx = nullptr;
    const task_handlers *handlers = nullptr;
    int read_fd = -1;
    event_ptr wakeup_event;
    int write_fd = -1;
    pthread_t thread{};
    std::list<task_ptr> queue;
    std::mutex lock;
    bool suspended = false;
    // A wake-up is written and the dispatcher has not yet found the queue
    // empty since: the tasks queued meanwhile need no wake-up of their own,
    // so a burst of tasks costs one write and one read, not one of each per task.
    bool wake_pending = false;
    // Set by the teardown under lock: tasks queued afterwards are released unrun.
    bool closed = false;
    // The worker's own thread only.
    time_share share;
};

// What the workers share: the id counter of tasks and gather requests, the
// clock of the latest wake-up, and the list of the daemon's workers.
struct task_engine {
    task_engine();
    ~task_engine();
    task_engine(const task_engine &) = delete;
    task_engine &operator=(const task_engine &) = delete;

    pthread_spinlock_t id_lock{};
    uint64_t last_id = 0;
    // Written by every worker as it wakes, read without a lock.
    std::atomic<time_t> now{0};
    task_worker *workers[4] = {}; // null-terminated
};

// Takes the next id of the counter shared by tasks and gather requests.
uint64_t task_next_id(task_engine *engine);

// 0; -1 when the wake-up pair cannot be created, -2 when it cannot be made
// non-blocking (errno set).
int task_worker_init(task_worker *worker, task_engine *engine, skerryd_ctx *ctx, const task_handlers *handlers);
uint64_t task_worker_add_task(task_worker *worker, task_ptr task);
void task_worker_dispatch(evutil_socket_t fd, short events, void *worker);
void task_worker_fini(task_worker *worker);
void task_worker_broadcast(task_engine *engine, uint32_t kind);
// Makes the calling thread the worker's server on its event base.
void task_worker_serve(task_worker *worker);
// Body of the worker thread.
void *task_worker_thread(void *worker);

// The event base of the calling thread (each serving thread has its own).
struct event_base *skerryd_event_base();
void skerryd_set_event_base(struct event_base *base);

int setnonblock(int fd);

#endif
