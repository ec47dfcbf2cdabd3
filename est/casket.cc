// The casket on disk: what is at its path, its shards' schema and layout,
// opening and closing it, the compaction of its local shards, and its rebuild.
#include "est/database_impl.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "est/field_terms.h"

namespace est {

namespace {

// When a shard was last compacted, its size on disk right after, in bytes.
constexpr const char *KEY_COMPACTED_SIZE = "compacted-size";

bool exchange_dirs(const std::string &a, const std::string &b)
{
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// What is at path, before anything is opened there: nothing, a directory
// without a casket in it (empty, or what a creation cut short left), a
// casket, something else, or an error code with *message.
enum class Place { MISSING, NO_CASKET, DIR, OTHER };

int inspect(const std::string &path, bool write, Place *place, std::string *message)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *place = Place::MISSING;
            return ERRNOERR;
        }
        set_message(message, path + ": " + std::strerror(errno));
        return errno == EACCES ? ERRACCES : ERRIO;
    }
    if (!S_ISDIR(st.st_mode)) {
        *place = Place::OTHER;
        return ERRNOERR;
    }
    if (access(path.c_str(), write ? R_OK | W_OK | X_OK : R_OK | X_OK) != 0) {
        const int err = errno;
        const bool readable = access(path.c_str(), R_OK | X_OK) == 0;
        if (write && (err == EROFS || ((err == EACCES || err == EPERM) && readable))) {
            set_message(message, path + ": cannot be written: " + std::strerror(err));
            return ERRRDONLY;
        }
        set_message(message, path + ": " + std::strerror(err));
        return err == EACCES ? ERRACCES : ERRIO;
    }
    // A directory that cannot be listed for want of descriptors or memory is
    // a shortage to wait out, not a casket to give up on.
    if (DIR *listing = opendir(path.c_str()); listing != nullptr)
        closedir(listing);
    else
        return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? ERRNORES : ERRIO;
    *place = layout::holds_nothing(path) ? Place::NO_CASKET : Place::DIR;
    return ERRNOERR;
}

