/*
 * Finds, checks, creates and opens the shards of a casket, each a glass database in its directory
 * or a database behind a Xapian remote server. read() compares the stub with the shard directories
 * present and gives Locations in shard order, which open_reader() and open_writer() turn into
 * Xapian handles; check_recorded() then compares the opened shards with the count and number kept
 * in their metadata. Both forms of create() clear the directory, mark each shard and write the
 * stub last, and holds_nothing() relies on that order to recognise what a creation cut short has
 * left. Reading reports failures as codes with a message, opening and creating as Xapian errors.
 */
#include "est/layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "est/error.h"
#include "est/schema.h"

namespace est::layout {

namespace {

// The trailing blank is part of each prefix: stub_entry() takes all that follows as the name or
// server, and create() starts its stub lines with the same strings.
constexpr const char *STUB_PREFIX = "glass ";
constexpr const char *REMOTE_PREFIX = "remote ";
// How long a remote shard's server may take to answer one call, and to take
// a connection, in milliseconds.
constexpr unsigned REMOTE_TIMEOUT_MS = 10000;
constexpr unsigned REMOTE_CONNECT_MS = 5000;
// The file that Xapian's glass backend locks in a database directory while a writer is open.
constexpr const char *LOCK_FILE = "flintlock";

// A null out means that the caller wants the code alone.
void set_message(std::string *out, const std::string &text)
{
    if (out)
        *out = text;
}

// Follows symbolic links, so a link to a directory counts as one; any failure of stat() reads as
// no directory.
bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Does not follow links, so a stub that is a dangling link counts as present and is reported by
// read_stub() as unreadable, not taken for a casket without a stub.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The shard number a directory name stands for, under either name.
std::optional<std::size_t> number_of(std::string_view name)
{
    // One dot at most is dropped: .shard-07 and shard-07 both give 7, while ..shard-07 fails the
    // length test.
    if (!name.empty() && name[0] == '.')
        name.remove_prefix(1);
    if (name.size() != 8 || name.substr(0, 6) != "shard-")
        return std::nullopt;
    if (name[6] < '0' || name[6] > '9' || name[7] < '0' || name[7] > '9')
        return std::nullopt;
    // Two digits reach 99, so the bound needs its own test: with MAX_SHARDS at 64, shard-63 is the
    // last name accepted.
    std::size_t n = static_cast<std::size_t>((name[6] - '0') * 10 + (name[7] - '0'));
    if (n >= static_cast<std::size_t>(MAX_SHARDS))
        return std::nullopt;
    return n;
}

// The names in the directory at path; *listed (when not null) says whether
// it could be read to the end.
std::vector<std::string> entries(const std::string &path, bool *listed = nullptr)
{
    std::vector<std::string> names;
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(path, ec);
    // A failed increment also turns the iterator into the end, so only ec tells a full listing
    // from one that broke off.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    if (listed)
        *listed = !ec;
    return names;
}

// Every directory under path named as a shard, with its number, in no order.
std::vector<std::pair<std::size_t, std::string>> named_shard_dirs(const std::string &path)
{
    // A number may come twice, once under each name. read() needs both to notice the extra one;
    // shard_dirs() settles on one.
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const std::string &name : entries(path))
        if (std::optional<std::size_t> n = number_of(name); n && is_dir(path + "/" + name))
            found.emplace_back(*n, path + "/" + name);
    return found;
}

// Shard i as one line of a stub names it: its directory under either name,
// or "remote HOST:PORT". Xapian's stub may also name a program to run for a
// remote database; such a line names no shard of ours.
std::optional<Location> stub_entry(std::string_view line, std::size_t i)
{
    if (line.starts_with(STUB_PREFIX)) {
        // The name must be that of shard i itself, so lines out of order are refused: "glass
        // .shard-02" as the second line (i = 1) gives nothing.
        std::string name(line.substr(std::strlen(STUB_PREFIX)));
        if (name != shard_name(i) && name != visible_shard_name(i))
            return std::nullopt;
        // The name is still relative here; read() puts the casket's path before it.
        return local_location(std::move(name));
    }
    if (line.starts_with(REMOTE_PREFIX)) {
        std::string host;
        unsigned port;
        if (!parse_server(line.substr(std::strlen(REMOTE_PREFIX)), &host, &port))
            return std::nullopt;
        return remote_location(i, std::move(host), port);
    }
    return std::nullopt;
}

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " shard" : " shards"); }

