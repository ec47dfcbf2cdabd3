// The daemon context and the helpers every part of the daemon uses.
#ifndef SKERRYD_SKERRYD_H
#define SKERRYD_SKERRYD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "compat/kqueue.h"
#include "skerryd/log.h"
#include "skerryd/task.h"

struct event_base;
namespace est {
class Database;
class Document;
} // namespace est

// The control connections (control.h).
struct skerryc;
// The message conversion threads (parse_message.h).
class parse_pool;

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
    // The file's inode and change time (nanoseconds): a file renamed or
    // written over keeps neither, even when its time and size stay.
    std::atomic<int64_t> ino{0};   // shared
    std::atomic<int64_t> ctime{0}; // shared
    // A checksum of the bytes the document was made from, -1 when not
    // known: a file whose change time alone moved is read, not parsed, to
    // learn whether it was written over.
    std::atomic<int64_t> digest{-1}; // shared
    // The inode under which messages_by_inode holds the entry, 0 for none.
    int64_t indexed_ino = 0;
    bool pending = false;
    // The pending work is a removal: the file was not found, and its
    // document may yet go to a new name of the file.
    bool removing = false;
    uint64_t job_id = 0;
    // The file changed while its work was pending: parsed again, for this
    // job, once that work is done.
    bool reparse = false;
    uint64_t reparse_job_id = 0;
    std::atomic<bool> parid_known{false}; // shared

    explicit message_entry(std::string_view p);
    ~message_entry();
};

struct message_path_less {
    using is_transparent = void;
    using ptr = std::unique_ptr<message_entry>;
    bool operator()(const ptr &a, const ptr &b) const { return a->path < b->path; }
    bool operator()(const ptr &a, std::string_view b) const { return a->path < b; }
    bool operator()(std::string_view a, const ptr &b) const { return a < b->path; }
};
// Ordered by path, byte-wise; owns its entries.
using message_tree = std::set<std::unique_ptr<message_entry>, message_path_less>;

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
    struct timespec started;   // monotonic
    struct timespec logged_at; // monotonic: the start or the last progress line
};

// State of one database worker wake-up, shared by the calls it makes.
struct db_wake_state {
    int put_count;
    int refill_count;
    int delete_count;
};

struct skerryd_ctx {
    skerryd_ctx();
    ~skerryd_ctx();
    skerryd_ctx(const skerryd_ctx &) = delete;
    skerryd_ctx &operator=(const skerryd_ctx &) = delete;

    char maildir[SKERRYD_PATH_MAX] = {};
    int maildir_len = 0;
    char db_path[SKERRYD_PATH_MAX] = {};
    char log_path[SKERRYD_PATH_MAX] = {};
    int log_rotate_size = 0;
    int log_rotate_count = 0;
    std::vector<std::string> suffixes;
    std::vector<std::string> folders; // folder patterns, "!" for a negative one
    int trim_size = 0;
    // Message files are converted up to this many bytes.
    int64_t max_message_size = int64_t{256} << 20;
    int tasks = 0;
    std::unique_ptr<est::Database> db;
    bool db_writable = false;
    int db_shards = 0; // of a database the daemon creates; 0: the index layer's default
    std::vector<std::string> db_remote; // the servers of its remote shards; none: local ones
    // Stores and removals since the last commit: the path and the document
    // id the entry had before. They count as done only once a commit succeeds.
    std::vector<std::pair<std::string, int>> db_uncommitted;
    bool db_compact_due = false; // stores or removals since the last compaction was asked for
    std::string cache_resume_uri; // empty: the load starts at the beginning
    std::atomic<time_t> now{0};
    std::atomic<time_t> cache_loaded{0};
    event_ptr sigterm_event;
    event_ptr sigint_event;
    event_ptr timer_event;
    pthread_spinlock_t id_lock{};
    uint64_t last_id = 0;
    message_tree messages;
    // The same entries by path, for the lookups of a scan: one hash of the
    // path instead of a walk down the tree comparing long common prefixes.
    std::unordered_map<std::string_view, message_entry *> messages_by_path;
    // The same entries by the inode of their file, so that a file found
    // under a new name is known for one that left its old one. An entry
    // whose inode has changed since may still be listed under the old one.
    std::unordered_multimap<int64_t, message_entry *> messages_by_inode;
    std::deque<message_entry *> parse_waiting; // entries belong to messages
    std::vector<std::unique_ptr<task_message>> parse_slots;
    int parse_in_flight = 0;
    std::unique_ptr<parse_pool> parsers; // null: the main thread converts
    task_worker db_worker;
    task_worker main_worker;
    task_worker monitor_worker;
    task_worker *workers[4] = {};
    std::map<uint64_t, gather_job> gather_jobs; // by id, so in order of creation
    std::vector<std::string> deferred_scans; // folders scanned before the cache load completed
    bool monitor = false;
    struct timespec monitor_delay = {};
    int kq = -1;
    std::vector<compat_kevent_rec> kevents; // the monitor's change list
    watched_map watched;
    bool guess_parid = false;
    // Once the cache is loaded, the index is brought in step with what
    // changed while the daemon was not running.
    bool update_on_start = false;
    // Whether the index held documents when the cache load began; updates
    // that run during the load may store some before it ends.
    bool index_held_documents = false;
    std::atomic<int> guess_pending{0};
    int sock = -1;
    std::string sock_path;
    // Set when the stop begins: long work on the worker thread gives up.
    std::atomic<bool> stopping{false};
    event_ptr sock_event;
    // Held for one connection to take when descriptors run out, so that the
    // daemon can still be reached (and stopped).
    int spare_fd = -1;
    bool accept_starved = false;     // accept ran out of descriptors and has not succeeded since
    bool accept_starved_logged = false; // and that was logged
    time_t accept_starved_log_time = 0;  // when the last such episode was logged
    std::list<std::unique_ptr<skerryc>> clients;
    event_ptr progress_timer; // database thread: ticks while gather jobs run
    event_ptr compaction_timer; // database thread: looks whether a compaction has ended
    // Database thread: the casket could not be opened or written for want of
    // descriptors or memory; the work that needs it waits here a moment.
    bool db_short = false;
    std::vector<task_ptr> db_parked;
    event_ptr db_retry_timer;
};

// The daemon's entry after the name dispatch; returns the exit status.
int skerryd_main(int argc, char **argv);
void skerryd_stop(skerryd_ctx *ctx);
void skerryd_on_sigint(evutil_socket_t sig, short events, void *ctx);
void skerryd_on_sigterm(evutil_socket_t sig, short events, void *ctx);

// What each worker runs (wired up by start-up).
extern const task_handlers main_worker_handlers;
extern const task_handlers db_worker_handlers;
extern const task_handlers monitor_worker_handlers;

// Allocation that cannot fail: on failure the daemon logs and aborts.
void *calloc_or_abort(std::size_t count, std::size_t size);
char *strdup_or_abort(const char *s);

int setnonblock(int fd);

// Copies text into a fixed field of size bytes (NUL included), cut where a
// UTF-8 character begins, so that a label never ends inside a character.
void skerryd_copy_field(char *field, std::size_t size, std::string_view text);

// The event base of the calling thread (each serving thread has its own).
struct event_base *skerryd_event_base();
void skerryd_set_event_base(struct event_base *base);

#endif
