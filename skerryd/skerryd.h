// The daemon context and the helpers every part of the daemon uses.
#ifndef SKERRYD_SKERRYD_H
#define SKERRYD_SKERRYD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/queue.h>

#include "skerryd/log.h"
#include "skerryd/task.h"

struct event;
struct event_base;
namespace est {
class Database;
}

// The control connections (control.h).
struct skerryc;
TAILQ_HEAD(skerryc_list, skerryc);

constexpr std::size_t SKERRYD_PATH_MAX = 1024;
constexpr int SKERRYD_MAX_SUFFIXES = 10;

struct skerryd_ctx {
    char maildir[SKERRYD_PATH_MAX];
    int maildir_len;
    char db_path[SKERRYD_PATH_MAX];
    char log_path[SKERRYD_PATH_MAX];
    int log_rotate_size;
    int log_rotate_count;
    char **suffixes; // null-terminated, owned
    char **folders;  // null-terminated, owned
    int trim_size;
    int tasks;
    est::Database *db;
    bool db_writable;
    char *cache_resume_uri;
    std::atomic<time_t> now;
    std::atomic<time_t> cache_loaded;
    struct event *sigterm_event;
    struct event *sigint_event;
    struct event *timer_event;
    pthread_spinlock_t id_lock;
    uint64_t last_id;
    task_worker db_worker;
    task_worker main_worker;
    task_worker monitor_worker;
    task_worker *workers[4];
    bool monitor;
    struct timespec monitor_delay;
    bool guess_parid;
    int guess_pending;
    int sock;
    struct event *sock_event;
    skerryc_list clients;
};

// The daemon's entry after the name dispatch; returns the exit status.
int skerryd_main(int argc, char **argv);
void skerryd_stop(skerryd_ctx *ctx);
void skerryd_on_sigint(evutil_socket_t sig, short events, void *ctx);
void skerryd_on_sigterm(evutil_socket_t sig, short events, void *ctx);

// Allocation that cannot fail: on failure the daemon logs and aborts.
void *calloc_or_abort(std::size_t count, std::size_t size);
char *strdup_or_abort(const char *s);

int setnonblock(int fd);

// The event base of the calling thread (each serving thread has its own).
struct event_base *skerryd_event_base();
void skerryd_set_event_base(struct event_base *base);

#endif