// The shards a stub lists: local ones by their directory names, remote ones
// by their servers; an error for anything else in it.
int read_stub(const std::string &stub, std::vector<Location> *names, std::string *message)
{
    std::ifstream in(stub);
    if (!in) {
        // Copied at once, since building the message may change errno.
        int err = errno;
        set_message(message, stub + ": " + std::strerror(err));
        return err == EACCES ? ERRACCES : ERRIO;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Each line must yield a shard, so the count so far is the number this line has to name,
        // and one more is its line number. A blank line is therefore an error, as is a line beyond
        // MAX_SHARDS.
        const std::size_t i = names->size();
        std::optional<Location> where;
        if (i < static_cast<std::size_t>(MAX_SHARDS))
            where = stub_entry(line, i);
        if (!where) {
            set_message(message, stub + ": line " + std::to_string(i + 1) + " does not name shard " +
                                     std::to_string(i));
            return ERRCORRUPT;
        }
        names->push_back(std::move(*where));
    }
    // getline() stops alike at the end of the file and on a read error; bad() keeps a list cut
    // short by an error from passing as whole.
    if (in.bad()) {
        set_message(message, stub + ": " + std::strerror(errno));
        return ERRIO;
    }
    if (names->empty()) {
        set_message(message, stub + ": no shards listed");
        return ERRCORRUPT;
    }
    return ERRNOERR;
}

// A shard directory a creation may have left: one that Xapian had not
// finished making, or that holds no document. One that fails to open for any
// other reason may hold mail: it is no leftover.
bool unfinished_shard(const std::string &path)
{
    // Glass keeps its version file under this name, and a directory without it cannot be opened as
    // a glass database.
    if (!exists(path + "/iamglass"))
        return true;
    try {
        return Xapian::Database(path, Xapian::DB_BACKEND_GLASS).get_doccount() == 0;
    } catch (const Xapian::Error &) {
        return false;
    }
}

// The process other than this one that has the file open, by its id and
// name; "" when none can be seen (another user's, or a system that hides it).
std::string holder_of(const std::string &file)
{
    struct stat target;
    // Device and inode identify the file, so a holder is found whatever path it opened the file
    // by.
    if (stat(file.c_str(), &target) != 0)
        return "";
    const pid_t self = getpid();
    DIR *proc = opendir("/proc");
    if (!proc)
        return "";
    std::string found;
    while (dirent *p = readdir(proc)) {
        char *end;
        long pid = std::strtol(p->d_name, &end, 10);
        // Skips entries that are not wholly a number, such as /proc/meminfo, and this process
        // itself.
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        // entries() gives an empty list for a directory it may not read, so another user's process
        // is passed over without an error.
        for (const std::string &fd : entries(fds)) {
            struct stat st;
            if (stat((fds + "/" + fd).c_str(), &st) != 0 || st.st_dev != target.st_dev || st.st_ino != target.st_ino)
                continue;
            std::string comm;
            std::getline(std::ifstream(std::string("/proc/") + p->d_name + "/comm"), comm);
            found = "process " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
            break;
        }
        if (!found.empty())
            break;
    }
    closedir(proc);
    return found;
}

} // namespace

