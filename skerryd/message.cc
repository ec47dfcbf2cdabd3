/*
 * Keeps the in-memory set of known messages and the helpers that translate between paths, folder
 * names, URIs and stored document attributes. The tree owns the entries, sorted by path; the path
 * and inode indexes only point into it, so they must change in step with it. A file's size, times
 * and inode become a stamp, which is written to attributes as text and parsed back from them. The
 * folder walks rely on the sorted order to jump straight to a directory's paths. Missing or
 * malformed stored values turn into 0, or -1 for a digest, instead of failing.
 */
#include "skerryd/message.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/stdlib.h>
#include <bsd/string.h>
#include <zlib.h>

#include "est/document.h"
#include "skerryd/skerryd.h"

namespace {

constexpr std::string_view kFileScheme = "file://";

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Valid only for characters that is_hex accepts. Setting bit 0x20 folds the case, so "F" and "f"
// both give 15.
int hex_value(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A control character would split an answer or a log line. A "%" is
// escaped only where it would read as an escape, so every URI of a path
// without control characters and without "%" and two hex digits is the
// plain "file://" form that indexes have always held.
bool needs_escape(std::string_view path, std::size_t i)
{
    // Unsigned, because a byte above 0x7f could otherwise be negative and pass for a control
    // character; UTF-8 names must stay unescaped.
    unsigned char c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7f)
        return true;
    // The name "a%41" becomes "a%2541", since left alone it would decode to "aA". In "50%" no two
    // hex digits follow, so the sign stays.
    return c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2]);
}

} // namespace

message_entry::message_entry(std::string_view p) : path(p) {}
message_entry::~message_entry() = default;

message_entry *message_tree_find(const skerryd_ctx *ctx, std::string_view path)
{
    auto it = ctx->messages->by_path.find(path);
    return it == ctx->messages->by_path.end() ? nullptr : it->second;
}

namespace {

// Looks under the inode the entry was filed by, not the one in its stamp, which may have changed
// since. Several entries can share an inode, so the pointer picks the right one. An indexed_ino of
// 0 means not filed.
void unindex_inode(skerryd_ctx *ctx, message_entry *entry)
{
    if (entry->indexed_ino == 0)
        return;
    auto [first, last] = ctx->messages->by_inode.equal_range(entry->indexed_ino);
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
            ctx->messages->by_inode.erase(it);
            break;
        }
    }
    entry->indexed_ino = 0;
}

} // namespace

// Call this after a change of the stamp to move the entry to its current inode. A missing inode
// (0) or a forgotten stat (-1) only takes it out of the index.
void message_tree_index_inode(skerryd_ctx *ctx, message_entry *entry)
{
    int64_t ino = entry->stamp.ino.load();
    if (ino == entry->indexed_ino)
        return;
    unindex_inode(ctx, entry);
    if (ino <= 0)
        return;
    ctx->messages->by_inode.emplace(ino, entry);
    entry->indexed_ino = ino;
}

// The index can lag behind the stamps, so an entry whose stamp has moved to another inode is left
// out. The pointers are still owned by the tree.
std::vector<message_entry *> message_tree_by_inode(skerryd_ctx *ctx, int64_t ino)
{
    std::vector<message_entry *> found;
    auto [first, last] = ctx->messages->by_inode.equal_range(ino);
    for (auto it = first; it != last; ++it)
        if (it->second->stamp.ino.load() == ino)
            found.push_back(it->second);
    return found;
}

// Destroys the entry, so the caller's pointer is dead afterwards. Does nothing when the tree holds
// no entry, or a different one, at that path.
void message_tree_remove(skerryd_ctx *ctx, message_entry *entry)
{
    auto it = ctx->messages->tree.find(std::string_view(entry->path));
    if (it != ctx->messages->tree.end() && it->get() == entry) {
        unindex_inode(ctx, entry);
        // The key is a view of the entry's own path, so this must come before the tree erase that
        // frees the string.
        ctx->messages->by_path.erase(std::string_view(entry->path));
        ctx->messages->tree.erase(it);
        ctx->messages->removed++;
    }
}

// A new entry is not in the inode index yet; message_tree_index_inode files it once its stamp has
// an inode.
message_entry *message_tree_get(skerryd_ctx *ctx, std::string_view path)
{
    if (message_entry *entry = message_tree_find(ctx, path))
        return entry;
    auto it = ctx->messages->tree.insert(std::make_unique<message_entry>(path)).first;
    message_entry *entry = it->get();
    // Keyed by the entry's own copy of the path, which lives as long as it.
    ctx->messages->by_path.emplace(std::string_view(entry->path), entry);
    return entry;
}

// The inode index is not touched, but message_tree_by_inode already skips the entry because its
// stamp no longer matches.
void message_entry_forget_stat(message_entry *entry)
{
    // No file has these: the size and times of a real one are never negative.
    entry->stamp.store({-1, -1, -1, -1});
}

