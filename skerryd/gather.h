// Gathering: update requests and the folder scans that keep the index in
// step with the mail directory.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "skerryd/message.h"
#include "skerryd/task.h"

// What a folder walk returns: a directory or a regular file, named by the
// root's path joined with the names on the way (through links as they are
// named), with the status of what it is (a followed link's target).
struct walk_entry {
    std::string path;
    // Where the entry's own name begins in path; the root's name is the
    // whole path.
    std::size_t name_at = 0;
    struct stat st = {};
    // 0 for the root.
    int depth = 0;
    // A regular file's entry in the message tree as the walk's lookup found
    // it (null: none, or no lookup), valid while no entry has left the tree
    // since: while ctx->messages->removed is still removals.
    message_entry *known = nullptr;
    uint64_t removals = 0;

    const char *name() const { return path.c_str() + name_at; }
    bool is_directory() const { return S_ISDIR(st.st_mode); }
};

// A walk of one folder's directory tree whose directories stay inside the
// mail directory: a link to a file is followed wherever it points, a link
// to a directory only when that resolves inside the mail directory and not
// to a directory of the walked folder, a Maildir folder's "tmp" is left
// out, each directory
// is entered once by device and inode, the folders that hold the walked
// one are never entered again, and the daemon's own files (the casket, the
// log, the socket) are never reached. Entries are stat'ed relative to
// their open directory, one descriptor per level being walked.
class folder_walk {
  public:
    explicit folder_walk(const skerryd_ctx *ctx) : ctx_(ctx) {}
    folder_walk(const folder_walk &) = delete;
    folder_walk &operator=(const folder_walk &) = delete;

    // False (errno set) when the root cannot be looked at for want of
    // resources. A root that is not there gives a walk of nothing.
    bool open(const std::string &root);
    // The next directory (in pre-order, the root first, children in
    // directory order) or regular file, valid until the next call; null at
    // the end.
    const walk_entry *next();
    // Regular files found are looked up in the message tree by path, in
    // parallel, while the directory's batch is stat'ed.
    void look_up_files() { look_up_ = true; }
    // The walk did not reach everything there is: the daemon is stopping,
    // or a directory could not be read for want of resources.
    bool cut_short() const { return cut_short_; }

  private:
    using file_id = std::pair<dev_t, ino_t>;
    struct dir_closer {
        void operator()(DIR *dir) const { closedir(dir); }
    };
    // A directory being read, with the path its entries are named under.
    // Its entries are listed and stat'ed a batch at a time.
    struct level {
        std::unique_ptr<DIR, dir_closer> dir;
        std::string path;
        int depth;
        std::vector<std::string> names;
        std::vector<struct stat> stats; // of names, links not followed
        std::vector<int> errors;       // of the stats: 0 or an errno
        std::vector<message_entry *> known;
        uint64_t removals = 0; // ctx->messages->removed when known was looked up
        std::size_t at = 0; // the next of names to look at
        bool listed = false; // the directory has been read to its end
        int list_error = 0;  // the error that ended its reading, or 0
    };

    bool may_follow(const char *path) const;
    bool enter(const walk_entry &dir);
    bool take();
    bool list_batch(level &dir);
    bool look_at(const level &dir, std::size_t i);
    bool stat_at(int dir_fd, const char *name, int flags);
    bool stat_failed();
    void descend();
    void missed(const std::string &path);
    bool stopping();

    const skerryd_ctx *ctx_;
    std::string real_root_;
    std::string real_casket_;
    std::set<file_id> visited_;
    std::set<file_id> own_files_;
    // The directories from the root down to the one being read.
    std::vector<level> levels_;
    walk_entry entry_;
    // entry_ is the root, still to be returned.
    bool root_ready_ = false;
    // entry_ is a directory just returned: it is read from the next call on.
    bool descend_ = false;
    bool cut_short_ = false;
    bool look_up_ = false;
};

// TK_UPDATE: a gather request.
struct task_update : skerryd_task {
    using skerryd_task::skerryd_task;
    uint64_t request_id = 0;
    std::string pattern; // empty: all folders
    // While the worker is suspended the update stays queued until the
    // resume, unless its client asked not to wait: it then fails at once.
    bool no_wait = false;
};

struct task_scan_folder : skerryd_task {
    using skerryd_task::skerryd_task;
    uint64_t job_id = 0;
    std::string folder;
};

// A gather request; one at normal priority waits behind the searches and
// the work already queued, and is held back while the worker is suspended.
enum class gather_priority { high, normal };
enum class gather_wait { for_resume, no };
uint64_t skerryd_gather(skerryd_ctx *ctx, const char *pattern, gather_priority priority = gather_priority::high,
                        gather_wait wait = gather_wait::for_resume);
// While the database worker is suspended, a folder scan waits for the
// resume until the cache load has completed, and so does an update unless
// its client would rather hear at once that it cannot run.
bool skerryd_gather_held(const skerryd_ctx *ctx, const skerryd_task &task);

// TK_UPDATE and TK_SCAN_FOLDER on the worker thread. Each returns the
// directories it found for the monitor to watch while monitoring is enabled
// (the mail directory itself for an update of every folder), so that the
// caller hands them on.
folder_set skerryd_update(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_update> task);
folder_set skerryd_scan_folder(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_scan_folder> task);

// True when the file name is a message number, optionally followed by one
// of the suffixes.
bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name);

#endif
