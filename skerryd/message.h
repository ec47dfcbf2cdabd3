// Known message files: their stamps, the index ordered by path, their task
// record, and the path and folder-pattern rules.
#ifndef SKERRYD_MESSAGE_H
#define SKERRYD_MESSAGE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "skerryd/task.h"

namespace est {
class Document;
}

constexpr std::size_t SKERRYD_PATH_MAX = 1024;
constexpr std::size_t SKERRYD_URI_MAX = 1152;

// What a file's status tells of it without reading it. A file renamed or
// written over keeps neither its inode nor its change time, even when its
// modification time and size stay.
struct file_stamp {
    int64_t mtime = 0; // seconds
    int64_t size = 0;
    int64_t ino = 0;
    int64_t ctime = 0; // nanoseconds

    bool operator==(const file_stamp &) const = default;
};
file_stamp file_stamp_of(const struct stat &st);

// A stamp that a parse reads on another thread while the worker thread may
// set it: each field is atomic on its own, as a stamp is only ever compared
// whole by the thread that sets it.
struct shared_stamp {
    std::atomic<int64_t> mtime{0};
    std::atomic<int64_t> size{0};
    std::atomic<int64_t> ino{0};
    std::atomic<int64_t> ctime{0};

    file_stamp load() const { return {mtime.load(), size.load(), ino.load(), ctime.load()}; }
    void store(const file_stamp &s)
    {
        mtime = s.mtime;
        size = s.size;
        ino = s.ino;
        ctime = s.ctime;
    }
};

// One known message file. Owned by the message index; while `pending` and
// its parse runs on the main thread, the fields marked shared are touched by
// both threads.
struct message_entry {
    std::string path; // absolute; the tree key, never changes
    std::unique_ptr<est::Document> doc; // parsed, not yet stored
    int doc_id = 0; // 0 while not in the database
    shared_stamp stamp; // shared: of the file the document was made from
    std::atomic<int64_t> seen{0};  // shared: stamp of the last scan that found the file
    // A checksum of the bytes the document was made from, -1 when not
    // known: a file whose change time alone moved is read, not parsed, to
    // learn whether it was written over.
    std::atomic<int64_t> digest{-1}; // shared
    // The inode under which the index lists the entry, 0 for none.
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

// Every known message file. Worker thread.
struct message_index {
    message_tree tree;
    // The same entries by path, for the lookups of a scan: one hash of the
    // path instead of a walk down the tree comparing long common prefixes.
    std::unordered_map<std::string_view, message_entry *> by_path;
    // The same entries by the inode of their file, so that a file found
    // under a new name is known for one that left its old one. An entry
    // whose inode has changed since may still be listed under the old one.
    std::unordered_multimap<int64_t, message_entry *> by_inode;
    // Entries removed from the tree so far: a pointer to an entry found
    // before stays valid while this has not moved.
    uint64_t removed = 0;
};

// TK_PARSE_MESSAGE, TK_STORE_DOC, TK_REMOVE_DOC, TK_GUESS_PARENT. The entry
// belongs to the message tree, not to the task.
struct task_message : skerryd_task {
    using skerryd_task::skerryd_task;
    message_entry *entry = nullptr;
    // Set by the parse when the file could not be read for want of
    // descriptors or memory (the errno): it says nothing of the message.
    int unread = 0;
};

message_entry *message_tree_find(const skerryd_ctx *ctx, std::string_view path);
// Takes the entry out of the tree and frees it.
void message_tree_remove(skerryd_ctx *ctx, message_entry *entry);
// The entry, or a new one inserted for the path.
message_entry *message_tree_get(skerryd_ctx *ctx, std::string_view path);
// Lists the entry under its current inode (call after setting it).
void message_tree_index_inode(skerryd_ctx *ctx, message_entry *entry);
// The entries whose file has the inode now.
std::vector<message_entry *> message_tree_by_inode(skerryd_ctx *ctx, int64_t ino);

// Calls fn on every entry under directory dir (its subdirectories included),
// in path order; fn must not remove entries.
void message_tree_under(skerryd_ctx *ctx, std::string_view dir, const std::function<void(message_entry *)> &fn);

// Makes the next scan take the file as changed: what the index holds for
// it is not known to match it.
void message_entry_forget_stat(message_entry *entry);

// The file status a stored document records ("@mdate", "@size", "@inode",
// "@ctime") into the entry; what is missing or does not parse reads as 0,
// so a document of an older index never passes for unchanged.
void skerryd_read_stored_stat(message_entry *entry, const est::Document &doc);
// The file status the entry holds, as a document records it ("@mdate",
// "@inode", "@ctime").
void skerryd_add_stat_attrs(est::Document *doc, const message_entry *entry);

// How much of a file of the size is converted (and so checksummed).
int64_t skerryd_converted_size(const skerryd_ctx *ctx, int64_t size);
// The checksum of a message's bytes, as a document records it in
// "@digest".
int64_t skerryd_digest(std::string_view bytes);
std::string skerryd_digest_attr(int64_t digest);
// What a stored document records, -1 when nothing (or nothing readable).
int64_t skerryd_stored_digest(const est::Document &doc);
// The checksum of the first size bytes of the file; -1 when it cannot be
// read whole.
int64_t skerryd_file_digest(const char *path, int64_t size);

void skerryd_guess_parents(skerryd_ctx *ctx);

using folder_set = std::set<std::string>;
void skerryd_known_folders(skerryd_ctx *ctx, folder_set *set);

bool skerryd_in_maildir(const skerryd_ctx *ctx, std::string_view path);
// A directory holding both a "cur" and a "new" directory is a Maildir
// folder: its messages are the files of those two.
bool skerryd_is_maildir_folder(const std::string &dir);
// The Maildir folder a directory is the "cur", "new" or "tmp" of, as its
// name says and its parent is; empty for any other directory.
std::string skerryd_maildir_of(std::string_view dir);
// True when path lies below directory dir (dir, then "/", then more).
bool skerryd_path_inside(std::string_view path, std::string_view dir);
char *skerryd_folder_name(const skerryd_ctx *ctx, const char *path, char buf[SKERRYD_PATH_MAX]);
// A folder's absolute path: as given when it begins with "/", else inside
// the mail directory.
std::string skerryd_folder_path(const skerryd_ctx *ctx, std::string_view folder);
// A folder pattern in its one written form: no repeated "/", no "."
// component, no trailing "/" (so inbox/, ./inbox and inbox//. all name inbox).
std::string skerryd_normal_folder(std::string_view pattern);
// The "@uri" of a message file: "file://" and the path, whole, with its
// control characters percent-encoded.
std::string skerryd_message_uri(std::string_view path);
// The exact path of a "file://" URI; none when the URI names no local file.
std::optional<std::string> skerryd_uri_file(const std::string *uri);
const char *skerryd_uri_path(const skerryd_ctx *ctx, const char *uri);
bool skerryd_folder_match(const std::vector<std::string> &patterns, const char *name);
// The folders directly in the mail directory that the patterns accept, in
// directory order; false when the mail directory cannot be read.
bool skerryd_top_folders(const skerryd_ctx *ctx, std::vector<std::string> *names);
// The casket's real path, also before it has been created (from its
// parent's real path); empty when not even that can be resolved.
std::string skerryd_casket_path(const skerryd_ctx *ctx);

#endif
