// The daemon context and the helpers every part of the daemon uses.
#ifndef SKERRYD_SKERRYD_H
#define SKERRYD_SKERRYD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <sys/queue.h>

#include "skerryd/log.h"
#include "skerryd/task.h"

struct event;
struct event_base;
struct compat_kevent_rec;
namespace est {
class Database;
class Document;
} // namespace est

// The control connections (control.h).
struct skerryc;
TAILQ_HEAD(skerryc_list, skerryc);

constexpr std::size_t SKERRYD_PATH_MAX = 1024;
constexpr std::size_t SKERRYD_URI_MAX = 1152;
constexpr int SKERRYD_MAX_SUFFIXES = 10;

// One known message file. Owned by the database thread; while `pending` and
// its parse runs on the main thread, the fields marked shared are touched by
// both threads.
struct message_entry {
    std::string path; // absolute; the tree key, never changes
    std::unique_ptr<est::Document> doc; // parsed, not yet stored
    int doc_id = 0; // 0 while not in the database
    std::atomic<int64_t> mtime{0}; // shared
    std::atomic<int64_t> size{0};  // shared
    std::atomic<int64_t> seen{0};  // shared: stamp of the last scan that found the file
    TAILQ_ENTRY(message_entry) wait_link = {};
    bool pending = false;
    uint64_t job_id = 0;
    std::atomic<bool> parid_known{false}; // shared

    explicit message_entry(std::string_view p);
    ~message_entry();
};
TAILQ_HEAD(message_queue, message_entry);

struct message_path_less {
    using is_transparent = void;
    bool operator()(const message_entry *a, const message_entry *b) const { return a->path < b->path; }
    bool operator()(const message_entry *a, std::string_view b) const { return a->path < b; }
    bool operator()(std::string_view a, const message_entry *b) const { return a < b->path; }
};
// Ordered by path, byte-wise.
using message_tree = std::set<message_entry *, message_path_less>;

// One folder directory the monitor watches; keyed by its absolute path in
// skerryd_ctx::watched.
struct watched_folder {
    int fd = -1; // open read-only while watched; -1 once closed
    struct timespec changed = {}; // monotonic time of the latest change not acted upon; zero when none
};
// Ordered byte-wise, so a folder sorts before the folders inside it.
using watched_map = std::map<std::string, watched_folder, std::less<>>;

// The work one gather request caused. Copied whole into progress replies,
// so it holds no owned pointers.
struct gather_job {
    uint64_t id;
    uint32_t update_total;
    uint32_t remove_total;
    uint32_t folders_total;
    uint32_t updates_done;
    uint32_t removes_done;
    uint32_t folders_done;
    char status[80];
    char target[1024];
    TAILQ_ENTRY(gather_job) link;
};
TAILQ_HEAD(gather_job_list, gather_job);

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
    message_tree messages;
    message_queue parse_waiting;
    task_queue parse_slots;
    int parse_in_flight;
    task_worker db_worker;
    task_worker main_worker;
    task_worker monitor_worker;
    task_worker *workers[4];
    gather_job_list gather_jobs;
    task_queue deferred_scans;
    bool monitor;
    struct timespec monitor_delay;
    int kq;
    compat_kevent_rec *kevents; // the monitor's change list; only grows
    int kevents_size;
    watched_map watched;
    bool guess_parid;
    std::atomic<int> guess_pending;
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
