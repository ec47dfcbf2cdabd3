#include "skerryd/gather.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <bsd/stdlib.h>
#include <bsd/string.h>

#include "est/database.h"
#include "skerryd/batch.h"
#include "skerryd/cache.h"
#include "skerryd/db.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "skerryd/search_output.h"
#include "skerryd/skerryd.h"

namespace {

using scan_list = std::vector<std::unique_ptr<task_scan_folder>>;

void add_scan(gather_job *job, scan_list *scans, const char *folder)
{
    auto scan = task_new<task_scan_folder>(TK_SCAN_FOLDER, true);
    scan->job_id = job->id;
    scan->folder = folder;
    job->folders_total++;
    scans->push_back(std::move(scan));
}

bool has_known_messages(skerryd_ctx *ctx, const char *path)
{
    bool any = false;
    message_tree_under(ctx, path, [&any](message_entry *) { any = true; });
    return any;
}

// A folder that is gone or not a directory is still scanned when messages
// under it are known, so that the scan removes them.
void add_scan_if_known(skerryd_ctx *ctx, gather_job *job, scan_list *scans, const char *path)
{
    if (has_known_messages(ctx, path))
        add_scan(job, scans, path);
}

bool is_directory(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

void collect_all_folders(skerryd_ctx *ctx, gather_job *job, scan_list *scans, folder_set *to_watch)
{
    std::vector<std::string> top;
    if (!skerryd_top_folders(ctx, &top)) {
        skerryd_log(LOG_ERR, "%s: %m", ctx->conf.maildir.c_str());
    } else {
        folder_set known;
        skerryd_known_folders(ctx, &known);
        for (const std::string &folder : top) {
            add_scan(job, scans, folder.c_str());
            // The folder's own walk covers the known folders inside it.
            known.erase(folder);
            known.erase(known.lower_bound(folder + "/"), known.lower_bound(folder + "0"));
        }
        for (const std::string &folder : known)
            add_scan(job, scans, folder.c_str());
    }
    if (ctx->conf.monitor)
        to_watch->insert(ctx->conf.maildir);
}

// Names a pattern's braces may expand to; more are refused, as glob would
// take minutes and memory without bound to list them.
constexpr std::size_t kMaxExpansions = 4096;

// The closing brace of the group opening at open, or npos when it has none
// (glob then takes the brace as it stands).
std::size_t closing_brace(std::string_view p, std::size_t open)
{
    int depth = 0;
    for (std::size_t i = open; i < p.size(); i++) {
        if (p[i] == '\\') {
            i++;
        } else if (p[i] == '{') {
            depth++;
        } else if (p[i] == '}' && --depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::size_t capped(std::size_t n) { return std::min(n, kMaxExpansions + 1); }

// How many names the braces of p expand to (a sequence multiplies, the
// alternatives of a group add up), counted up to just past the limit.
std::size_t brace_expansions(std::string_view p)
{
    std::size_t total = 1;
    for (std::size_t i = 0; i < p.size(); i++) {
        if (p[i] == '\\') {
            i++;
            continue;
        }
        std::size_t close = p[i] == '{' ? closing_brace(p, i) : std::string_view::npos;
        if (close == std::string_view::npos)
            continue;
        std::size_t alternatives = 0;
        int depth = 0;
        std::size_t start = i + 1;
        for (std::size_t j = start; j <= close; j++) {
            if (p[j] == '\\') {
                j++;
            } else if (p[j] == '{') {
                depth++;
            } else if (p[j] == '}' && depth > 0) {
                depth--;
            } else if ((p[j] == ',' && depth == 0) || j == close) {
                alternatives = capped(alternatives + brace_expansions(p.substr(start, j - start)));
                start = j + 1;
            }
        }
        total = capped(total * alternatives);
        i = close;
    }
    return total;
}

// False when the pattern is refused.
bool collect_pattern(skerryd_ctx *ctx, gather_job *job, scan_list *scans, const char *pattern)
{
    if (brace_expansions(pattern) > kMaxExpansions)
        return false;
    std::string path = skerryd_folder_path(ctx, pattern);
    glob_t g;
    if (glob(path.c_str(), GLOB_BRACE, nullptr, &g) != 0) {
        globfree(&g);
        add_scan_if_known(ctx, job, scans, path.c_str());
        return true;
    }
    for (size_t i = 0; i < g.gl_pathc; i++) {
        const char *found = g.gl_pathv[i];
        if (!is_directory(found) || !skerryd_in_maildir(ctx, found))
            continue;
        const char *relative = found + ctx->conf.maildir.size() + 1;
        if (skerryd_folder_match(ctx->conf.folders, relative))
            add_scan(job, scans, relative);
    }
    globfree(&g);
    return true;
}

// Reads a stored document's file status into the entry, when the database
// already holds the message (before the cache load has told us). The
// lookup may open the database, and a failed open ends every running job.
void look_up_stored(skerryd_ctx *ctx, message_entry *entry)
{
    if (ctx->db->handle == nullptr && skerryd_db_open(ctx) == nullptr)
        return;
    int id = ctx->db->handle->uri_to_id(skerryd_message_uri(entry->path));
    if (id == -1)
        return;
    std::unique_ptr<est::Document> doc = ctx->db->handle->get_doc(id, est::GDNOKWD);
    if (doc == nullptr)
        return;
    entry->doc_id = id;
    skerryd_read_stored_stat(entry, *doc);
}

bool unchanged(const message_entry *entry, const struct stat &st)
{
    return entry->doc_id != 0 && entry->stamp.load() == file_stamp_of(st);
}

// What an entry knows of its document and of the file it was made from.
struct document_facts {
    int doc_id;
    file_stamp stamp;
    int64_t digest;
    bool parid_known;
};

document_facts facts_of(const message_entry *entry)
{
    return {entry->doc_id, entry->stamp.load(), entry->digest.load(), entry->parid_known.load()};
}

// The file the document was made from, by inode, size and modification
// time; it may have been written over since all the same.
bool same_file(const document_facts &doc, const struct stat &st)
{
    file_stamp now = file_stamp_of(st);
    return doc.stamp.mtime == now.mtime && doc.stamp.size == now.size && doc.stamp.ino == now.ino;
}

// Whether the bytes at path are those the document was made from. A new
// link, a chmod or a rename moves the change time alone: the bytes tell
// whether the file was written over in place as well.
bool same_bytes(skerryd_ctx *ctx, const document_facts &doc, const char *path, const struct stat &st)
{
    return doc.digest >= 0 && skerryd_file_digest(path, skerryd_converted_size(ctx, st.st_size)) == doc.digest;
}

// For a renamed file: a document of an index that kept no checksum goes
// by the file's status alone.
bool same_bytes_if_known(skerryd_ctx *ctx, const document_facts &doc, const char *path, const struct stat &st)
{
    return doc.digest < 0 || same_bytes(ctx, doc, path, st);
}

void set_stat(skerryd_ctx *ctx, message_entry *entry, const struct stat &st)
{
    entry->stamp.store(file_stamp_of(st));
    message_tree_index_inode(ctx, entry);
}

// The database is written only while the worker runs: a suspended one holds
// its writes back, and so the work waits as a parse or removal instead.
bool may_edit(skerryd_ctx *ctx) { return !ctx->db_worker.suspended && skerryd_db_open_writer(ctx) != nullptr; }

// The entry whose document was made from the file now at path under
// another name, which no longer names it: the file was renamed or moved.
// An entry whose removal is queued still has its document; one whose other
// work is pending does not count, as that work would go on with it.
message_entry *moved_from(skerryd_ctx *ctx, const message_entry *entry, const struct stat &st)
{
    for (message_entry *from : message_tree_by_inode(ctx, static_cast<int64_t>(st.st_ino))) {
        if (from == entry || from->doc_id == 0 || !same_file(facts_of(from), st) || (from->pending && !from->removing))
            continue;
        struct stat now;
        // A second link to the file is a message of its own.
        if (stat(from->path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            continue;
        if (!same_bytes_if_known(ctx, facts_of(from), entry->path.c_str(), st))
            continue;
        return from;
    }
    return nullptr;
}

// The entry, its file found with status st, takes over the document from
// the entry of the file's old name.
void take_document(skerryd_ctx *ctx, message_entry *entry, const document_facts &doc, const struct stat &st)
{
    set_stat(ctx, entry, st);
    entry->doc_id = doc.doc_id;
    entry->parid_known = doc.parid_known;
    entry->digest = doc.digest;
}

bool path_gone(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == -1 && errno == ENOENT;
}

// Gives the entry, which has no document, the document of the file's old
// name; false when there is none to take. The old name's entry stays in the
// tree while other work needs it, or another file has taken its name.
bool take_moved(skerryd_ctx *ctx, message_entry *entry, const struct stat &st)
{
    message_entry *from = moved_from(ctx, entry, st);
    if (from == nullptr || !may_edit(ctx))
        return false;
    const std::string old_path = from->path;
    const int id = from->doc_id;
    skerryd_db_note_uncommitted(ctx, entry->path, 0);
    skerryd_db_note_uncommitted(ctx, old_path, id);
    take_document(ctx, entry, facts_of(from), st);
    from->doc_id = 0;
    message_entry_forget_stat(from);
    message_tree_index_inode(ctx, from);
    if (!from->pending && path_gone(old_path))
        message_tree_remove(ctx, from);
    skerryd_db_edit_file(ctx, id, entry->path, entry);
    return true;
}

struct scan_counts {
    int update = 0;
    int remove = 0;
    int total = 0;
};

void mark_changed(skerryd_ctx *ctx, uint64_t job_id, message_entry *entry, const struct stat &st, scan_counts *counts)
{
    counts->update++;
    set_stat(ctx, entry, st);
    gather_job *job = gather_job_find(ctx, job_id);
    if (entry->pending) {
        // The queued work may be a guess, or a parse that has read the file
        // already: the new contents are parsed once it is done. A parse
        // again that was due for a job that has ended since (a breakdown
        // ends them all) is this job's now.
        if (entry->reparse && (entry->reparse_job_id == job_id || gather_job_find(ctx, entry->reparse_job_id)))
            return;
        entry->reparse = true;
        entry->removing = false;
        entry->reparse_job_id = job != nullptr ? job_id : 0;
    } else {
        entry->pending = true;
        entry->job_id = job != nullptr ? job_id : 0;
        skerryd_request_parse(ctx, entry);
    }
    if (job != nullptr)
        job->update_total++;
}

// Files found under a name whose document belongs to another file: settled
// once the walk is done, when that document may have followed its file to
// a new name.
using occupied_list = std::vector<std::pair<std::string, struct stat>>;

void scan_message(skerryd_ctx *ctx, uint64_t job_id, const walk_entry &ent, int64_t stamp, scan_counts *counts,
                  occupied_list *occupied)
{
    message_entry *entry = ent.known != nullptr && ent.removals == ctx->messages->removed
                               ? ent.known
                               : message_tree_find(ctx, ent.path);
    if (entry == nullptr) {
        entry = message_tree_get(ctx, ent.path);
        if (ctx->cache->loaded.load() == 0) {
            look_up_stored(ctx, entry);
            message_tree_index_inode(ctx, entry);
        }
    }
    const struct stat &st = ent.st;
    entry->seen = stamp;
    if (unchanged(entry, st))
        return;
    // Its change time alone moved: the document stays. The new time is
    // kept here only, as writing it to every document after a backup by
    // hard links costs more than the reading it would spare after a start.
    if (entry->doc_id != 0 && !entry->pending && same_file(facts_of(entry), st) &&
        same_bytes(ctx, facts_of(entry), ent.path.c_str(), st)) {
        set_stat(ctx, entry, st);
        return;
    }
    if (!entry->pending && !same_file(facts_of(entry), st)) {
        if (entry->doc_id != 0) {
            occupied->emplace_back(ent.path, st);
            return;
        }
        if (take_moved(ctx, entry, st))
            return;
    }
    mark_changed(ctx, job_id, entry, st, counts);
}

// What a name's file and document are, for the documents that trade names.
struct swap_node {
    message_entry *entry;
    struct stat st;     // of the file now under the entry's name
    document_facts had; // the document the name had
    std::size_t from = SIZE_MAX; // the node whose document the file's is
    bool done = false;
};

// Documents that trade names in a ring, as a renumbering of a folder makes
// them (2 to a free 4, 1 to 2, 4 to 1): each takes the name its file has
// now. The first steps aside under a name no file can have (a path ending
// in "/"), so that no two documents hold one name at once. False when an
// edit failed: what was not committed is then given back to the next
// update.
bool trade_names(skerryd_ctx *ctx, std::vector<swap_node> &nodes, const std::vector<std::size_t> &ring)
{
    for (std::size_t i : ring)
        skerryd_db_note_uncommitted(ctx, nodes[i].entry->path, nodes[i].had.doc_id);
    swap_node &first = nodes[ring[0]];
    if (!skerryd_db_edit_file(ctx, first.had.doc_id, first.entry->path + "/", first.entry))
        return false;
    for (std::size_t i : ring) {
        swap_node &node = nodes[i];
        const document_facts &doc = nodes[node.from].had;
        take_document(ctx, node.entry, doc, node.st);
        node.done = true;
        if (!skerryd_db_edit_file(ctx, doc.doc_id, node.entry->path, node.entry))
            return false;
    }
    return true;
}

// The names whose files are each other's documents, in rings; the rest
// are parsed again.
void settle_swaps(skerryd_ctx *ctx, uint64_t job_id, const occupied_list &occupied, scan_counts *counts)
{
    std::vector<swap_node> nodes;
    nodes.reserve(occupied.size());
    std::unordered_map<int64_t, std::size_t> by_document_inode;
    for (const auto &[path, st] : occupied) {
        message_entry *entry = message_tree_find(ctx, path);
        if (entry == nullptr)
            continue;
        nodes.push_back({entry, st, facts_of(entry)});
        by_document_inode.emplace(nodes.back().had.stamp.ino, nodes.size() - 1);
    }
    for (std::size_t i = 0; i < nodes.size(); i++) {
        swap_node &node = nodes[i];
        auto it = by_document_inode.find(static_cast<int64_t>(node.st.st_ino));
        if (it != by_document_inode.end() && it->second != i && same_file(nodes[it->second].had, node.st) &&
            same_bytes_if_known(ctx, nodes[it->second].had, node.entry->path.c_str(), node.st))
            node.from = it->second;
    }
    // The writer is opened only for documents that trade names.
    bool editing = std::any_of(nodes.begin(), nodes.end(), [](const swap_node &n) { return n.from != SIZE_MAX; }) &&
                   may_edit(ctx);
    // The walk from each start stops at a node an earlier walk went through.
    std::vector<std::size_t> walked_from(nodes.size(), SIZE_MAX);
    for (std::size_t start = 0; editing && start < nodes.size(); start++) {
        std::vector<std::size_t> ring;
        std::size_t i = start;
        while (i != SIZE_MAX && walked_from[i] == SIZE_MAX) {
            walked_from[i] = start;
            ring.push_back(i);
            i = nodes[i].from;
        }
        if (i != start || ring.size() < 2)
            continue;
        // A failed edit has given back what it could not hold, and
        // suspended the work: the rest waits for the next update.
        if (!trade_names(ctx, nodes, ring))
            return;
    }
    for (swap_node &node : nodes)
        if (!node.done)
            mark_changed(ctx, job_id, node.entry, node.st, counts);
}

void settle_occupied(skerryd_ctx *ctx, uint64_t job_id, const occupied_list &occupied, scan_counts *counts)
{
    occupied_list still;
    for (const auto &[path, st] : occupied) {
        message_entry *entry = message_tree_find(ctx, path);
        if (entry == nullptr)
            continue;
        if (entry->pending || entry->doc_id == 0) {
            if (entry->pending || !take_moved(ctx, entry, st))
                mark_changed(ctx, job_id, entry, st, counts);
        } else {
            still.emplace_back(path, st);
        }
    }
    settle_swaps(ctx, job_id, still, counts);
}

// What a directory of a walk holds: numbered message files, or the
// messages of a Maildir folder ("cur" or "new", any name not hidden).
enum class dir_kind { MH, MAILDIR };

dir_kind kind_of(const walk_entry &dir)
{
    return skerryd_maildir_of(dir.path).empty() ? dir_kind::MH : dir_kind::MAILDIR;
}

bool is_message(const skerryd_ctx *ctx, dir_kind in, const char *name)
{
    if (in == dir_kind::MAILDIR)
        return name[0] != '.';
    return skerryd_is_message_name(ctx, name);
}

// Returns false when the folder could not be walked, or not to its end.
bool walk_folder(skerryd_ctx *ctx, uint64_t job_id, const char *folder, const std::string &path, folder_set *dirs,
                 scan_counts *counts)
{
    folder_walk walk(ctx);
    walk.look_up_files();
    if (!walk.open(path)) {
        skerryd_log(LOG_ERR, "fts_open(%s): %m", folder);
        return false;
    }
    int64_t stamp = ctx->engine.now.load();
    // The kind of the directory at each depth down to the entry's parent.
    std::vector<dir_kind> kinds;
    occupied_list occupied;
    while (const walk_entry *ent = walk.next()) {
        if (ent->is_directory()) {
            kinds.resize(ent->depth + 1);
            kinds[ent->depth] = kind_of(*ent);
            if (ctx->conf.monitor)
                dirs->insert(ent->path);
        } else if (is_message(ctx, ent->depth > 0 ? kinds[ent->depth - 1] : dir_kind::MH, ent->name())) {
            scan_message(ctx, job_id, *ent, stamp, counts, &occupied);
        }
    }
    settle_occupied(ctx, job_id, occupied, counts);
    // What a walk cut short did not reach is not gone.
    if (walk.cut_short())
        return false;

    std::vector<message_entry *> gone;
    // Entries whose document went to their file's new name: nothing is left
    // of them to remove.
    std::vector<message_entry *> emptied;
    message_tree_under(ctx, path, [&](message_entry *entry) {
        if (entry->seen != stamp && entry->doc_id == 0 && !entry->pending) {
            emptied.push_back(entry);
            return;
        }
        counts->total++;
        if (entry->seen != stamp)
            gone.push_back(entry);
    });
    for (message_entry *entry : emptied)
        message_tree_remove(ctx, entry);
    gather_job *job = gather_job_find(ctx, job_id);
    for (message_entry *entry : gone) {
        counts->remove++;
        if (entry->pending)
            continue;
        entry->pending = true;
        entry->removing = true;
        entry->job_id = job != nullptr ? job_id : 0;
        auto task = task_new<task_message>(TK_REMOVE_DOC, false);
        task->entry = entry;
        task_worker_add_task(&ctx->db_worker, std::move(task));
        if (job != nullptr)
            job->remove_total++;
    }
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Gathered %s (Total: %d Remove: %d Update: %d)",
                skerryd_folder_name(ctx, path.c_str(), name), counts->total, counts->remove, counts->update);
    return true;
}

std::string real_path(const char *path)
{
    char real[PATH_MAX];
    return realpath(path, real) != nullptr ? std::string(real) : std::string();
}

bool is_maildir_tmp(const std::string &dir) { return dir.ends_with("/tmp") && !skerryd_maildir_of(dir).empty(); }

// A parent named with a trailing slash gets no second one.
std::string joined(const std::string &parent, const std::string &name)
{
    std::string path;
    path.reserve(parent.size() + 1 + name.size());
    path.assign(parent);
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    path.append(name);
    return path;
}

// Errors that say nothing of the directory or file: it may well be there,
// only not looked at this time.
bool for_want_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

} // namespace

bool folder_walk::open(const std::string &root)
{
    // A root that is a link was reached through a link this walker follows
    // (the monitor gathers the directories walks found).
    entry_.path = root;
    if (stat(root.c_str(), &entry_.st) != 0) {
        if (for_want_of_resources(errno))
            return false;
    } else {
        root_ready_ = true;
    }
    real_root_ = real_path(root.c_str());
    real_casket_ = skerryd_casket_path(ctx_);
    struct stat st;
    for (const char *own : {ctx_->conf.db_path.c_str(), ctx_->conf.log_path.c_str(), ctx_->conf.sock_path.c_str()})
        if (stat(own, &st) == 0)
            own_files_.emplace(st.st_dev, st.st_ino);
    // A link back up to a folder that holds this one would walk the root again.
    for (std::string up = real_root_; skerryd_path_inside(up, ctx_->conf.maildir) || up == ctx_->conf.maildir;
         up.resize(up.rfind('/'))) {
        if (stat(up.c_str(), &st) == 0)
            visited_.emplace(st.st_dev, st.st_ino);
        if (up == ctx_->conf.maildir)
            break;
    }
    if (root_ready_)
        root_ready_ = take();
    return true;
}

bool folder_walk::may_follow(const char *path) const
{
    std::string target = real_path(path);
    if (target.empty() || target == real_casket_ || skerryd_path_inside(target, real_casket_))
        return false;
    struct stat st;
    if (stat(target.c_str(), &st) != 0)
        return false;
    // A message linked in is a message wherever it lies; only a directory
    // could lead the walk round in circles or over the whole system.
    if (!S_ISDIR(st.st_mode))
        return true;
    // A directory of this folder is walked by its own path: through a
    // link, which of the two names a message got would be left to the
    // order of the directory.
    if (target == real_root_ || skerryd_path_inside(target, real_root_))
        return false;
    return skerryd_in_maildir(ctx_, target);
}

bool folder_walk::enter(const walk_entry &dir)
{
    file_id id{dir.st.st_dev, dir.st.st_ino};
    // By path too: the casket may not have existed when the walk began.
    if (own_files_.contains(id) || dir.path == real_casket_)
        return false;
    // A result folder of a search holds links to messages indexed where
    // they are: through it they would be indexed twice.
    if (access((dir.path + "/" + SEARCH_RESULTS_MARKER).c_str(), F_OK) == 0)
        return false;
    // The root is entered although its holders are marked: they are marked
    // only to keep links from reaching it again.
    if (dir.depth == 0) {
        visited_.insert(id);
        return true;
    }
    return visited_.insert(id).second;
}

// Whether entry_, stat'ed, is returned; a directory returned is read next.
bool folder_walk::take()
{
    // Deliveries are written into a Maildir's "tmp" and are messages only
    // once renamed into its "new".
    if (entry_.is_directory())
        return descend_ = !is_maildir_tmp(entry_.path) && enter(entry_);
    return S_ISREG(entry_.st.st_mode) && !own_files_.contains({entry_.st.st_dev, entry_.st.st_ino});
}

// Fills entry_ with the directory's entry i of its batch; true when it is
// to be returned.
bool folder_walk::look_at(const level &dir, std::size_t i)
{
    const std::string &name = dir.names[i];
    entry_.path = joined(dir.path, name);
    entry_.name_at = entry_.path.size() - name.size();
    entry_.depth = dir.depth + 1;
    // The daemon opens messages and watches folders by their full path:
    // what lies past the longest path the system takes is left out.
    if (entry_.path.size() >= PATH_MAX)
        return false;
    if (dir.errors[i] != 0) {
        errno = dir.errors[i];
        return stat_failed();
    }
    entry_.st = dir.stats[i];
    entry_.known = dir.known[i];
    entry_.removals = dir.removals;
    // A followed link is taken as what it points to.
    int dir_fd = dirfd(dir.dir.get());
    if (S_ISLNK(entry_.st.st_mode) && !(may_follow(entry_.path.c_str()) && stat_at(dir_fd, name.c_str(), 0)))
        return false;
    return take();
}

bool folder_walk::stat_at(int dir_fd, const char *name, int flags)
{
    return fstatat(dir_fd, name, &entry_.st, flags) == 0 || stat_failed();
}

bool folder_walk::stat_failed()
{
    // An entry gone since the directory listed it is gone; one that could
    // not be looked at for want of memory may still be there.
    if (for_want_of_resources(errno))
        missed(entry_.path);
    return false;
}

// Reads the next batch of the directory's names and their status; false
// when none is left.
bool folder_walk::list_batch(level &dir)
{
    // Enough to keep the stat threads busy, few enough that a batch of long
    // names stays small beside the store.
    constexpr std::size_t kBatch = 4096;
    dir.names.clear();
    dir.at = 0;
    while (!dir.listed && dir.names.size() < kBatch) {
        errno = 0;
        const struct dirent *d = readdir(dir.dir.get());
        if (d == nullptr) {
            dir.listed = true;
            dir.list_error = errno;
        } else if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) {
            dir.names.emplace_back(d->d_name);
        }
    }
    const std::size_t n = dir.names.size();
    dir.stats.resize(n);
    dir.errors.assign(n, 0);
    dir.known.assign(n, nullptr);
    // The tree is the database thread's, which waits here: the lookups
    // only read it.
    dir.removals = ctx_->messages->removed;
    const int fd = dirfd(dir.dir.get());
    run_batch(n, [&](std::size_t i) {
        if (fstatat(fd, dir.names[i].c_str(), &dir.stats[i], AT_SYMLINK_NOFOLLOW) != 0)
            dir.errors[i] = errno;
        else if (look_up_ && S_ISREG(dir.stats[i].st_mode))
            dir.known[i] = message_tree_find(ctx_, joined(dir.path, dir.names[i]));
    });
    return n > 0;
}

// Opens the directory in entry_ as the level read next. It was stat'ed by
// name: one put in its place since (by the user, meanwhile) is not read.
void folder_walk::descend()
{
    int at = levels_.empty() ? AT_FDCWD : dirfd(levels_.back().dir.get());
    int fd = openat(at, entry_.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd == -1 || fstat(fd, &st) != 0) {
        // Unreadable or gone, the directory is skipped; its messages are
        // then gone from the index too.
        if (for_want_of_resources(errno))
            missed(entry_.path);
    } else if (st.st_dev == entry_.st.st_dev && st.st_ino == entry_.st.st_ino) {
        if (DIR *dir = fdopendir(fd)) {
            level &opened = levels_.emplace_back();
            opened.dir.reset(dir);
            opened.path = entry_.path;
            opened.depth = entry_.depth;
            return;
        }
        missed(entry_.path);
    }
    if (fd != -1)
        close(fd);
}

// What was not looked at for want of resources is not gone: the walk is cut
// short, so that no message under this folder is taken for removed.
void folder_walk::missed(const std::string &path)
{
    skerryd_log(LOG_ERR, "%s: %m", path.c_str());
    cut_short_ = true;
}

bool folder_walk::stopping()
{
    if (!ctx_->stopping.load())
        return false;
    cut_short_ = true;
    levels_.clear();
    return true;
}

const walk_entry *folder_walk::next()
{
    if (stopping())
        return nullptr;
    if (std::exchange(root_ready_, false))
        return &entry_;
    if (std::exchange(descend_, false))
        descend();
    while (!levels_.empty()) {
        if (stopping())
            return nullptr;
        level &dir = levels_.back();
        if (dir.at == dir.names.size() && !list_batch(dir)) {
            if (dir.list_error != 0) {
                errno = dir.list_error;
                missed(dir.path);
            }
            levels_.pop_back();
            continue;
        }
        if (look_at(dir, dir.at++))
            return &entry_;
    }
    return nullptr;
}

bool skerryd_is_message_name(const skerryd_ctx *ctx, const char *name)
{
    const char *rest = name + strspn(name, "0123456789");
    if (*rest == '\0')
        return true;
    for (const std::string &suffix : ctx->conf.suffixes) {
        if (suffix.empty())
            break;
        if (suffix == rest)
            return true;
    }
    return false;
}

folder_set skerryd_update(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_update> task)
{
    // Matched against paths the scans build, which are in the one form.
    const std::string pattern = skerryd_normal_folder(task->pattern);
    gather_job *job = gather_job_new(ctx, task->request_id, pattern.c_str());

    scan_list scans;
    folder_set to_watch;
    if (pattern.empty()) {
        collect_all_folders(ctx, job, &scans, &to_watch);
    } else if (pattern[0] == '/') {
        char real[PATH_MAX];
        if (is_directory(pattern.c_str()) && realpath(pattern.c_str(), real) != nullptr)
            add_scan(job, &scans, real);
        else
            add_scan_if_known(ctx, job, &scans, pattern.c_str());
    } else if (!collect_pattern(ctx, job, &scans, pattern.c_str())) {
        gather_job_fail(ctx, job, "pattern expands to too many folders");
        return to_watch;
    }

    if (job->folders_total == 0) {
        gather_job_fail(ctx, job, "grabing folders");
        return to_watch;
    }
    for (std::unique_ptr<task_scan_folder> &scan : scans)
        task_worker_add_task(&ctx->db_worker, std::move(scan));
    return to_watch;
}

folder_set skerryd_scan_folder(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_scan_folder> task)
{
    std::string path = skerryd_folder_path(ctx, task->folder);
    char name[SKERRYD_PATH_MAX];
    skerryd_log(LOG_DEBUG, "Gathering %s ...", skerryd_folder_name(ctx, path.c_str(), name));

    folder_set dirs;
    scan_counts counts;
    walk_folder(ctx, task->job_id, task->folder.c_str(), path, &dirs, &counts);

    // Found again by id: the walk may have ended the job.
    if (gather_job *job = gather_job_find(ctx, task->job_id)) {
        if (job->update_total == job->updates_done && job->remove_total == job->removes_done &&
            (counts.update >= 1 || counts.remove >= 1))
            gather_job_fail(ctx, job, "other task exists");
        else if (ctx->db_worker.suspended)
            gather_job_fail(ctx, job, "database tasks are suspended");
        else
            gather_job_progress(ctx, task.get(), job);
    }
    if (ctx->cache->loaded.load() == 0)
        ctx->cache->deferred_scans.emplace_back(task->folder);
    return dirs;
}

uint64_t skerryd_gather(skerryd_ctx *ctx, const char *pattern, gather_priority priority, gather_wait wait)
{
    auto task = task_new<task_update>(TK_UPDATE, priority == gather_priority::high);
    task->no_wait = wait == gather_wait::no;
    uint64_t request_id = task->request_id = task_next_id(&ctx->engine);
    task->pattern = pattern;
    task_worker_add_task(&ctx->db_worker, std::move(task));
    return request_id;
}

bool skerryd_gather_held(const skerryd_ctx *ctx, const skerryd_task &task)
{
    // Once the cache is loaded an update runs, and its scans fail it as
    // suspended.
    if (ctx->cache->loaded.load() != 0)
        return false;
    if (task.kind == TK_UPDATE)
        return !static_cast<const task_update &>(task).no_wait;
    return task.kind == TK_SCAN_FOLDER;
}