namespace {

int64_t parse_mdate(const std::string *mdate)
{
    if (mdate == nullptr)
        return 0;
    struct tm tm = {};
    // The text is UTC, hence timegm and not mktime. Anything after the zone, such as the newline
    // that skerryd_add_stat_attrs writes, is ignored.
    if (strptime(mdate->c_str(), "%a, %d %b %Y %H:%M:%S +0000", &tm) == nullptr)
        return 0;
    return timegm(&tm);
}

// Missing, negative, non-numeric or too large text all give 0, the same as a stored zero.
int64_t parse_number(const std::string *value)
{
    if (value == nullptr)
        return 0;
    const char *error = nullptr;
    long long n = strtonum(value->c_str(), 0, INT64_MAX, &error);
    return error != nullptr ? 0 : n;
}

// "@ctime" is seconds and nanoseconds, "S.NNNNNNNNN".
int64_t parse_ctime(const std::string *value)
{
    if (value == nullptr)
        return 0;
    std::size_t dot = value->find('.');
    // Exactly nine digits, so the fraction is nanoseconds without scaling: "12.000000005" gives
    // 12000000005, while "12.5" gives 0.
    if (dot == std::string::npos || value->size() - dot - 1 != 9)
        return 0;
    std::string seconds = value->substr(0, dot), nanoseconds = value->substr(dot + 1);
    const char *error = nullptr;
    // The limit leaves room for the multiplication and for up to 999999999 added nanoseconds
    // without overflow.
    long long s = strtonum(seconds.c_str(), 0, INT64_MAX / 1000000000 - 1, &error);
    if (error != nullptr)
        return 0;
    long long ns = strtonum(nanoseconds.c_str(), 0, 999999999, &error);
    return error != nullptr ? 0 : s * 1000000000 + ns;
}

} // namespace

// The modification time keeps whole seconds, as "@mdate" does; the change time is one count of
// nanoseconds, as parse_ctime returns it.
file_stamp file_stamp_of(const struct stat &st)
{
    return {st.st_mtim.tv_sec, st.st_size, static_cast<int64_t>(st.st_ino),
            static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

void skerryd_read_stored_stat(message_entry *entry, const est::Document &doc)
{
    entry->stamp.store({parse_mdate(doc.attr("@mdate")), parse_number(doc.attr("@size")),
                        parse_number(doc.attr("@inode")), parse_ctime(doc.attr("@ctime"))});
    entry->digest = skerryd_stored_digest(doc);
}

// Writes the formats that the parsers above read back. The "@size" and "@digest" that
// skerryd_read_stored_stat also reads are not set here.
void skerryd_add_stat_attrs(est::Document *doc, const message_entry *entry)
{
    // Loaded once, so that all three attributes describe the same state of the file.
    file_stamp stamp = entry->stamp.load();
    time_t mtime = stamp.mtime;
    struct tm tm;
    gmtime_r(&mtime, &tm);
    char buf[SKERRYD_URI_MAX];
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S +0000\n", &tm);
    doc->add_attr("@mdate", buf);
    doc->add_attr("@inode", std::to_string(stamp.ino));
    // Padding to nine digits is what parse_ctime insists on.
    snprintf(buf, sizeof(buf), "%lld.%09lld", static_cast<long long>(stamp.ctime / 1000000000),
             static_cast<long long>(stamp.ctime % 1000000000));
    doc->add_attr("@ctime", buf);
}

int64_t skerryd_converted_size(const skerryd_ctx *ctx, int64_t size)
{
    // The converter takes an int size.
    return std::min<int64_t>(size, std::min<int64_t>(ctx->conf.message_size, INT_MAX - 1));
}

// A CRC-32, so between 0 and UINT32_MAX, which leaves -1 free to mean no digest. Empty input gives
// 0.
int64_t skerryd_digest(std::string_view bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    while (!bytes.empty()) {
        // zlib takes the length as a uInt, so longer input goes in pieces.
        uInt n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT_MAX));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(bytes.data()), n);
        bytes.remove_prefix(n);
    }
    return static_cast<int64_t>(crc);
}

std::string skerryd_digest_attr(int64_t digest) { return std::to_string(digest); }

int64_t skerryd_stored_digest(const est::Document &doc)
{
    const std::string *value = doc.attr("@digest");
    if (value == nullptr)
        return -1;
    const char *error = nullptr;
    long long n = strtonum(value->c_str(), 0, UINT32_MAX, &error);
    return error != nullptr ? -1 : n;
}