// Reads the marker and schema of an existing shard without writing.
// *probe keeps the shard open for a reader to go on with.
int check_schema(const layout::Location &where, int *version, std::string *message, Xapian::Database *probe,
                 bool *server_lost = nullptr)
{
    const std::string &path = where.name;
    struct stat st;
    if (!where.remote() && (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        set_message(message, path + ": shard missing");
        return ERRCORRUPT;
    }
    try {
        *probe = layout::open_reader(where);
        set_message(message, path + ": not a database of skerryd");
        if (probe->get_metadata(schema::KEY_FORMAT) != schema::FORMAT_NAME)
            return ERRFOREIGN;
        const std::string v = probe->get_metadata(schema::KEY_SCHEMA);
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return ERRFOREIGN;
        *version = std::stoi(v);
        set_message(message, path + ": schema version " + v);
        if (*version > schema::VERSION || *version < schema::OLDEST_VERSION)
            return ERRSCHEMA;
        set_message(message, "");
        return ERRNOERR;
    } catch (const Xapian::DatabaseVersionError &e) {
        set_message(message, path + ": " + describe(e));
        return ERRSCHEMA;
    } catch (const Xapian::DatabaseOpeningError &e) {
        set_message(message, path + ": " + describe(e));
        int code = code_of(e);
        return code == ERRIO || code == ERRNODB ? ERRFOREIGN : code;
    } catch (const Xapian::Error &e) {
        set_message(message, path + ": " + describe(e));
        if (server_lost != nullptr)
            *server_lost = is_network_error(e);
        return code_of(e);
    }
}

// Whether shards of the two schema versions can make one casket: those whose
// records differ only in the dictionaries they may name can, since each
// shard gets its first dictionaries at its own compaction.
bool same_layout(int a, int b)
{
    return a == b || (a >= schema::FIRST_COMPRESSED_VERSION && b >= schema::FIRST_COMPRESSED_VERSION);
}

// What the maintenance of one shard works on, on that shard's own thread.
struct ShardUpkeep {
    Shard *shard;
    std::size_t shards; // of the casket, whose compactions run at once
    std::shared_ptr<Dictionaries> known;
};

// Runs on a shard's own thread: after a commit, compacts the shard into a
// sibling directory and swaps it in with one atomic rename, when it grew by
// more than half since its last compaction (or was never compacted). Its
// dictionaries are renewed first where due, since repacking every record
// leaves the space the compaction then gives back. Returns whether the
// compacted copy, which the compaction flushed to disk, replaced the shard.
bool compact_if_grown(const ShardUpkeep &upkeep, Xapian::WritableDatabase &w)
{
    w.commit();
    Shard &shard = *upkeep.shard;
    const std::string &path = shard.name();
    const std::string mark = w.get_metadata(KEY_COMPACTED_SIZE);
    const long long size = dir_bytes(path);
    if (w.get_doccount() == 0 || (!mark.empty() && size * 2 <= std::atoll(mark.c_str()) * 3))
        return false;
    // Each copy takes up to its shard's size again, and every shard may be
    // copied at once: begun without that room, the copies would fill the
    // disk and the next commit would fail for them.
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) == 0 &&
        static_cast<long long>(vfs.f_bavail * vfs.f_frsize) < size * static_cast<long long>(upkeep.shards))
        return false;
    refresh_dictionaries(w, shard.number, upkeep.known.get(), shard.newest.get());
    const std::string tmp = path + ".compact";
    remove_tree(tmp);
    w.close();
    shard.writer->replaced();
    bool failed = false;
    try {
        Xapian::Database src(path, Xapian::DB_BACKEND_GLASS);
        // Left to itself, compaction shifts the ids down so that the first
        // is 1: once a shard's first documents are removed, every id of
        // that shard would then name another document.
        src.compact(tmp, Xapian::DBCOMPACT_NO_RENUMBER);
        if (!exchange_dirs(tmp, path))
            throw Xapian::DatabaseError("cannot swap in the compacted " + path, errno);
    } catch (const Xapian::Error &) {
        failed = true;
    }
    remove_tree(tmp);
    // The shard is whole either way: the old copy where the compaction
    // failed, the compacted one otherwise.
    w = Xapian::WritableDatabase(path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
    // A compaction is only upkeep: one that fails for want of descriptors
    // or space leaves the shard as it was, and a later burst tries again.
    if (failed)
        return false;
    w.set_metadata(KEY_COMPACTED_SIZE, std::to_string(dir_bytes(path)));
    w.commit();
    tighten_modes(path);
    return true;
}

// The shard's files flushed to disk, the version file (which names the
// revision the tables hold) after the tables, and the directory last.
void sync_files(const std::string &dir)
{
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        if (std::error_code type_ec; e.is_regular_file(type_ec))
            files.push_back(e.path().string());
    std::stable_partition(files.begin(), files.end(),
                          [](const std::string &f) { return !f.ends_with("/iamglass"); });
    files.push_back(dir);
    for (const std::string &f : files) {
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd == -1 || fsync(fd) != 0) {
            const int err = errno;
            if (fd != -1)
                ::close(fd);
            throw Xapian::DatabaseError("cannot flush " + f + " to disk", err);
        }
        ::close(fd);
    }
}

// On the shard's thread: its writer reopened, with its commits synced or
// not; synced again, every file of the shard is flushed to disk first.
void reopen_writer(Shard &shard, Xapian::WritableDatabase &w, bool synced, bool flush = true)
{
    w.commit();
    w.close();
    shard.writer->replaced();
    if (synced && flush)
        sync_files(shard.name());
    w = shard.open_writer(Xapian::DB_OPEN | (synced ? 0 : Xapian::DB_NO_SYNC));
}