std::string Location::server() const
{
    // An address with colons gets brackets, which leaves the last colon to the port: ::1 and 7000
    // give [::1]:7000, a form that parse_server() splits again.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// The port stays 0, which is what makes remote() false.
Location local_location(std::string path)
{
    Location where;
    where.name = std::move(path);
    return where;
}

Location remote_location(std::size_t number, std::string host, unsigned port)
{
    // The name is set last because server() reads host and port. It is text for messages, as in
    // "remote shard 2 (mailhost:7000)"; opening goes by host and port.
    Location where;
    where.host = std::move(host);
    where.port = port;
    where.name = "remote shard " + std::to_string(number) + " (" + where.server() + ")";
    return where;
}

// Sets *host and *port only once the whole text has passed, so both keep their old values when the
// result is false. Neither pointer may be null.
bool parse_server(std::string_view text, std::string *host, unsigned *port)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view h = text.substr(0, colon);
    const std::string_view p = text.substr(colon + 1);
    if (h.front() == '[') {
        // Three characters are the least that leave something between the brackets.
        if (h.size() < 3 || h.back() != ']')
            return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
        // Without brackets, the last colon of ::1:7000 could belong to the address or to the port.
        return false;
    }
    // A name or an address, never anything a shell or a path could read.
    auto host_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == ':' || c == '_';
    };
    if (h.empty() || !std::all_of(h.begin(), h.end(), host_char) || h.front() == '-')
        return false;
    // Five digits at most keep stoul() within its range; the test of n then refuses 65536 to
    // 99999, and 0, which would mark the shard as local.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const unsigned n = static_cast<unsigned>(std::stoul(std::string(p)));
    if (n == 0 || n > 65535)
        return false;
    *host = std::string(h);
    *port = n;
    return true;
}

Xapian::Database open_reader(const Location &where)
{
    if (where.remote())
        return Xapian::Remote::open(where.host, where.port, REMOTE_TIMEOUT_MS, REMOTE_CONNECT_MS);
    // Naming the backend makes Xapian open the directory as glass instead of working out the kind
    // of database from what lies at the path.
    return Xapian::Database(where.name, Xapian::DB_BACKEND_GLASS);
}

Xapian::WritableDatabase open_writer(const Location &where, int action)
{
    // Opening a writer takes the database's lock and throws when another holds it; for a local
    // shard explain_lock_failure() can then find the reason.
    if (where.remote())
        return Xapian::Remote::open_writable(where.host, where.port, REMOTE_TIMEOUT_MS, REMOTE_CONNECT_MS, action);
    return Xapian::WritableDatabase(where.name, action | Xapian::DB_BACKEND_GLASS);
}

std::string shard_name(std::size_t i)
{
    std::string name(1, '.');
    return name.append(visible_shard_name(i));
}

std::string visible_shard_name(std::size_t i)
{
    // At least two digits, as number_of() expects: 7 gives shard-07.
    char name[16];
    std::snprintf(name, sizeof name, "shard-%02zu", i);
    return name;
}

std::map<std::size_t, std::string> shard_dirs(const std::string &path)
{
    std::map<std::size_t, std::string> found;
    for (auto &[n, dir] : named_shard_dirs(path)) {
        auto [it, added] = found.emplace(n, dir);
        // The character after path and slash is the first of the name. The listing has no order: a
        // hidden name that comes second replaces the visible one, and one that comes first stays,
        // since emplace() does not overwrite.
        if (!added && dir[path.size() + 1] == '.')
            it->second = std::move(dir);
    }
    return found;
}