// Digests the first size bytes and equals skerryd_digest of the same bytes. A file that cannot be
// opened or read, or that ends early, gives -1; bytes beyond size are not looked at.
int64_t skerryd_file_digest(const char *path, int64_t size)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    uLong crc = crc32(0L, Z_NULL, 0);
    char buf[64 * 1024];
    int64_t left = size;
    while (left > 0) {
        ssize_t n = read(fd, buf, static_cast<std::size_t>(std::min<int64_t>(left, sizeof(buf))));
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        crc = crc32(crc, reinterpret_cast<const Bytef *>(buf), static_cast<uInt>(n));
        left -= n;
    }
    close(fd);
    return left == 0 ? static_cast<int64_t>(crc) : -1;
}

void skerryd_guess_parents(skerryd_ctx *ctx)
{
    for (const auto &entry : ctx->messages->tree) {
        if (entry->pending || entry->parid_known)
            continue;
        // Set before queueing, so that a second call does not queue the same entry again while it
        // is pending. The task does not own the entry it points to.
        entry->pending = true;
        auto task = task_new<task_message>(TK_GUESS_PARENT, false);
        task->entry = entry.get();
        task_worker_add_task(&ctx->db_worker, std::move(task));
    }
}

// Makes one lookup per step instead of visiting each message. With the mail directory "/m",
// finding "/m/a/cur/1" adds "a/cur" and moves the key to "/m/a/cur0", past "/m/a/cur/2", so the
// next hit may be "/m/b/cur/1".
void skerryd_known_folders(skerryd_ctx *ctx, folder_set *set)
{
    std::string key = ctx->conf.maildir + "/";
    for (;;) {
        auto it = ctx->messages->tree.lower_bound(std::string_view(key));
        if (it == ctx->messages->tree.end() || !skerryd_in_maildir(ctx, (*it)->path))
            return;
        const std::string &path = (*it)->path;
        std::size_t slash = path.rfind('/');
        if (slash == 0 || slash == std::string::npos)
            return;
        std::string_view dir(path.data(), slash);
        if (dir.size() > ctx->conf.maildir.size()) {
            set->emplace(dir.substr(ctx->conf.maildir.size() + 1));
            key.assign(dir);
            // "0" is the character right after "/" in ASCII, so this key sorts behind every path
            // that starts with the directory and a slash.
            key.push_back('0');
        } else {
            // A message directly in the mail directory belongs to no folder:
            // step past it alone and go on with the folders behind it.
            key = path;
            // A zero byte added gives the smallest string after the path; without it lower_bound
            // would return the same entry forever.
            key.push_back('\0');
        }
    }
}

bool skerryd_in_maildir(const skerryd_ctx *ctx, std::string_view path)
{
    return skerryd_path_inside(path, ctx->conf.maildir);
}