// The remote shards a new casket is to be made of, from their servers'
// "HOST:PORT"; ERRINVAL with *message for a server not given so, or for too many.
int remote_locations(const std::vector<std::string> &servers, std::vector<layout::Location> *out,
                     std::string *message)
{
    if (servers.size() > static_cast<std::size_t>(MAX_SHARDS)) {
        set_message(message, std::to_string(servers.size()) + " remote shards, more than " +
                                 std::to_string(MAX_SHARDS));
        return ERRINVAL;
    }
    for (const std::string &server : servers) {
        std::string host;
        unsigned port;
        if (!layout::parse_server(server, &host, &port)) {
            set_message(message, "\"" + server + "\": not a remote shard's HOST:PORT");
            return ERRINVAL;
        }
        out->push_back(layout::remote_location(out->size(), std::move(host), port));
    }
    return ERRNOERR;
}

struct CompactionCount {
    std::atomic<int> *count;
    explicit CompactionCount(std::atomic<int> *c) : count(c) { ++*count; }
    ~CompactionCount() { --*count; }
    CompactionCount(const CompactionCount &) = delete;
    CompactionCount &operator=(const CompactionCount &) = delete;
};

} // namespace

Xapian::Database Shard::open_reader() const { return layout::open_reader(location); }

Xapian::WritableDatabase Shard::open_writer(int action) const { return layout::open_writer(location, action); }

long long Shard::bytes() const { return location.remote() ? 0 : dir_bytes(location.name); }

int set_code(int *ecode, int code)
{
    if (ecode)
        *ecode = code;
    return code;
}

void set_message(std::string *out, const std::string &text)
{
    if (out)
        *out = text;
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// mail text stays its owner's whatever the umask was when Xapian made a file.
// Only the owner may change the modes; anyone else leaves them as they are.
void tighten_modes(const std::string &path)
{
    auto tighten = [](const std::filesystem::path &p) {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) &&
            (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))
            chmod(p.c_str(), st.st_mode & 07700);
    };
    tighten(path);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        tighten(it->path());
}

long long dir_bytes(const std::string &path)
{
    long long total = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path, ec)) {
        std::error_code size_ec;
        if (e.is_regular_file(size_ec))
            total += static_cast<long long>(e.file_size(size_ec));
    }
    return total;
}

bool is_remote_server(std::string_view text)
{
    std::string host;
    unsigned port;
    return layout::parse_server(text, &host, &port);
}

// Measured on the bulk corpus with 15 processors (bench/README.md): indexing
// scales up to 8 shards and falls beyond, where the writers and the thread
// that feeds them outnumber the processors, while every lookup pays once per
// shard.
int default_shards()
{
    constexpr long MOST = 8;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(std::clamp(n, 1L, MOST));
}

void Database::Impl::open_shards(int mode)
{
    const bool trunc = mode & DBTRUNC;
    if (!writable) {
        load_indexes(rdb);
        load_version();
        return;
    }
    std::vector<Xapian::WritableDatabase> dbs;
    for (const auto &shard : shards) {
        const std::string &p = shard->name();
        try {
            dbs.push_back(shard->open_writer(trunc ? Xapian::DB_CREATE_OR_OVERWRITE : Xapian::DB_OPEN));
        } catch (const Xapian::DatabaseLockError &) {
            if (shard->location.remote())
                throw Refused{ERRLOCK, p + ": locked by another writer of its server"};
            // Xapian says "locked" also when it could not make its lock
            // file: a shard that cannot be written must not send its user
            // looking for another writer.
            Refused refused;
            refused.code = layout::explain_lock_failure(p, &refused.message);
            throw refused;
        } catch (const Xapian::DatabaseOpeningError &e) {
            // A table file the writer may not open, under a lock it could take.
            const int code = code_of(e);
            if (code != ERRACCES && code != ERRRDONLY)
                throw;
            throw Refused{ERRRDONLY, p + ": cannot be written: " + describe(e)};
        }
        // A casket made before shards recorded their place learns it from
        // its layout, which has just been found whole.
        if (trunc)
            layout::write_marker(dbs.back(), shard->number, shard_count());
        else if (dbs.back().get_metadata(layout::KEY_SHARDS).empty())
            layout::record_place(dbs.back(), shard->number, shard_count());
    }
    load_indexes(dbs[0]);
    version = std::stoi(dbs[0].get_metadata(schema::KEY_SCHEMA));
    if (version < 2)
        upgrade(dbs[0]);
    const std::size_t s = shard_count();
    Xapian::docid last = 0;
    for (std::size_t i = 0; i < s; i++)
        if (Xapian::docid l = dbs[i].get_lastdocid())
            last = std::max(last, global_of(i, l));
    next_id = last + 1;
    for (std::size_t i = 0; i < s; i++)
        shards[i]->newest = std::make_shared<NewestDictionaries>(load_dictionaries(dbs[i], i, known.get()));
    if (schema::add_missing_field_terms(dbs, codec()))
        version = std::max(version, schema::FIELD_TERMS_VERSION);
    if (schema::add_missing_uri_entries(dbs))
        version = std::max(version, schema::URI_ENTRIES_VERSION);
    for (std::size_t i = 0; i < s; i++)
        shards[i]->writer = std::make_unique<ShardWriter>(shards[i]->name(), std::move(dbs[i]));
    open_readers();
}