int read(const std::string &path, std::vector<Location> *shards, std::string *message)
{
    // Filled as the checks go on, so after an error it may hold part of the list; only the
    // returned code says whether it is whole.
    shards->clear();
    const std::string stub = path + "/" + STUB_NAME;
    const std::vector<std::pair<std::size_t, std::string>> present = named_shard_dirs(path);
    // Shard directories without a stub mean that the stub was lost, and opening path as a single
    // database would miss their documents. An empty or absent directory passes here, and its
    // opening decides.
    if (!exists(stub)) {
        if (!present.empty()) {
            set_message(message, stub + ": missing, but " + count_text(present.size()) + " found in " + path);
            return ERRCORRUPT;
        }
        shards->push_back(local_location(path));
        return ERRNOERR;
    }
    std::vector<Location> listed;
    if (int code = read_stub(stub, &listed, message))
        return code;
    for (Location &where : listed) {
        if (!where.remote()) {
            where.name = path + "/" + where.name;
            if (!is_dir(where.name)) {
                set_message(message, where.name + ": shard missing");
                return ERRCORRUPT;
            }
        }
        shards->push_back(std::move(where));
    }
    // Compares whole paths, not numbers: with .shard-01 listed, a shard-01 beside it is still an
    // error. A remote shard's name equals no directory, so a stub of servers alone allows no shard
    // directories.
    for (const auto &[n, dir] : present)
        if (std::none_of(shards->begin(), shards->end(), [&](const Location &l) { return l.name == dir; })) {
            set_message(message, dir + ": shard not listed in " + stub + ", which lists " + count_text(shards->size()));
            return ERRCORRUPT;
        }
    return ERRNOERR;
}

bool holds_nothing(const std::string &path)
{
    // A stub or a database at the top counts as a casket even when it holds no document.
    if (exists(path + "/" + STUB_NAME) || exists(path + "/iamglass"))
        return false;
    const std::string unfinished_stub = std::string(STUB_NAME) + ".tmp";
    bool listed;
    const std::vector<std::string> names = entries(path, &listed);
    // A listing that failed may have hidden something, and create() deletes all it finds, so doubt
    // means false. A missing directory gives false too.
    if (!listed)
        return false;
    for (const std::string &name : names) {
        // Left by write_stub() when it was stopped before its rename.
        if (name == unfinished_stub)
            continue;
        if (!number_of(name) || !is_dir(path + "/" + name) || !unfinished_shard(path + "/" + name))
            return false;
    }
    return true;
}

void write_marker(Xapian::WritableDatabase &db, std::size_t number, std::size_t count)
{
    // These two keys are still pending when record_place() commits, and go to disk with the
    // shard's place.
    db.set_metadata(schema::KEY_FORMAT, schema::FORMAT_NAME);
    db.set_metadata(schema::KEY_SCHEMA, std::to_string(schema::VERSION));
    record_place(db, number, count);
}

// The commit covers all that is pending in db, not just these two keys.
void record_place(Xapian::WritableDatabase &db, std::size_t number, std::size_t count)
{
    db.set_metadata(KEY_SHARDS, std::to_string(count));
    db.set_metadata(KEY_SHARD_NUMBER, std::to_string(number));
    db.commit();
}

namespace {

// Makes the directory at path empty, creating it when missing.
void clear_dir(const std::string &path)
{
    // Makes the last level only, so the parent must exist; the mode admits the owner alone.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Xapian::DatabaseCreateError("cannot create " + path, errno);
    // What an earlier creation left goes first: its shards would otherwise
    // keep their old files.
    std::error_code ec;
    // Deletes whatever is there without a test of its own; holds_nothing() is what tells
    // beforehand whether the directory may be cleared.
    for (const std::string &name : entries(path))
        std::filesystem::remove_all(path + "/" + name, ec);
}

// Written last, through a rename, so that a casket with a stub is whole.
void write_stub(const std::string &path, const std::string &stub)
{
    // Beside the stub, so that the rename stays within one file system. holds_nothing() builds the
    // same name, and the two must agree.
    const std::string tmp = path + "/" + STUB_NAME + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << stub;
        // The stream buffers, so a full disk may show only when the text is flushed; left to the
        // destructor, the error would go unseen.
        out.flush();
        if (!out)
            throw Xapian::DatabaseCreateError("cannot write " + tmp, errno);
    }
    if (rename(tmp.c_str(), (path + "/" + STUB_NAME).c_str()) != 0)
        throw Xapian::DatabaseCreateError("cannot write the shard list of " + path, errno);
}

} // namespace