// Compares text only and wants dir without a trailing slash. The slash check keeps "/mail2/x" out
// of "/mail", and a directory is not inside itself.
bool skerryd_path_inside(std::string_view path, std::string_view dir)
{
    return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

namespace {

bool is_directory(const std::string &path)
{
    // stat follows symbolic links, so a link to a directory counts as one.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool skerryd_is_maildir_folder(const std::string &dir)
{
    return is_directory(dir + "/cur") && is_directory(dir + "/new");
}

// Turns "/m/a/cur" into "/m/a", provided that "cur" and "new" exist there on disk; otherwise the
// result is empty.
std::string skerryd_maildir_of(std::string_view dir)
{
    std::size_t slash = dir.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return {};
    std::string_view name = dir.substr(slash + 1);
    if (name != "cur" && name != "new" && name != "tmp")
        return {};
    std::string parent(dir.substr(0, slash));
    return skerryd_is_maildir_folder(parent) ? parent : std::string();
}

// With the mail directory "/m", "/m/a" becomes "+a"; paths outside it, and "/m" itself, are copied
// as they are.
char *skerryd_folder_name(const skerryd_ctx *ctx, const char *path, char buf[SKERRYD_PATH_MAX])
{
    if (skerryd_in_maildir(ctx, path)) {
        buf[0] = '+';
        skerryd_copy_field(buf + 1, SKERRYD_PATH_MAX - 1, path + ctx->conf.maildir.size() + 1);
    } else {
        skerryd_copy_field(buf, SKERRYD_PATH_MAX, path);
    }
    return buf;
}

// Expects a name without the "+" of skerryd_folder_name: "a" gives "/m/a", while "+a" would give
// "/m/+a".
std::string skerryd_folder_path(const skerryd_ctx *ctx, std::string_view folder)
{
    if (!folder.empty() && folder[0] == '/')
        return std::string(folder);
    std::string path(ctx->conf.maildir);
    path.push_back('/');
    path.append(folder);
    return path;
}

// Drops empty and "." parts, so "a//b/./" becomes "a/b" and "//x" becomes "/x". A ".." is kept as
// it is.
std::string skerryd_normal_folder(std::string_view pattern)
{
    std::string normal = !pattern.empty() && pattern[0] == '/' ? "/" : "";
    while (!pattern.empty()) {
        std::size_t slash = pattern.find('/');
        std::string_view part = pattern.substr(0, slash);
        pattern.remove_prefix(slash == std::string_view::npos ? pattern.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (!normal.empty() && normal.back() != '/')
            normal.push_back('/');
        normal.append(part);
    }
    return normal;
}

std::string skerryd_message_uri(std::string_view path)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri(kFileScheme);
    uri.reserve(uri.size() + path.size());
    for (std::size_t i = 0; i < path.size(); i++) {
        if (!needs_escape(path, i)) {
            uri.push_back(path[i]);
            continue;
        }
        unsigned char c = static_cast<unsigned char>(path[i]);
        uri.push_back('%');
        uri.push_back(kHex[c >> 4]);
        uri.push_back(kHex[c & 0xf]);
    }
    return uri;
}

std::optional<std::string> skerryd_uri_file(const std::string *uri)
{
    // The third slash is required, so only absolute paths are accepted.
    if (uri == nullptr || uri->compare(0, 8, "file:///") != 0)
        return std::nullopt;
    std::string path;
    path.reserve(uri->size() - kFileScheme.size());
    for (std::size_t i = kFileScheme.size(); i < uri->size(); i++) {
        char c = (*uri)[i];
        if (c == '%' && i + 2 < uri->size() && is_hex((*uri)[i + 1]) && is_hex((*uri)[i + 2])) {
            path.push_back(static_cast<char>(hex_value((*uri)[i + 1]) * 16 + hex_value((*uri)[i + 2])));
            // Skips the digits just used, so a decoded "%" is not read as a new escape: "%2541"
            // ends as "%41".
            i += 2;
        } else {
            path.push_back(c);
        }
    }
    return path;
}

// Returns a pointer into uri, still escaped, which lives only as long as uri does. The scheme is
// skipped by its length, not checked; a shorter string gives an empty one.
const char *skerryd_uri_path(const skerryd_ctx *ctx, const char *uri)
{
    if (uri == nullptr)
        return nullptr;
    if (strlen(uri) < kFileScheme.size())
        return uri + strlen(uri);
    const char *p = uri + kFileScheme.size();
    return skerryd_in_maildir(ctx, p) ? p + ctx->conf.maildir.size() + 1 : p;
}

// The first matching pattern decides, and an empty one ends the list. With "inbox" and "!*",
// "inbox" is accepted and "work" refused; without the "!*" both pass, since no match means yes.
bool skerryd_folder_match(const std::vector<std::string> &patterns, const char *name)
{
    for (const std::string &pattern : patterns) {
        if (pattern.empty())
            break;
        bool negative = pattern[0] == '!';
        if (fnmatch(pattern.c_str() + (negative ? 1 : 0), name, 0) == 0)
            return !negative;
    }
    return true;
}

// Appends to names without clearing it, in the order readdir gives. A symbolic link to a directory
// is not reported as DT_DIR and is left out.
bool skerryd_top_folders(const skerryd_ctx *ctx, std::vector<std::string> *names)
{
    DIR *dir = opendir(ctx->conf.maildir.c_str());
    if (dir == nullptr)
        return false;
    // The casket may sit in the mail directory under any name.
    const std::string casket = skerryd_casket_path(ctx);
    while (struct dirent *de = readdir(dir)) {
        if (de->d_type != DT_DIR || strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (!skerryd_folder_match(ctx->conf.folders, de->d_name))
            continue;
        if (casket == ctx->conf.maildir + "/" + de->d_name)
            continue;
        names->emplace_back(de->d_name);
    }
    closedir(dir);
    return true;
}

std::string skerryd_casket_path(const skerryd_ctx *ctx)
{
    char real[PATH_MAX];
    if (realpath(ctx->conf.db_path.c_str(), real) != nullptr)
        return real;
    std::string path(ctx->conf.db_path);
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    // The casket may not exist yet: then its parent is resolved and the last name put back. If
    // "/l" links to "/v", "/l/db" gives "/v/db".
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (realpath(parent.c_str(), real) == nullptr)
        return {};
    std::string resolved(real);
    if (resolved != "/")
        resolved.push_back('/');
    return resolved + path.substr(slash + 1);
}

// Calls fn in path order. The iterator still stands on the entry during the call, so fn must not
// remove that entry from the tree.
void message_tree_under(skerryd_ctx *ctx, std::string_view dir, const std::function<void(message_entry *)> &fn)
{
    std::string prefix(dir);
    // The slash keeps "/m/ab/1" out of a walk under "/m/a".
    prefix.push_back('/');
    for (auto it = ctx->messages->tree.lower_bound(std::string_view(prefix));
         it != ctx->messages->tree.end() && (*it)->path.compare(0, prefix.size(), prefix) == 0; ++it)
        fn(it->get());
}
