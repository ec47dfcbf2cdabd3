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

constexpr const char *STUB_PREFIX = "glass ";
constexpr const char *LOCK_FILE = "flintlock";

void set_message(std::string *out, const std::string &text)
{
    if (out)
        *out = text;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The shard number a directory name stands for, under either name.
std::optional<std::size_t> number_of(std::string_view name)
{
    if (!name.empty() && name[0] == '.')
        name.remove_prefix(1);
    if (name.size() != 8 || name.substr(0, 6) != "shard-")
        return std::nullopt;
    if (name[6] < '0' || name[6] > '9' || name[7] < '0' || name[7] > '9')
        return std::nullopt;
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
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    if (listed)
        *listed = !ec;
    return names;
}

// Every directory under path named as a shard, with its number, in no order.
std::vector<std::pair<std::size_t, std::string>> named_shard_dirs(const std::string &path)
{
    std::vector<std::pair<std::size_t, std::string>> found;
    for (const std::string &name : entries(path))
        if (std::optional<std::size_t> n = number_of(name); n && is_dir(path + "/" + name))
            found.emplace_back(*n, path + "/" + name);
    return found;
}

std::string count_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " shard" : " shards"); }

// The shards a stub lists, by their directory names; an error for anything
// else in it.
int read_stub(const std::string &stub, std::vector<std::string> *names, std::string *message)
{
    std::ifstream in(stub);
    if (!in) {
        int err = errno;
        set_message(message, stub + ": " + std::strerror(err));
        return err == EACCES ? ERRACCES : ERRIO;
    }
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t i = names->size();
        const std::string name = line.rfind(STUB_PREFIX, 0) == 0 ? line.substr(std::strlen(STUB_PREFIX)) : "";
        if (i >= static_cast<std::size_t>(MAX_SHARDS) || (name != shard_name(i) && name != visible_shard_name(i))) {
            set_message(message, stub + ": line " + std::to_string(i + 1) + " does not name shard " +
                                     std::to_string(i));
            return ERRCORRUPT;
        }
        names->push_back(name);
    }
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
        if (*end != '\0' || pid <= 0 || pid == self)
            continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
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

std::string shard_name(std::size_t i)
{
    std::string name(1, '.');
    return name.append(visible_shard_name(i));
}

std::string visible_shard_name(std::size_t i)
{
    char name[16];
    std::snprintf(name, sizeof name, "shard-%02zu", i);
    return name;
}

std::map<std::size_t, std::string> shard_dirs(const std::string &path)
{
    std::map<std::size_t, std::string> found;
    for (auto &[n, dir] : named_shard_dirs(path)) {
        auto [it, added] = found.emplace(n, dir);
        if (!added && dir[path.size() + 1] == '.')
            it->second = std::move(dir);
    }
    return found;
}

int read(const std::string &path, std::vector<std::string> *shards, std::string *message)
{
    shards->clear();
    const std::string stub = path + "/" + STUB_NAME;
    const std::vector<std::pair<std::size_t, std::string>> present = named_shard_dirs(path);
    if (!exists(stub)) {
        if (!present.empty()) {
            set_message(message, stub + ": missing, but " + count_text(present.size()) + " found in " + path);
            return ERRCORRUPT;
        }
        shards->push_back(path);
        return ERRNOERR;
    }
    std::vector<std::string> names;
    if (int code = read_stub(stub, &names, message))
        return code;
    for (std::size_t i = 0; i < names.size(); i++) {
        const std::string shard = path + "/" + names[i];
        if (!is_dir(shard)) {
            set_message(message, shard + ": shard missing");
            return ERRCORRUPT;
        }
        shards->push_back(shard);
    }
    for (const auto &[n, dir] : present)
        if (std::find(shards->begin(), shards->end(), dir) == shards->end()) {
            set_message(message, dir + ": shard not listed in " + stub + ", which lists " + count_text(names.size()));
            return ERRCORRUPT;
        }
    return ERRNOERR;
}

bool holds_nothing(const std::string &path)
{
    if (exists(path + "/" + STUB_NAME) || exists(path + "/iamglass"))
        return false;
    const std::string unfinished_stub = std::string(STUB_NAME) + ".tmp";
    bool listed;
    const std::vector<std::string> names = entries(path, &listed);
    if (!listed)
        return false;
    for (const std::string &name : names) {
        if (name == unfinished_stub)
            continue;
        if (!number_of(name) || !is_dir(path + "/" + name) || !unfinished_shard(path + "/" + name))
            return false;
    }
    return true;
}

void write_marker(Xapian::WritableDatabase &db, std::size_t number, std::size_t count)
{
    db.set_metadata(schema::KEY_FORMAT, schema::FORMAT_NAME);
    db.set_metadata(schema::KEY_SCHEMA, std::to_string(schema::VERSION));
    record_place(db, number, count);
}

void record_place(Xapian::WritableDatabase &db, std::size_t number, std::size_t count)
{
    db.set_metadata(KEY_SHARDS, std::to_string(count));
    db.set_metadata(KEY_SHARD_NUMBER, std::to_string(number));
    db.commit();
}

void create(const std::string &path, int shards)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Xapian::DatabaseCreateError("cannot create " + path, errno);
    // What an earlier creation left goes first: its shards would otherwise
    // keep their old files.
    std::error_code ec;
    for (const std::string &name : entries(path))
        std::filesystem::remove_all(path + "/" + name, ec);
    std::string stub;
    const std::size_t count = static_cast<std::size_t>(shards);
    for (std::size_t i = 0; i < count; i++) {
        const std::string name = shard_name(i);
        Xapian::WritableDatabase w(path + "/" + name, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        write_marker(w, i, count);
        stub += STUB_PREFIX + name + "\n";
    }
    const std::string tmp = path + "/" + STUB_NAME + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << stub;
        out.flush();
        if (!out)
            throw Xapian::DatabaseCreateError("cannot write " + tmp, errno);
    }
    if (rename(tmp.c_str(), (path + "/" + STUB_NAME).c_str()) != 0)
        throw Xapian::DatabaseCreateError("cannot write the shard list of " + path, errno);
}

int check_recorded(const std::vector<Xapian::Database> &shards, const std::vector<std::string> &paths,
                   std::string *message)
{
    const std::string listed = std::to_string(shards.size());
    for (std::size_t i = 0; i < shards.size(); i++) {
        const std::string count = shards[i].get_metadata(KEY_SHARDS);
        const std::string number = shards[i].get_metadata(KEY_SHARD_NUMBER);
        if (!count.empty() && count != listed) {
            set_message(message, paths[i] + ": shard of a casket of " + count + " shards, but " + listed +
                                     " are there; the others are missing");
            return ERRCORRUPT;
        }
        if (!number.empty() && number != std::to_string(i)) {
            set_message(message, paths[i] + ": shard " + number + " found in the place of shard " +
                                     std::to_string(i));
            return ERRCORRUPT;
        }
    }
    return ERRNOERR;
}

int explain_lock_failure(const std::string &path, std::string *message)
{
    const std::string lock = path + "/" + LOCK_FILE;
    int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        set_message(message, path + ": cannot be written: " + std::strerror(err));
        return err == EROFS || err == EPERM || err == EACCES ? ERRRDONLY : ERRIO;
    }
    close(fd);
    const std::string holder = holder_of(lock);
    set_message(message, path + ": locked by " + (holder.empty() ? "another process" : holder));
    return ERRLOCK;
}

} // namespace est::layout
