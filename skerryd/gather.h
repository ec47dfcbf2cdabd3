// Gathering: update requests and the folder scans that keep the index in
// step with the mail directory.
#ifndef SKERRYD_GATHER_H
#define SKERRYD_GATHER_H

#include <fts.h>
#include <sys/types.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "skerryd/skerryd.h"

// A walk of one folder's directory tree that stays inside the mail
// directory: a symbolic link is followed only when it resolves inside the
// mail directory (a file link also inside the walked folder, for a folder
// outside it) and not to a directory of the walked folder, each directory
// is entered once by device and inode, the folders that hold the walked
// one are never entered again, and the daemon's own files (the casket, the
// log, the socket) are never reached.
class folder_walk {
  public:
    explicit folder_walk(const skerryd_ctx *ctx) : ctx_(ctx) {}
    ~folder_walk();
    folder_walk(const folder_walk &) = delete;
    folder_walk &operator=(const folder_walk &) = delete;

    // False (errno set) when the folder cannot be walked.
    bool open(const std::string &root);
    // The next directory (in pre-order, the root first) or regular file;
    // null at the end.
    FTSENT *next();
    // The walk ended early because the daemon is stopping.
    bool cut_short() const { return cut_short_; }

  private:
    using file_id = std::pair<dev_t, ino_t>;
    bool may_follow(const char *path) const;
    bool enter(const FTSENT *dir);

    const skerryd_ctx *ctx_;
    FTS *fts_ = nullptr;
    std::string real_root_;
    std::string real_casket_;
    std::set<file_id> visited_;
    std::set<file_id> own_files_;
    bool following_ = false;
    bool cut_short_ = false;
};

// TK_UPDATE on the worker thread.
void skerryd_update(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_update> task);
// TK_SCAN_FOLDER on the worker thread.
void skerryd_scan_folder(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_scan_folder> task);

// True when the file name is a message number, optionally followed by one
// of the suffixes.
bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name);

#endif