// Gives every document of a version 1 database what version 2 reads, in one
// commit, so that the database is either wholly old or wholly new. The
// records keep their version 2 layout: compressing them is for a rebuild.
void Database::Impl::upgrade(Xapian::WritableDatabase &w)
{
    for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it) {
        Xapian::Document xdoc = w.get_document(*it);
        std::unique_ptr<Document> doc = schema::read_document(xdoc, codec(), false);
        if (!doc)
            continue;
        schema::upgrade_document(xdoc, *doc, indexes());
        w.replace_document(*it, xdoc);
    }
    w.set_metadata(schema::KEY_SCHEMA, "2");
    w.commit();
    version = 2;
}

bool casket_exists(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return errno != ENOENT;
    return !S_ISDIR(st.st_mode) || !layout::holds_nothing(path);
}

std::unique_ptr<Database> Database::open(const std::string &path, int mode, int *ecode)
{
    return open(path, mode, ecode, OpenOptions{});
}

std::unique_ptr<Database> Database::open(const std::string &path, int mode, int *ecode,
                                         const OpenOptions &options)
{
    set_code(ecode, ERRNOERR);
    set_message(options.message, "");
    bool lost = false;
    auto refuse = [&](int code, const std::string &why) -> std::unique_ptr<Database> {
        set_code(ecode, code);
        set_message(options.message, why);
        if (options.server_lost != nullptr)
            *options.server_lost = lost;
        return nullptr;
    };
    bool write = mode & DBWRITER;
    bool create = write && (mode & DBCREAT);
    Place place;
    std::string why;
    if (int code = inspect(path, write, &place, &why))
        return refuse(code, why);
    if (place == Place::OTHER)
        return refuse(ERRFOREIGN, "");
    bool fresh = place == Place::MISSING || place == Place::NO_CASKET;
    if (fresh && !create)
        return refuse(ERRNODB, place == Place::MISSING ? "" : path + ": holds no casket (empty, or left unfinished)");
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->writable = write;
    try {
        if (fresh) {
            int shards = options.shards > 0 ? std::min(options.shards, MAX_SHARDS) : default_shards();
            std::vector<layout::Location> servers;
            if (int code = remote_locations(options.remote, &servers, &why))
                return refuse(code, why);
            try {
                if (servers.empty())
                    layout::create(path, shards);
                else
                    layout::create(path, servers);
            } catch (...) {
                // Leave no casket behind that looks whole.
                std::error_code ec;
                for (const auto &e : std::filesystem::directory_iterator(path, ec))
                    remove_tree(e.path().string());
                if (place == Place::MISSING)
                    rmdir(path.c_str());
                throw;
            }
        }
        std::vector<layout::Location> where;
        if (int code = layout::read(path, &where, &why))
            return refuse(code, why);
        int first_version = 0;
        std::vector<Xapian::Database> probes;
        for (const layout::Location &shard : where) {
            int v = 0;
            Xapian::Database probe;
            if (int code = check_schema(shard, &v, &why, &probe, &lost))
                return refuse(code, why);
            probes.push_back(probe);
            if (first_version && !same_layout(v, first_version))
                return refuse(ERRCORRUPT, shard.name + ": schema version " + std::to_string(v) + ", not " +
                                              std::to_string(first_version) + " as the first shard");
            first_version = v;
        }
        if (int code = layout::check_recorded(probes, where, &why))
            return refuse(code, why);
        for (std::size_t i = 0; i < where.size(); i++)
            impl->shards.push_back(std::make_unique<Shard>(std::move(where[i]), i));
        tighten_modes(path);
        // A reader goes on with the shards it checked: one open each.
        if (!write)
            impl->use_readers(std::move(probes));
        impl->open_shards(mode);
    } catch (const Refused &r) {
        return refuse(r.code, r.message);
    } catch (const Xapian::Error &e) {
        lost = is_network_error(e);
        return refuse(code_of(e), path + ": " + describe(e));
    }
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

bool Database::close(int *ecode)
{
    Impl &m = *impl_;
    if (m.closed) {
        set_code(ecode, ERRINVAL);
        return false;
    }
    auto start = Clock::now();
    unsigned docs = 0;
    // A reader whose server went away has nothing to close there.
    const bool lost = !m.writable && m.readers_lost;
    bool ok = lost || m.run([&] {
        if (m.writable) {
            if (m.pending_changes > 0 || m.unsynced)
                m.commit();
            m.settle();
            for (const auto &shard : m.shards)
                shard->writer->db().close();
        }
        docs = m.rdb.get_doccount();
        m.rdb.close();
    });
    m.iter_keys.reset();
    m.wview = Xapian::Database();
    for (const auto &shard : m.shards)
        shard->writer.reset();
    m.closed = true;
    for (const auto &shard : m.shards)
        shard->reader = Xapian::Database();
    m.rdb = Xapian::Database();
    if (ok && !lost) {
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        m.inform("closed database of %u documents in %.3f s", docs, secs);
    }
    set_code(ecode, ok ? ERRNOERR : m.ecode);
    return ok;
}

std::vector<Database::ShardInfo> Database::shards()
{
    Impl &m = *impl_;
    std::vector<ShardInfo> out;
    m.run([&] {
        out.clear();
        for (const auto &shard : m.shards) {
            Xapian::Database d = shard->open_reader();
            const DictionarySizes dicts = dictionary_sizes(d);
            const layout::Location &where = shard->location;
            out.push_back({where.remote() ? where.server() : where.name, where.remote(),
                           static_cast<int>(std::min<unsigned>(d.get_doccount(), INT_MAX)), shard->bytes(),
                           dicts.attrs, dicts.texts});
        }
    });
    return out;
}

bool Database::optimize(int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    // A shard filled without syncs is flushed to disk by its compaction,
    // which writes every file anew, or else after it.
    const bool flush_in_upkeep = m.unsynced && !(options & OPTNODBOPT);
    if (!m.run([&] { m.commit(!flush_in_upkeep); }))
        return false;
    if (options & OPTNODBOPT)
        return true;
    // The buffers of the burst are free now, but the threads' malloc arenas
    // keep them: given back first, the compaction's own memory comes on top
    // of what is in use rather than of the burst's peak.
    malloc_trim(0);
    return m.run([&] {
        // Queued before any later work of each shard, which commits synced.
        m.unsynced = false;
        for (std::size_t i = 0; i < m.shard_count(); i++) {
            // A remote shard's files are its server's: not ours to copy.
            if (m.shards[i]->location.remote())
                continue;
            const ShardUpkeep upkeep{m.shards[i].get(), m.shard_count(), m.known};
            // Counted until the work is gone, whether it ran or a failure
            // before it dropped it.
            auto counted = std::make_shared<CompactionCount>(&m.compactions);
            m.submit(i, [upkeep, counted, flush_in_upkeep](Xapian::WritableDatabase &w) {
                if (flush_in_upkeep)
                    reopen_writer(*upkeep.shard, w, true, false);
                if (!compact_if_grown(upkeep, w) && flush_in_upkeep)
                    sync_files(upkeep.shard->name());
            });
        }
    });
}

void Database::Impl::set_syncs(bool synced)
{
    for (const auto &shard : shards) {
        if (shard->location.remote())
            continue;
        submit(shard->number, [synced, s = shard.get()](Xapian::WritableDatabase &w) { reopen_writer(*s, w, synced); });
    }
    settle();
    unsynced = !synced;
}

bool Database::fill_without_syncs()
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    bool empty = false;
    bool ok = m.run([&] {
        m.settle();
        empty = std::any_of(m.shards.begin(), m.shards.end(), [](const auto &s) { return !s->location.remote(); });
        for (const auto &shard : m.shards)
            if (!shard->location.remote() && shard->writer->db().get_doccount() != 0)
                empty = false;
        if (empty && !m.unsynced)
            m.set_syncs(false);
    });
    return ok && empty;
}

