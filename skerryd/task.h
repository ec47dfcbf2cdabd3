// Task workers: one queue per serving thread, two priorities, and the task
// records that carry work between threads.
#ifndef SKERRYD_TASK_H
#define SKERRYD_TASK_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/queue.h>

#include <event2/util.h>

struct skerryd_ctx;
struct message_entry;
namespace est {
class Condition;
}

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
};
constexpr uint32_t TK_LAST = TK_WATCH_FOLDER;

// Common header of every task; the payload of its kind follows inline.
struct skerryd_task {
    uint64_t id;
    uint32_t kind;
    TAILQ_ENTRY(skerryd_task) link;
    bool high_priority;
};
TAILQ_HEAD(task_queue, skerryd_task);

struct task_reply : skerryd_task {
    uint64_t request_id;
    uint64_t length;
    char data[]; // length bytes
};

struct task_search : skerryd_task {
    char label[80];
    int32_t form;
    est::Condition *cond; // owned by the task
    bool say_failure;     // a failure is answered with its reason
};

struct task_smew : skerryd_task {
    char msgid[256];
    char folder[1024];
};

struct task_update : skerryd_task {
    uint64_t request_id;
    char pattern[1024];
};

struct task_scan_folder : skerryd_task {
    uint64_t job_id;
    char folder[1024];
};

// TK_PARSE_MESSAGE, TK_STORE_DOC, TK_REMOVE_DOC, TK_GUESS_PARENT
struct task_message : skerryd_task {
    message_entry *entry;
};

struct task_watch_folder : skerryd_task {
    char path[1024];
};

struct task_worker {
    skerryd_ctx *ctx;
    int read_fd;
    struct event *wakeup_event;
    int write_fd;
    pthread_t thread;
    task_queue queue;
    pthread_mutex_t lock;
    bool suspended;
    // Set by the teardown under lock: tasks queued afterwards are released unrun.
    bool closed;
};

// Allocates a zero-filled task of `size` bytes (at least the header).
skerryd_task *task_alloc(uint32_t kind, std::size_t size, bool high_priority);
template <class T> T *task_new(uint32_t kind, bool high_priority, std::size_t extra = 0)
{
    return static_cast<T *>(task_alloc(kind, sizeof(T) + extra, high_priority));
}
// Releases a task and what its payload owns (a search condition).
void task_free(skerryd_task *task);

// Takes the next id of the counter shared by tasks and gather requests.
uint64_t skerryd_next_id(skerryd_ctx *ctx);

// 0; -1 when the wake-up pair cannot be created, -2 when it cannot be made
// non-blocking (errno set).
int task_worker_init(task_worker *worker, skerryd_ctx *ctx);
uint64_t task_worker_add_task(task_worker *worker, skerryd_task *task);
void task_worker_dispatch(evutil_socket_t fd, short events, void *worker);
void task_worker_fini(task_worker *worker);
// Releases what outlives the teardown (the queue lock); after every thread has ended.
void task_worker_destroy(task_worker *worker);
void task_worker_broadcast(skerryd_ctx *ctx, uint32_t kind);
// Makes the calling thread the worker's server on its event base.
void task_worker_serve(task_worker *worker);
// Body of the worker thread.
void *task_worker_thread(void *worker);

uint64_t skerryd_reply(skerryd_ctx *ctx, uint64_t request_id, const void *data, std::size_t length);
uint64_t skerryd_watch_folder(skerryd_ctx *ctx, const char *folder);
uint64_t skerryd_gather(skerryd_ctx *ctx, const char *pattern);
uint64_t skerryd_load_cache(skerryd_ctx *ctx);

#endif