// shards must lie between 1 and MAX_SHARDS: read_stub() refuses an empty stub, and also one with a
// line for shard 64.
void create(const std::string &path, int shards)
{
    clear_dir(path);
    std::string stub;
    const std::size_t count = static_cast<std::size_t>(shards);
    for (std::size_t i = 0; i < count; i++) {
        const std::string name = shard_name(i);
        Xapian::WritableDatabase w(path + "/" + name, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        write_marker(w, i, count);
        // Only the bare name goes into the stub. Xapian resolves it from the stub's own directory,
        // so the casket can be moved as a whole.
        stub += STUB_PREFIX + name + "\n";
    }
    write_stub(path, stub);
}

void create(const std::string &path, const std::vector<Location> &servers)
{
    clear_dir(path);
    std::string stub;
    for (std::size_t i = 0; i < servers.size(); i++) {
        // Opens without overwriting, so that documents already there survive and can be counted. A
        // creation that failed at a later server can be repeated, as the shards it had marked
        // still hold no document.
        Xapian::WritableDatabase w = open_writer(servers[i], Xapian::DB_CREATE_OR_OPEN);
        // An empty database may be what an earlier creation left; one that
        // holds documents is someone's index, not a new shard.
        if (Xapian::doccount n = w.get_doccount())
            throw Xapian::DatabaseCreateError(servers[i].name + ": holds " + std::to_string(n) +
                                              " documents, not an empty database for a new shard");
        // Setting an empty value removes a key in Xapian. A reused database may still have this
        // one, while a local shard is overwritten and starts without it.
        w.set_metadata(schema::KEY_ATTR_INDEXES, "");
        write_marker(w, i, servers.size());
        w.close();
        stub += REMOTE_PREFIX + servers[i].server() + "\n";
    }
    write_stub(path, stub);
}

// shards and where must run in the same order and be of equal length. The values are compared as
// text, which holds because record_place() writes them with to_string(). If three shards are
// opened of a casket made of four, "4" meets "3" and the first shard is named. An absent key reads
// as empty and is passed over.
int check_recorded(const std::vector<Xapian::Database> &shards, const std::vector<Location> &where,
                   std::string *message)
{
    const std::string listed = std::to_string(shards.size());
    for (std::size_t i = 0; i < shards.size(); i++) {
        const std::string count = shards[i].get_metadata(KEY_SHARDS);
        const std::string number = shards[i].get_metadata(KEY_SHARD_NUMBER);
        if (!count.empty() && count != listed) {
            set_message(message, where[i].name + ": shard of a casket of " + count + " shards, but " + listed +
                                     " are there; the others are missing");
            return ERRCORRUPT;
        }
        if (!number.empty() && number != std::to_string(i)) {
            set_message(message, where[i].name + ": shard " + number + " found in the place of shard " +
                                     std::to_string(i));
            return ERRCORRUPT;
        }
    }
    return ERRNOERR;
}

int explain_lock_failure(const std::string &path, std::string *message)
{
    const std::string lock = path + "/" + LOCK_FILE;
    // Opens the file for writing as a writer must, but takes no lock; O_CREAT lets a directory
    // that cannot be written show itself even when the file is missing.
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        set_message(message, path + ": cannot be written: " + std::strerror(err));
        return err == EROFS || err == EPERM || err == EACCES ? ERRRDONLY : ERRIO;
    }
    close(fd);
    // The file could be opened for writing, so the lock itself was refused. The holder may be gone
    // by now or not be visible, and the message then says just "another process".
    const std::string holder = holder_of(lock);
    set_message(message, path + ": locked by " + (holder.empty() ? "another process" : holder));
    return ERRLOCK;
}

} // namespace est::layout