bool Database::Impl::wants_dictionaries() const
{
    if (version < schema::FIRST_COMPRESSED_VERSION)
        return false;
    bool any_local = false;
    for (const auto &shard : shards) {
        // A remote shard's records are packed by its own compaction alone.
        if (shard->location.remote())
            continue;
        any_local = true;
        if (shard->newest->attrs || shard->newest->texts || shard->writer->db().get_doccount() != 0)
            return false;
    }
    return any_local;
}

bool Database::wants_dictionaries()
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    bool wanted = false;
    return m.run([&] {
        m.settle();
        wanted = m.wants_dictionaries();
    }) && wanted;
}

bool Database::train_dictionaries(const std::vector<const Document *> &sample, long long coming)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    bool trained = false;
    bool ok = m.run([&] {
        m.settle();
        if (!m.wants_dictionaries())
            return;
        // The records as the shards would keep them without a dictionary.
        RecordSample records;
        const schema::Codec plain{m.version, m.known.get(), nullptr};
        for (const Document *doc : sample)
            if (doc->attr("@uri"))
                records.add(schema::make_document(*doc, m.indexes(), plain), m.known.get());
        auto training = std::make_shared<const SharedTraining>(records);
        if (training->empty())
            return;
        const long long shards = static_cast<long long>(m.shard_count());
        const long long planned = (std::max(coming, 0LL) + shards - 1) / shards;
        for (std::size_t i = 0; i < m.shard_count(); i++) {
            if (m.shards[i]->location.remote())
                continue;
            m.submit(i, [training, planned, i, known = m.known, newest = m.shards[i]->newest](
                            Xapian::WritableDatabase &w) { training->install(w, i, planned, known.get(), newest.get()); });
        }
        m.settle();
        trained = true;
    });
    return ok && trained;
}

bool Database::rebuild(const std::string &path, int *skipped, int *ecode)
{
    return rebuild(path, skipped, ecode, nullptr);
}

bool Database::rebuild(const std::string &path, int *skipped, int *ecode, std::string *message)
{
    RebuildOutcome outcome;
    bool ok = rebuild(path, &outcome, ecode, message);
    *skipped = outcome.skipped;
    return ok;
}

namespace {

// One shard of a casket being rebuilt, as far as it can be read.
struct SalvagedShard {
    std::string path;
    // Held while the rebuild runs, to keep any other writer out; none for a
    // shard too damaged to take a writer.
    std::optional<Xapian::WritableDatabase> lock;
    std::optional<Xapian::Database> reader;
    int version = schema::VERSION;
};

// The number of shards the damaged casket at path was made of: the most
// that its stub, its shard directories or any shard's own record tell of.
std::size_t salvage_count(const std::string &path, const std::map<std::size_t, std::string> &dirs)
{
    std::size_t count = dirs.empty() ? 1 : dirs.rbegin()->first + 1;
    std::ifstream stub(path + "/" + layout::STUB_NAME);
    std::size_t lines = 0;
    for (std::string line; std::getline(stub, line);)
        lines++;
    count = std::max(count, lines);
    for (const auto &[n, dir] : dirs) {
        try {
            const std::string recorded = Xapian::Database(dir, Xapian::DB_BACKEND_GLASS).get_metadata(layout::KEY_SHARDS);
            count = std::max<std::size_t>(count, static_cast<std::size_t>(std::atoi(recorded.c_str())));
        } catch (const Xapian::Error &) {
        }
    }
    return std::min<std::size_t>(count, static_cast<std::size_t>(MAX_SHARDS));
}

} // namespace

bool Database::rebuild(const std::string &path, RebuildOutcome *outcome, int *ecode, std::string *message)
{
    set_code(ecode, ERRNOERR);
    set_message(message, "");
    *outcome = RebuildOutcome();
    auto refuse = [&](int code, const std::string &why) {
        set_code(ecode, code);
        set_message(message, why);
        return false;
    };
    if (!casket_exists(path))
        return refuse(ERRNODB, path + ": holds no casket: nothing to rebuild");
    Place place;
    std::string why;
    if (int code = inspect(path, true, &place, &why))
        return refuse(code, why);
    if (place == Place::OTHER)
        return refuse(ERRFOREIGN, "");
    std::vector<layout::Location> listed;
    if (layout::read(path, &listed, &why) == ERRNOERR &&
        std::any_of(listed.begin(), listed.end(), [](const layout::Location &l) { return l.remote(); }))
        return refuse(ERRINVAL, path + ": its shards live on remote servers, which a rebuild cannot replace");

    // The shards are read one by one, whatever the layout says: a shard that
    // is missing or unreadable costs its own documents, not the others'.
    std::map<std::size_t, std::string> dirs = layout::shard_dirs(path);
    const bool single = dirs.empty() && !std::filesystem::exists(path + "/" + layout::STUB_NAME);
    if (single)
        dirs[0] = path;
    const std::size_t count = salvage_count(path, dirs);
    auto note = [&](const std::string &line) { outcome->notes.push_back(line); };
    std::vector<SalvagedShard> shards(count);
    Dictionaries known;
    std::string indexes_metadata;
    for (std::size_t i = 0; i < count; i++) {
        SalvagedShard &shard = shards[i];
        auto dir = dirs.find(i);
        if (dir == dirs.end()) {
            note("shard " + std::to_string(i) + " of " + std::to_string(count) + " missing: its documents are lost");
            continue;
        }
        shard.path = dir->second;
        try {
            shard.lock.emplace(shard.path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
        } catch (const Xapian::DatabaseLockError &) {
            std::string held;
            int code = layout::explain_lock_failure(shard.path, &held);
            return refuse(code, held);
        } catch (const Xapian::Error &) {
            // Too damaged for a writer; still read what can be read.
        }
        Xapian::Database probe;
        int code = check_schema(layout::local_location(shard.path), &shard.version, &why, &probe);
        // Written by a newer version: nothing here may be rewritten.
        if (code == ERRSCHEMA)
            return refuse(code, why);
        if (code != ERRNOERR) {
            note(why + ": cannot be read, its documents are lost");
            continue;
        }
        try {
            shard.reader.emplace(std::move(probe));
            if (indexes_metadata.empty())
                indexes_metadata = shard.reader->get_metadata(schema::KEY_ATTR_INDEXES);
            std::vector<std::string> damage;
            load_dictionaries(*shard.reader, i, &known, &damage);
            for (const std::string &line : damage)
                note(shard.path + ": " + line);
        } catch (const Xapian::Error &e) {
            shard.reader.reset();
            note(shard.path + ": cannot be read, its documents are lost: " + describe(e));
        }
    }

    // Every readable document of every shard, in shard order, given to take
    // with its id; a shard whose reading breaks off is told once.
    auto walk = [&](bool tell, const std::function<void(Xapian::docid, std::unique_ptr<Document>)> &take) {
        for (std::size_t i = 0; i < count; i++) {
            SalvagedShard &shard = shards[i];
            if (!shard.reader)
                continue;
            const schema::Codec codec{shard.version, &known, nullptr};
            int read = 0;
            try {
                for (auto it = shard.reader->postlist_begin(""); it != shard.reader->postlist_end(""); ++it) {
                    std::unique_ptr<Document> doc;
                    try {
                        doc = schema::read_document(shard.reader->get_document(*it), codec, true);
                    } catch (const Xapian::DatabaseCorruptError &) {
                    }
                    read++;
                    take(static_cast<Xapian::docid>((*it - 1) * count + i + 1), std::move(doc));
                }
            } catch (const Xapian::Error &e) {
                if (tell)
                    note(shard.path + ": read stopped after " + std::to_string(read) + " documents: " + describe(e));
            }
        }
    };
    // Each URI once: a message stored again while its first copy lay in a
    // shard out of sight keeps the later copy, the one with the higher id.
    // Only the choice is kept here, so that memory holds no casket's texts.
    std::unordered_map<std::string, Xapian::docid> kept;
    walk(true, [&](Xapian::docid id, std::unique_ptr<Document> doc) {
        const std::string *uri = doc ? doc->attr("@uri") : nullptr;
        if (!uri) {
            outcome->skipped++;
            return;
        }
        auto [slot, added] = kept.try_emplace(*uri, id);
        if (!added) {
            outcome->duplicates++;
            slot->second = std::max(slot->second, id);
        }
    });
    // Nothing ours could be read: a directory of something else, or one
    // past saving, is left as it is rather than replaced by an empty casket.
    if (std::none_of(shards.begin(), shards.end(), [](const SalvagedShard &s) { return s.reader.has_value(); }))
        return refuse(single ? ERRFOREIGN : ERRCORRUPT,
                      path + ": no shard of it can be read as ours; nothing was replaced");
    if (kept.empty() && outcome->skipped > 0)
        return refuse(ERRCORRUPT, path + ": none of the " + std::to_string(outcome->skipped) +
                                      " stored records can be read; nothing was replaced");

    const std::string tmp = path + ".rebuild";
    remove_tree(tmp);
    OpenOptions how;
    how.shards = static_cast<int>(count);
    how.message = message;
    std::unique_ptr<Database> dst = open(tmp, DBWRITER | DBCREAT, ecode, how);
    if (!dst)
        return false;
    auto give_up = [&](int code, const std::string &text) {
        dst.reset();
        remove_tree(tmp);
        return refuse(code, text);
    };
    // Indexes in their old order keep their terms and slots.
    for (const auto &ix : schema::parse_indexes(indexes_metadata))
        if (!dst->add_attr_index(ix.name, static_cast<int>(ix.type)))
            return give_up(dst->error(), dst->error_message());
    Impl &out = *dst->impl_;
    bool stored = true;
    walk(false, [&](Xapian::docid id, std::unique_ptr<Document> doc) {
        const std::string *uri = doc ? doc->attr("@uri") : nullptr;
        auto slot = uri ? kept.find(*uri) : kept.end();
        if (!stored || slot == kept.end() || slot->second != id)
            return;
        stored = out.run([&] { out.store(*doc, id); });
        outcome->documents++;
    });
    if (!stored)
        return give_up(out.ecode, out.emessage);
    int code;
    if (!dst->close(&code))
        return give_up(code, dst->error_message());
    shards.clear(); // the writer locks go with them
    if (!exchange_dirs(tmp, path))
        return give_up(ERRIO, tmp + ": " + std::strerror(errno));
    remove_tree(tmp);
    return true;
}

} // namespace est
