#include "est/database.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include <xapian.h>

#include "est/attrexpr.h"
#include "est/dictionary.h"
#include "est/field_terms.h"
#include "est/layout.h"
#include "est/phrase.h"
#include "est/schema.h"
#include "est/shard.h"

namespace est {

namespace {

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
using Clock = std::chrono::steady_clock;
using IndexList = std::shared_ptr<const std::vector<schema::AttrIndex>>;

// Changes buffered before the layer commits by itself, unless the caller
// says otherwise with set_cache_size.
constexpr long long DEFAULT_CACHE_LIMIT = 64LL << 20;
constexpr int MAX_SHARDS = layout::MAX_SHARDS;
static_assert(MAX_SHARDS <= DICTIONARY_SHARDS);
// When a shard was last compacted, its size on disk right after, in bytes.
constexpr const char *KEY_COMPACTED_SIZE = "compacted-size";

// What a shard's writer reads and writes records with, carried into its
// work: the shard's newest dictionaries are read when the work runs, since a
// training queued before it may have replaced them.
struct ShardCodec {
    int version;
    std::shared_ptr<Dictionaries> known;
    std::shared_ptr<NewestDictionaries> newest;

    schema::Codec codec() const { return {version, known.get(), newest.get()}; }
};

// Thrown through Xapian's matcher by a search that went past its time.
struct LimitReached {};

// Raised by an open that refuses the casket, with the reason.
struct Refused {
    int code = ERRNOERR;
    std::string message;
};

// Raised for a stored record that does not decode: the document's failure,
// which leaves the casket and every other document as they are.
struct Unreadable {
    std::string message;
};

// Raised inside the layer when a shard writer has failed, so that run()
// reports the shard's failure like any other.
struct ShardFailed {
    Failure failure;
};

std::optional<std::string_view> find_attr(const Attrs &attrs, std::string_view name)
{
    for (const auto &[n, v] : attrs)
        if (n == name)
            return v;
    return std::nullopt;
}

// Checks the expressions the posting lists could not settle against the
// stored attributes of each candidate.
class ResidualDecider : public Xapian::MatchDecider {
  public:
    ResidualDecider(std::vector<const AttrExpr *> exprs, schema::Codec codec, Clock::time_point deadline)
        : exprs_(std::move(exprs)), codec_(codec), deadline_(deadline)
    {
    }

    bool operator()(const Xapian::Document &doc) const override
    {
        if ((++calls_ & 255) == 0 && Clock::now() > deadline_)
            throw LimitReached();
        if (exprs_.empty())
            return true;
        const std::string data = schema::stored_attrs(doc, codec_);
        Attrs attrs;
        if (!schema::decode_attrs(data, &attrs))
            return false;
        std::string scratch;
        AttrLookup lookup = [&](std::string_view name) -> const std::string * {
            auto v = find_attr(attrs, name);
            if (!v)
                return nullptr;
            scratch.assign(*v);
            return &scratch;
        };
        for (const AttrExpr *e : exprs_)
            if (!e->matches(lookup))
                return false;
        return true;
    }

  private:
    std::vector<const AttrExpr *> exprs_;
    schema::Codec codec_;
    Clock::time_point deadline_;
    mutable unsigned calls_ = 0;
};

// The sort key of an order expression: a value slot where one serves, the
// stored attribute otherwise. A missing value sorts as "" or as -1.
class OrderKey : public Xapian::KeyMaker {
  public:
    OrderKey(std::string name, bool numeric, std::optional<Xapian::valueno> slot, schema::Codec codec)
        : name_(std::move(name)), numeric_(numeric), slot_(slot), codec_(codec)
    {
    }

    std::string operator()(const Xapian::Document &doc) const override
    {
        if (slot_) {
            std::string v = doc.get_value(*slot_);
            if (v.empty() && numeric_)
                return schema::encode_number(-1);
            return v;
        }
        const std::string data = schema::stored_attrs(doc, codec_);
        Attrs attrs;
        std::optional<std::string_view> v;
        if (schema::decode_attrs(data, &attrs))
            v = find_attr(attrs, name_);
        if (numeric_)
            return schema::encode_number(v ? read_number(*v) : -1);
        return v ? std::string(*v) : std::string();
    }

  private:
    std::string name_;
    bool numeric_;
    std::optional<Xapian::valueno> slot_;
    schema::Codec codec_;
};

// The smallest string greater than every string that begins with s; empty
// when there is none (s is all 0xff bytes).
std::string prefix_successor(std::string s)
{
    while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xff)
        s.pop_back();
    if (!s.empty())
        s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
    return s;
}

struct Filter {
    Xapian::Query query;
    bool exact;
};

void remove_tree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool exchange_dirs(const std::string &a, const std::string &b)
{
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}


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

// Takes the group and other bits off the casket and everything in it, so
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
int check_schema(const std::string &path, int *version, std::string *message, Xapian::Database *probe)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        set_message(message, path + ": shard missing");
        return ERRCORRUPT;
    }
    try {
        *probe = Xapian::Database(path, Xapian::DB_BACKEND_GLASS);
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

// The id of the document stored under uri in d, 0 when none.
// Whether an edit changes what the terms and slots of the indexed
// attributes hold. Touching a term has Xapian load every term and position
// of the document, which an edit of other attributes is spared.
bool index_entries_change(const Document &old, const Document &edited, const std::vector<schema::AttrIndex> &indexes)
{
    auto differs = [&](const std::string &name) {
        const std::string *a = old.attr(name);
        const std::string *b = edited.attr(name);
        return (a == nullptr) != (b == nullptr) || (a != nullptr && *a != *b);
    };
    if (differs("@cdate") || differs("@mdate"))
        return true;
    return std::any_of(indexes.begin(), indexes.end(), [&](const schema::AttrIndex &ix) { return differs(ix.name); });
}

Xapian::docid find_uri(const Xapian::Database &d, const schema::Codec &codec, std::string_view uri)
{
    schema::ValueTerm t = schema::uri_term(uri);
    for (auto it = d.postlist_begin(t.term); it != d.postlist_end(t.term); ++it) {
        if (!t.hashed)
            return *it;
        const std::string data = schema::stored_attrs(d.get_document(*it), codec);
        Attrs attrs;
        if (schema::decode_attrs(data, &attrs) && find_attr(attrs, "@uri") == uri)
            return *it;
    }
    return 0;
}

// What the maintenance of one shard works on, on that shard's own thread.
struct ShardUpkeep {
    ShardWriter *shard;
    std::size_t shard_no;
    std::size_t shards; // of the casket, whose compactions run at once
    std::shared_ptr<Dictionaries> known;
    std::shared_ptr<NewestDictionaries> newest;
};

// Runs on a shard's own thread: after a commit, compacts the shard into a
// sibling directory and swaps it in with one atomic rename, when it grew by
// more than half since its last compaction (or was never compacted). Its
// dictionaries are renewed first where due, since repacking every record
// leaves the space the compaction then gives back.
void compact_if_grown(const ShardUpkeep &upkeep, Xapian::WritableDatabase &w)
{
    w.commit();
    ShardWriter &shard = *upkeep.shard;
    const std::string &path = shard.path();
    const std::string mark = w.get_metadata(KEY_COMPACTED_SIZE);
    const long long size = dir_bytes(path);
    if (w.get_doccount() == 0 || (!mark.empty() && size * 2 <= std::atoll(mark.c_str()) * 3))
        return;
    // Each copy takes up to its shard's size again, and every shard may be
    // copied at once: begun without that room, the copies would fill the
    // disk and the next commit would fail for them.
    struct statvfs vfs;
    if (statvfs(path.c_str(), &vfs) == 0 &&
        static_cast<long long>(vfs.f_bavail * vfs.f_frsize) < size * static_cast<long long>(upkeep.shards))
        return;
    refresh_dictionaries(w, upkeep.shard_no, upkeep.known.get(), upkeep.newest.get());
    const std::string tmp = path + ".compact";
    remove_tree(tmp);
    w.close();
    shard.replaced();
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
        return;
    w.set_metadata(KEY_COMPACTED_SIZE, std::to_string(dir_bytes(path)));
    w.commit();
    tighten_modes(path);
}

} // namespace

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

struct Database::Impl {
    std::string path;
    std::vector<std::string> shard_paths;
    bool writable = false;
    // A reader's shards together. A writer's too, as of its last commit
    // point: it serves URI lookups while the writers run, and searches while
    // a compaction runs.
    Xapian::Database rdb;
    // The same shards one by one, at the same revision as rdb (they share
    // their files' handles): their metadata, which rdb gives only for the
    // first, holds each shard's dictionaries.
    std::vector<Xapian::Database> readers;
    // A writer's shard databases together; read only once every writer is
    // idle, when it shows the changes not yet committed as well.
    Xapian::Database wview;
    std::vector<unsigned> wview_generations;
    // Per shard, the number of the last rolling commit it has done. Set by
    // the shard's thread, so it goes after the writers.
    std::unique_ptr<std::atomic<std::uint64_t>[]> rolled;
    std::vector<std::unique_ptr<ShardWriter>> writers;
    // Every dictionary the records may name, and what each shard's writer
    // packs new records with.
    std::shared_ptr<Dictionaries> known = std::make_shared<Dictionaries>();
    std::vector<std::shared_ptr<NewestDictionaries>> newest;
    IndexList index_list = std::make_shared<std::vector<schema::AttrIndex>>();
    const std::vector<schema::AttrIndex> &indexes() const { return *index_list; }
    int version = schema::VERSION;
    int ecode = ERRNOERR;
    std::string emessage;
    bool fatal = false;
    bool closed = false;
    Informer informer = nullptr;
    void *informer_opaque = nullptr;
    // Bytes of changes not yet given to a commit, in all and per shard.
    long long pending_bytes = 0;
    std::vector<long long> shard_bytes;
    // Changes since the last commit point.
    int pending_changes = 0;
    long long cache_limit = DEFAULT_CACHE_LIMIT;
    // Rolling commits: whenever another share of the cache limit has been
    // changed, the next shard in turn commits on its own thread while the
    // others go on, so a burst never waits for every shard at once. Each
    // shard thus commits once per cache limit, as a commit point would.
    long long flow = 0;      // bytes changed since the last rolling commit
    std::uint64_t rolls = 0; // rolling commits queued
    SearchLimits limits;
    std::atomic<int> compactions{0};

    // The layer hands out ids itself: document g lives in shard (g-1) mod S
    // as local id (g-1) div S + 1, which is the id Xapian gives it when the
    // shards are opened together in order.
    Xapian::docid next_id = 1;
    // What changed since the last commit point, which rdb may not show yet:
    // URI to id (0 when removed), and id to URI for the documents stored.
    // A rolling commit closes the newest generation; an older one goes once
    // every shard has committed after it and rdb has been reopened.
    struct Touched {
        std::unordered_map<std::string, Xapian::docid> uris;
        std::unordered_map<Xapian::docid, std::string> ids;
        std::unordered_set<Xapian::docid> removed;
        std::uint64_t closed_by = 0; // the rolling commit that closed it
    };
    Touched touched;
    std::deque<Touched> older; // oldest first

    // The URI-ordered iterator: the last URI given out (or the one to resume
    // after) and a live position in the unique-term list.
    std::optional<std::string> iter_last;
    Xapian::TermIterator iter_pos;
    const Xapian::Database *iter_db = nullptr;
    bool iter_stale = true;
    // The members of the long-URI group read last, by descending URI, so
    // that a group is read once however many URIs it holds.
    std::vector<std::pair<std::string, Xapian::docid>> iter_group;

    std::size_t shard_count() const { return shard_paths.size(); }
    schema::Codec codec() const { return {version, known.get(), nullptr}; }
    ShardCodec shard_codec(std::size_t shard) const { return {version, known, newest[shard]}; }
    std::size_t shard_of(Xapian::docid id) const { return (id - 1) % shard_count(); }
    Xapian::docid local_of(Xapian::docid id) const
    {
        return static_cast<Xapian::docid>((id - 1) / shard_count() + 1);
    }

    void fail(int code, std::string message = {})
    {
        ecode = code;
        emessage = std::move(message);
        if (code == ERRCORRUPT || code == ERRIO || code == ERRNOSPC || code == ERRRDONLY)
            fatal = true;
    }

    [[noreturn]] void unreadable(Xapian::docid id) const
    {
        throw Unreadable{shard_paths[shard_of(id)] + ": stored record of document " + std::to_string(id) +
                         " cannot be read"};
    }

    void fail_shard(const Failure &f)
    {
        fail(f.code, f.message);
        fatal = true;
    }

    // Every Xapian call of the layer runs in here, so no exception leaves it.
    // A reader that finds the database changed under it reopens and tries once
    // more.
    template <class F> bool run(F &&body)
    {
        if (closed) {
            ecode = ERRINVAL;
            return false;
        }
        for (int attempt = 0;; attempt++) {
            try {
                body();
                return true;
            } catch (const Xapian::DatabaseModifiedError &e) {
                if (attempt > 0) {
                    fail(code_of(e), path + ": " + describe(e));
                    return false;
                }
                iter_stale = true;
                try {
                    reopen_readers();
                    if (!writable)
                        load_version();
                } catch (const Xapian::Error &e2) {
                    fail(code_of(e2), path + ": " + describe(e2));
                    return false;
                }
            } catch (const ShardFailed &s) {
                fail_shard(s.failure);
                return false;
            } catch (const Unreadable &u) {
                ecode = ERRCORRUPT;
                emessage = u.message;
                return false;
            } catch (const Xapian::Error &e) {
                fail(code_of(e), path + ": " + describe(e));
                return false;
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                fail(ERRMISC, path + ": " + e.what());
                return false;
            }
        }
    }

    bool need_writer()
    {
        if (closed) {
            ecode = ERRINVAL;
            return false;
        }
        if (!writable) {
            ecode = ERRACCES;
            return false;
        }
        // A shard that failed fails everything after it, even before anyone
        // waits for it.
        for (const auto &w : writers)
            if (auto f = w->failure()) {
                fail_shard(*f);
                return false;
            }
        return true;
    }

    void inform(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!informer)
            return;
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        informer(line, informer_opaque);
    }

    void submit(std::size_t shard, ShardWriter::Work work)
    {
        ShardWriter &w = *writers[shard];
        if (!w.submit(std::move(work)))
            throw ShardFailed{*w.failure()};
    }

    // Waits until every shard has done its work.
    void settle()
    {
        for (const auto &w : writers)
            if (!w->wait_idle())
                throw ShardFailed{*w->failure()};
    }

    bool any_busy() const
    {
        return std::any_of(writers.begin(), writers.end(), [](const auto &w) { return w->busy(); });
    }

    bool dirty() const { return pending_changes > 0; }

    // The database that answers a read. A writer shows its own changes, so
    // it waits for its shards first, except while nothing is pending and a
    // compaction runs: then the last commit is the same answer, at once.
    Xapian::Database &view()
    {
        if (!writable || (!dirty() && any_busy()))
            return rdb;
        settle();
        std::vector<unsigned> generations;
        for (const auto &w : writers)
            generations.push_back(w->generation());
        if (generations != wview_generations) {
            wview = Xapian::Database();
            for (const auto &w : writers)
                wview.add_database(w->db());
            // A compaction swapped shards in: let go of the old files.
            if (!wview_generations.empty())
                open_readers();
            wview_generations = std::move(generations);
            iter_stale = true;
        }
        return wview;
    }

    // The shards of a database that view() gave, one by one in shard order;
    // the database itself, as its one shard, when they are not at hand.
    std::vector<Xapian::Database> shards_of(const Xapian::Database &v) const
    {
        std::vector<Xapian::Database> out;
        if (&v == &rdb) {
            out = readers;
        } else if (&v == &wview) {
            for (const auto &w : writers)
                out.push_back(w->db());
        }
        if (out.empty() || out.size() != shard_count())
            out.assign(1, v);
        return out;
    }

    void open_readers()
    {
        std::vector<Xapian::Database> shards;
        for (const std::string &p : shard_paths)
            shards.emplace_back(p, Xapian::DB_BACKEND_GLASS);
        use_readers(std::move(shards));
    }

    void use_readers(std::vector<Xapian::Database> shards)
    {
        readers = std::move(shards);
        rdb = Xapian::Database();
        for (const Xapian::Database &shard : readers)
            rdb.add_database(shard);
        load_reader_dictionaries();
    }

    void reopen_readers()
    {
        rdb.reopen();
        load_reader_dictionaries();
    }

    // A later revision may name dictionaries trained since.
    void load_reader_dictionaries()
    {
        for (std::size_t i = 0; i < readers.size(); i++)
            load_dictionaries(readers[i], i, known.get());
    }

    // Commits every shard, in parallel, and waits for all of them.
    void commit()
    {
        auto start = Clock::now();
        int changes = pending_changes;
        for (std::size_t i = 0; i < writers.size(); i++)
            submit(i, [](Xapian::WritableDatabase &w) { w.commit(); });
        settle();
        pending_bytes = 0;
        std::fill(shard_bytes.begin(), shard_bytes.end(), 0);
        flow = 0;
        pending_changes = 0;
        touched = Touched();
        older.clear();
        reopen_readers();
        iter_stale = true;
        tighten_modes(path);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        inform("committed %d changes (%u documents) in %.3f s", changes, rdb.get_doccount(), secs);
    }

    void changed(std::size_t shard, long long bytes)
    {
        iter_stale = true;
        pending_bytes += bytes;
        shard_bytes[shard] += bytes;
        pending_changes++;
        flow += bytes;
        if (flow > cache_limit / static_cast<long long>(writers.size()))
            roll();
    }

    void roll()
    {
        flow = 0;
        const std::size_t s = rolls % writers.size();
        const std::uint64_t n = ++rolls;
        pending_bytes -= shard_bytes[s];
        shard_bytes[s] = 0;
        touched.closed_by = n;
        older.push_back(std::move(touched));
        touched = Touched();
        submit(s, [n, done = &rolled[s]](Xapian::WritableDatabase &w) {
            w.commit();
            done->store(n, std::memory_order_release);
        });
        forget_committed();
        // Once a round of the shards: the buffers their commits freed go
        // back to the system instead of staying in the threads' arenas.
        if (n % writers.size() == 0)
            malloc_trim(0);
    }

    // The generation closed by rolling commit c is in the shards once the
    // commits c to c+S-1, one on each shard, are done.
    bool in_every_shard(std::uint64_t c) const
    {
        const std::uint64_t shards = writers.size();
        if (c + shards - 1 > rolls)
            return false;
        for (std::uint64_t t = c; t < c + shards; t++)
            if (rolled[(t - 1) % shards].load(std::memory_order_acquire) < t)
                return false;
        return true;
    }

    void forget_committed()
    {
        std::size_t n = 0;
        while (n < older.size() && in_every_shard(older[n].closed_by))
            n++;
        if (n == 0)
            return;
        // Reopened first: what is forgotten must be in rdb. A writer knows
        // every dictionary its shards were trained with already, so their
        // metadata is not read again at every rolling commit.
        rdb.reopen();
        older.erase(older.begin(), older.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // The newest word of the generations on a URI or an id.
    template <class F> auto newest_touch(F &&look) const -> decltype(look(touched))
    {
        if (auto found = look(touched))
            return found;
        for (auto g = older.rbegin(); g != older.rend(); ++g)
            if (auto found = look(*g))
                return found;
        return {};
    }

    void load_indexes(const Xapian::Database &d)
    {
        index_list = std::make_shared<std::vector<schema::AttrIndex>>(
            schema::parse_indexes(d.get_metadata(schema::KEY_ATTR_INDEXES)));
    }

    void load_version() { version = std::stoi(rdb.get_metadata(schema::KEY_SCHEMA)); }

    void open_shards(int mode);
    void upgrade(Xapian::WritableDatabase &w);

    // The id stored under uri now: the changes since the last commit point
    // first, the last commit for the rest; 0 when none.
    Xapian::docid current_id(std::string_view uri)
    {
        if (!writable)
            return find_uri(rdb, codec(), uri);
        const std::string key(uri);
        std::optional<Xapian::docid> id = newest_touch([&](const Touched &g) -> std::optional<Xapian::docid> {
            auto it = g.uris.find(key);
            return it != g.uris.end() ? std::optional<Xapian::docid>(it->second) : std::nullopt;
        });
        return id ? *id : find_uri(rdb, codec(), uri);
    }

    // The database that answers a read of document id: the last commit
    // when no change since has touched the document, which spares waiting
    // for the shards; else view().
    Xapian::Database &view_of(Xapian::docid id)
    {
        if (!writable)
            return rdb;
        bool touched_since = newest_touch([&](const Touched &g) {
            return g.removed.count(id) != 0 || g.ids.count(id) != 0;
        });
        return touched_since ? view() : rdb;
    }

    // The URI of the stored document id, nullopt when there is none.
    std::optional<std::string> current_uri(Xapian::docid id)
    {
        if (id >= next_id)
            return std::nullopt;
        // Outer: the id is named by a generation; inner: the URI it has there.
        using Named = std::optional<std::optional<std::string>>;
        Named named = newest_touch([&](const Touched &g) -> Named {
            if (g.removed.count(id))
                return Named(std::optional<std::string>());
            if (auto it = g.ids.find(id); it != g.ids.end())
                return Named(it->second);
            return std::nullopt;
        });
        if (named)
            return *named;
        Xapian::Document xdoc;
        try {
            xdoc = rdb.get_document(id);
        } catch (const Xapian::DocNotFoundError &) {
            return std::nullopt;
        }
        std::optional<std::string_view> uri;
        const std::string data = schema::stored_attrs(xdoc, codec());
        if (!schema::find_stored_attr(data, "@uri", &uri))
            unreadable(id);
        return uri ? std::optional<std::string>(*uri) : std::optional<std::string>(std::string());
    }

    // Queues doc to be stored as id on its shard, where its terms are made.
    void store(const Document &doc, Xapian::docid id)
    {
        const std::string &uri = *doc.attr("@uri");
        touched.uris[uri] = id;
        touched.ids[id] = uri;
        touched.removed.erase(id);
        submit(shard_of(id), [doc, local = local_of(id), idx = index_list,
                              c = shard_codec(shard_of(id))](Xapian::WritableDatabase &w) {
            w.replace_document(local, schema::make_document(doc, *idx, c.codec()));
        });
        long long bytes = 0;
        for (const std::string &t : doc.texts())
            bytes += static_cast<long long>(t.size());
        changed(shard_of(id), bytes * 2 + 256);
    }

    const schema::AttrIndex *index_of(std::string_view name) const
    {
        for (const auto &ix : indexes())
            if (ix.name == name)
                return &ix;
        return nullptr;
    }

    std::optional<Xapian::valueno> number_slot(std::string_view name) const
    {
        if (name == "@cdate")
            return schema::SLOT_CDATE;
        if (name == "@mdate")
            return schema::SLOT_MDATE;
        const schema::AttrIndex *ix = index_of(name);
        if (ix && ix->type == schema::IndexType::NUM)
            return schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix->number);
        return std::nullopt;
    }

    std::optional<Filter> string_filter(const AttrExpr &e, const schema::AttrIndex &ix, Xapian::Database &d) const
    {
        std::string prefix = schema::index_term_prefix(ix.number);
        Xapian::valueno slot = schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix.number);
        // The values that begin with start, reversed ones under STREW: the
        // index terms that begin with it when there are few of them (a walk
        // over those alone), else a range over the slot of every document,
        // which costs the same however many values match.
        auto starts_with = [&](const std::string &term_prefix, Xapian::valueno s,
                               const std::string &start) -> Filter {
            schema::ValueTerm t = schema::value_prefix_term(term_prefix, start);
            if (!term_prefix.empty() && few_terms(d, t.term))
                return Filter{Xapian::Query(Xapian::Query::OP_WILDCARD, t.term), !t.hashed};
            std::string upper = prefix_successor(start);
            if (upper.empty())
                return Filter{Xapian::Query(Xapian::Query::OP_VALUE_GE, s, start), true};
            // The range includes its upper end, which the stored values decide.
            return Filter{Xapian::Query(Xapian::Query::OP_VALUE_RANGE, s, start, upper), false};
        };
        switch (e.op) {
        case AttrOp::STREQ: {
            schema::ValueTerm t = schema::value_term(prefix, e.operand);
            return Filter{Xapian::Query(t.term), !t.hashed};
        }
        case AttrOp::STROREQ: {
            std::vector<Xapian::Query> terms;
            bool exact = true;
            for (const std::string &v : e.operands) {
                schema::ValueTerm t = schema::value_term(prefix, v);
                exact = exact && !t.hashed;
                terms.emplace_back(t.term);
            }
            return Filter{Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()), exact};
        }
        case AttrOp::STRBW:
            if (e.operand.empty())
                return std::nullopt;
            return starts_with(prefix, slot, e.operand);
        case AttrOp::STREW:
            if (e.operand.empty())
                return std::nullopt;
            if (version < 2) // no reversed terms: an empty term prefix takes the range
                return starts_with("", slot + 1, schema::reversed(e.operand));
            return starts_with(schema::reversed_term_prefix(ix.number), slot + 1, schema::reversed(e.operand));
        default:
            return std::nullopt;
        }
    }

    // Whether at most a few hundred terms begin with term_prefix.
    static bool few_terms(Xapian::Database &d, const std::string &term_prefix)
    {
        constexpr int MAX_WALKED_TERMS = 256;
        int n = 0;
        for (auto it = d.allterms_begin(term_prefix); it != d.allterms_end(term_prefix); ++it)
            if (++n > MAX_WALKED_TERMS)
                return false;
        return true;
    }

    static std::optional<Filter> number_filter(const AttrExpr &e, Xapian::valueno slot)
    {
        using Q = Xapian::Query;
        auto le = [&](long long n) { return Q(Q::OP_VALUE_LE, slot, schema::encode_number(n)); };
        auto ge = [&](long long n) { return Q(Q::OP_VALUE_GE, slot, schema::encode_number(n)); };
        auto between = [&](long long a, long long b) {
            return a > b ? Q::MatchNothing
                         : Q(Q::OP_VALUE_RANGE, slot, schema::encode_number(a), schema::encode_number(b));
        };
        long long n = e.num;
        switch (e.op) {
        case AttrOp::NUMEQ:
            return Filter{between(n, n), true};
        case AttrOp::NUMNE:
            return Filter{Q(Q::OP_OR, n == LLONG_MIN ? Q::MatchNothing : le(n - 1),
                            n == LLONG_MAX ? Q::MatchNothing : ge(n + 1)),
                          true};
        case AttrOp::NUMGT:
            return Filter{n == LLONG_MAX ? Q::MatchNothing : ge(n + 1), true};
        case AttrOp::NUMGE:
            return Filter{ge(n), true};
        case AttrOp::NUMLT:
            return Filter{n == LLONG_MIN ? Q::MatchNothing : le(n - 1), true};
        case AttrOp::NUMLE:
            return Filter{le(n), true};
        case AttrOp::NUMBT:
            return Filter{between(n, e.num2), true};
        default:
            return std::nullopt;
        }
    }

    // A posting-list or value-range form of the expression, when the
    // attribute has an index or a slot that serves it.
    std::optional<Filter> fast_filter(const AttrExpr &e, Xapian::Database &d) const
    {
        if (e.names.size() != 1 || e.negated || e.icase)
            return std::nullopt;
        if (e.is_numeric()) {
            if (auto slot = number_slot(e.names[0]))
                return number_filter(e, *slot);
            return std::nullopt;
        }
        const schema::AttrIndex *ix = index_of(e.names[0]);
        if (ix && ix->type == schema::IndexType::STR)
            return string_filter(e, *ix, d);
        return std::nullopt;
    }

    std::optional<std::vector<int>> search(const Condition &cond);
    std::unique_ptr<Xapian::KeyMaker> apply_order(Xapian::Enquire &enq, const OrderExpr &order) const;
    std::vector<int> ascending_score(Xapian::Enquire &enq, const Xapian::MatchDecider *md, Xapian::doccount skip,
                                     Xapian::doccount max, Xapian::doccount all_docs);
    int iter_next();
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database()
{
    if (impl_ && !impl_->closed) {
        int ecode;
        close(&ecode);
    }
}


namespace {

struct CompactionCount {
    std::atomic<int> *count;
    explicit CompactionCount(std::atomic<int> *c) : count(c) { ++*count; }
    ~CompactionCount() { --*count; }
    CompactionCount(const CompactionCount &) = delete;
    CompactionCount &operator=(const CompactionCount &) = delete;
};

} // namespace

void Database::Impl::open_shards(int mode)
{
    const bool trunc = mode & DBTRUNC;
    if (!writable) {
        load_indexes(rdb);
        load_version();
        return;
    }
    std::vector<Xapian::WritableDatabase> dbs;
    for (std::size_t i = 0; i < shard_count(); i++) {
        const std::string &p = shard_paths[i];
        try {
            dbs.emplace_back(p, (trunc ? Xapian::DB_CREATE_OR_OVERWRITE : Xapian::DB_OPEN) | Xapian::DB_BACKEND_GLASS);
        } catch (const Xapian::DatabaseLockError &) {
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
            layout::write_marker(dbs.back(), i, shard_count());
        else if (dbs.back().get_metadata(layout::KEY_SHARDS).empty())
            layout::record_place(dbs.back(), i, shard_count());
    }
    load_indexes(dbs[0]);
    version = std::stoi(dbs[0].get_metadata(schema::KEY_SCHEMA));
    if (version < 2)
        upgrade(dbs[0]);
    const std::size_t s = shard_count();
    Xapian::docid last = 0;
    for (std::size_t i = 0; i < s; i++)
        if (Xapian::docid l = dbs[i].get_lastdocid())
            last = std::max<Xapian::docid>(last, static_cast<Xapian::docid>((l - 1) * s + i + 1));
    next_id = last + 1;
    rolled = std::make_unique<std::atomic<std::uint64_t>[]>(s);
    shard_bytes.assign(s, 0);
    for (std::size_t i = 0; i < s; i++)
        newest.push_back(std::make_shared<NewestDictionaries>(load_dictionaries(dbs[i], i, known.get())));
    if (schema::add_missing_field_terms(dbs, codec()))
        version = std::max(version, schema::FIELD_TERMS_VERSION);
    for (std::size_t i = 0; i < s; i++)
        writers.push_back(std::make_unique<ShardWriter>(shard_paths[i], std::move(dbs[i])));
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
    auto refuse = [&](int code, const std::string &why) -> std::unique_ptr<Database> {
        set_code(ecode, code);
        set_message(options.message, why);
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
            try {
                layout::create(path, shards);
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
        if (int code = layout::read(path, &impl->shard_paths, &why))
            return refuse(code, why);
        int first_version = 0;
        std::vector<Xapian::Database> probes;
        for (const std::string &p : impl->shard_paths) {
            int v = 0;
            Xapian::Database probe;
            if (int code = check_schema(p, &v, &why, &probe))
                return refuse(code, why);
            probes.push_back(probe);
            if (first_version && !same_layout(v, first_version))
                return refuse(ERRCORRUPT, p + ": schema version " + std::to_string(v) + ", not " +
                                              std::to_string(first_version) + " as the first shard");
            first_version = v;
        }
        if (int code = layout::check_recorded(probes, impl->shard_paths, &why))
            return refuse(code, why);
        tighten_modes(path);
        // A reader goes on with the shards it checked: one open each.
        if (!write)
            impl->use_readers(std::move(probes));
        impl->open_shards(mode);
    } catch (const Refused &r) {
        return refuse(r.code, r.message);
    } catch (const Xapian::Error &e) {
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
    bool ok = m.run([&] {
        if (m.writable) {
            if (m.pending_changes > 0)
                m.commit();
            m.settle();
            for (const auto &w : m.writers)
                w->db().close();
        }
        docs = m.rdb.get_doccount();
        m.rdb.close();
    });
    m.iter_pos = Xapian::TermIterator();
    m.wview = Xapian::Database();
    m.writers.clear();
    m.closed = true;
    if (ok) {
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        m.inform("closed database of %u documents in %.3f s", docs, secs);
    }
    set_code(ecode, ok ? ERRNOERR : m.ecode);
    return ok;
}

int Database::error() const { return impl_->ecode; }

std::string Database::error_message() const { return impl_->emessage; }

bool Database::fatal() const { return impl_->fatal; }

int Database::doc_num() const
{
    Impl &m = *impl_;
    unsigned n = 0;
    if (!m.run([&] { n = m.view().get_doccount(); }))
        return -1;
    return static_cast<int>(std::min<unsigned>(n, INT_MAX));
}

bool Database::put_doc(Document &doc, int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    const std::string *uri = doc.attr("@uri");
    if (!uri) {
        m.ecode = ERRINVAL;
        return false;
    }
    Xapian::docid id = 0;
    bool ok = m.run([&] {
        id = m.current_id(*uri);
        if (!id)
            id = m.next_id++;
        m.store(doc, id);
    });
    if (ok)
        doc.set_id(static_cast<int>(id));
    return ok;
}

bool Database::out_doc(int id, int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return false;
    }
    bool found = false;
    bool ok = m.run([&] {
        Xapian::docid did = static_cast<Xapian::docid>(id);
        std::optional<std::string> uri = m.current_uri(did);
        if (!uri)
            return;
        found = true;
        m.touched.uris[*uri] = 0;
        m.touched.ids.erase(did);
        m.touched.removed.insert(did);
        m.submit(m.shard_of(did), [local = m.local_of(did)](Xapian::WritableDatabase &w) { w.delete_document(local); });
        m.changed(m.shard_of(did), 64);
    });
    if (ok && !found) {
        m.ecode = ERRNOITEM;
        return false;
    }
    return ok;
}

bool Database::edit_doc(const Document &doc)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    const std::string *uri = doc.attr("@uri");
    if (doc.id() <= 0 || !uri) {
        m.ecode = ERRINVAL;
        return false;
    }
    bool clash = false;
    bool ok = m.run([&] {
        Xapian::docid id = static_cast<Xapian::docid>(doc.id());
        std::unique_ptr<Document> old;
        bool moved = false;
        {
            // Every Xapian object read here goes before the shard's thread
            // is given work again.
            Xapian::Database &d = m.view_of(id);
            old = schema::read_document(d.get_document(id), m.codec(), false);
            if (!old)
                m.unreadable(id);
            const std::string *old_uri = old->attr("@uri");
            moved = !old_uri || *old_uri != *uri;
            if (moved) {
                Xapian::docid other = m.current_id(*uri);
                if (other && other != id) {
                    clash = true;
                    return;
                }
            }
        }
        Document merged;
        for (const auto &[name, value] : doc.attrs())
            merged.add_attr(name, value);
        if (moved) {
            if (const std::string *old_uri = old->attr("@uri"))
                m.touched.uris[*old_uri] = 0;
            m.touched.uris[*uri] = id;
        }
        m.touched.ids[id] = *uri;
        m.submit(m.shard_of(id), [old = *old, merged, moved, local = m.local_of(id), idx = m.index_list,
                                  c = m.shard_codec(m.shard_of(id))](Xapian::WritableDatabase &w) {
            Xapian::Document xdoc = w.get_document(local);
            if (moved) {
                if (const std::string *old_uri = old.attr("@uri"))
                    xdoc.remove_term(schema::uri_term(*old_uri).term);
                xdoc.add_boolean_term(schema::uri_term(*merged.attr("@uri")).term);
            }
            if (moved || index_entries_change(old, merged, *idx)) {
                schema::remove_index_entries(xdoc, old, *idx);
                schema::add_index_entries(xdoc, merged, *idx);
            }
            // Field terms follow the attributes, and the folder the URI names.
            schema::remove_field_terms(xdoc, old);
            schema::add_field_terms(xdoc, merged);
            // The texts are read (here, on the shard's thread) only where
            // the layout keeps them in one record with the attributes.
            if (!schema::store_attributes(xdoc, merged, c.codec())) {
                std::unique_ptr<Document> whole = schema::read_document(xdoc, c.codec(), true);
                if (!whole)
                    throw Xapian::DatabaseCorruptError("stored record of document " + std::to_string(local) +
                                                       " cannot be read");
                Document record = merged;
                for (const std::string &t : whole->texts())
                    record.add_text(t);
                for (const std::string &t : whole->hidden_texts())
                    record.add_hidden_text(t);
                schema::store_record(xdoc, record, c.codec());
            }
            w.replace_document(local, xdoc);
        });
        m.changed(m.shard_of(id), 256);
    });
    if (ok && clash) {
        m.ecode = ERRINVAL;
        return false;
    }
    return ok;
}

std::unique_ptr<Document> Database::get_doc(int id, int options)
{
    Impl &m = *impl_;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return nullptr;
    }
    std::unique_ptr<Document> doc;
    bool ok = m.run([&] {
        Xapian::Document xdoc = m.view_of(static_cast<Xapian::docid>(id)).get_document(static_cast<Xapian::docid>(id));
        doc = schema::read_document(xdoc, m.codec(), !(options & GDNOTEXT));
        if (!doc)
            m.unreadable(static_cast<Xapian::docid>(id));
    });
    if (!ok)
        return nullptr;
    if (options & GDNOATTR) {
        auto bare = std::make_unique<Document>();
        for (const std::string &t : doc->texts())
            bare->add_text(t);
        for (const std::string &t : doc->hidden_texts())
            bare->add_hidden_text(t);
        doc = std::move(bare);
    }
    doc->set_id(id);
    return doc;
}

std::optional<std::string> Database::get_attr(int id, std::string_view name)
{
    Impl &m = *impl_;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return std::nullopt;
    }
    std::optional<std::string> value;
    bool ok = m.run([&] {
        const std::string data =
            schema::stored_attrs(m.view().get_document(static_cast<Xapian::docid>(id)), m.codec());
        std::optional<std::string_view> v;
        if (!schema::find_stored_attr(data, name, &v))
            m.unreadable(static_cast<Xapian::docid>(id));
        if (v)
            value.emplace(*v);
    });
    if (ok && !value)
        m.ecode = ERRNOERR;
    return value;
}

namespace {

// Where each value of a list lies in its text: offset and length.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// The attribute of each hit of one shard into text and spans. hits hold the
// local id in their high half and the hit's place in the answer in the low
// half, in ascending order: one forward walk through the slot that holds the
// attribute; a document without the slot predates it and is read from its
// record.
void read_shard_attrs(const Xapian::Database &shard, const std::vector<std::uint64_t> &hits,
                      std::string_view name, const schema::Codec &codec, std::string &text, Spans &spans)
{
    const bool uri = name == "@uri";
    const Xapian::valueno slot_no = uri ? schema::SLOT_URI : schema::SLOT_ATTRS;
    Xapian::ValueIterator slot = shard.valuestream_begin(slot_no);
    const Xapian::ValueIterator end = shard.valuestream_end(slot_no);
    auto keep = [&](std::size_t i, std::string_view value) {
        spans[i] = {text.size(), value.size()};
        text.append(value);
    };
    for (std::uint64_t hit : hits) {
        const auto did = static_cast<Xapian::docid>(hit >> 32);
        const auto i = static_cast<std::size_t>(hit & 0xffffffffu);
        if (slot != end && slot.get_docid() < did)
            slot.skip_to(did);
        std::string data;
        if (slot == end || slot.get_docid() != did) {
            try {
                data = schema::stored_attrs(shard.get_document(did), codec);
            } catch (const Xapian::DocNotFoundError &) {
                continue;
            }
        } else if (uri) {
            keep(i, *slot);
            continue;
        } else {
            data = schema::attrs_of_slot(*slot, codec);
        }
        std::optional<std::string_view> v;
        if (schema::find_stored_attr(data, name, &v) && v)
            keep(i, *v);
    }
}

// Orders hits as read_shard_attrs takes them. Where the hits are a good
// part of the ids up to the last of them (a common word's are), counting
// them by id costs less than sorting them.
void order_by_id(std::vector<std::uint64_t> &hits)
{
    std::uint64_t last = 0;
    for (std::uint64_t hit : hits)
        last = std::max(last, hit >> 32);
    if (last > 8 * hits.size()) {
        std::sort(hits.begin(), hits.end());
        return;
    }
    std::vector<std::size_t> start(last + 2, 0);
    for (std::uint64_t hit : hits)
        start[(hit >> 32) + 1]++;
    for (std::size_t id = 1; id < start.size(); id++)
        start[id] += start[id - 1];
    std::vector<std::uint64_t> ordered(hits.size());
    for (std::uint64_t hit : hits)
        ordered[start[hit >> 32]++] = hit;
    hits.swap(ordered);
}

} // namespace

std::optional<Database::AttrList> Database::get_attr_list(const std::vector<int> &ids, std::string_view name)
{
    Impl &m = *impl_;
    AttrList list;
    bool ok = m.run([&] {
        list.text_.clear();
        list.spans_.assign(ids.size(), {0, AttrList::ABSENT});
        // Each shard's own slot streams, not those of the shards together:
        // walking those costs a merge step across every shard for each hit.
        std::vector<Xapian::Database> shards = m.shards_of(m.view());
        const std::size_t count = shards.size();
        // Local id and place packed in one number: ordering them orders by
        // id at the cost of plain numbers.
        std::vector<std::vector<std::uint64_t>> by_shard(count);
        for (std::size_t i = 0; i < ids.size(); i++) {
            if (ids[i] <= 0)
                continue;
            auto g = static_cast<Xapian::docid>(ids[i]) - 1;
            by_shard[g % count].push_back(std::uint64_t{g / count + 1} << 32 | i);
        }
        for (std::size_t s = 0; s < count; s++) {
            order_by_id(by_shard[s]);
            read_shard_attrs(shards[s], by_shard[s], name, m.codec(), list.text_, list.spans_);
            // The shards hold alike mail: the first one's share tells the
            // room for all, so the text is not copied each time it grows.
            if (s == 0 && count > 1)
                list.text_.reserve(list.text_.size() * count + list.text_.size() / 4);
        }
    });
    if (!ok)
        return std::nullopt;
    return list;
}

std::optional<std::vector<std::optional<std::string>>> Database::get_attrs(const std::vector<int> &ids,
                                                                           std::string_view name)
{
    std::optional<AttrList> list = get_attr_list(ids, name);
    if (!list)
        return std::nullopt;
    std::vector<std::optional<std::string>> values(list->size());
    for (std::size_t i = 0; i < list->size(); i++)
        if (std::optional<std::string_view> v = (*list)[i])
            values[i].emplace(*v);
    return values;
}

std::optional<std::vector<std::optional<std::vector<std::optional<std::string>>>>>
Database::get_attr_rows(const std::vector<int> &ids, std::span<const std::string> names)
{
    // One attribute is what get_attr_list reads, shard by shard.
    if (names.size() == 1) {
        std::optional<AttrList> list = get_attr_list(ids, names[0]);
        if (!list)
            return std::nullopt;
        std::vector<std::optional<std::vector<std::optional<std::string>>>> rows(ids.size());
        for (std::size_t i = 0; i < ids.size(); i++)
            if (std::optional<std::string_view> v = (*list)[i])
                rows[i].emplace(1, std::string(*v));
        return rows;
    }
    Impl &m = *impl_;
    std::vector<std::size_t> by_id(ids.size());
    std::iota(by_id.begin(), by_id.end(), 0);
    std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::vector<std::optional<std::vector<std::optional<std::string>>>> rows;
    bool ok = m.run([&] {
        rows.assign(ids.size(), std::nullopt);
        Xapian::Database &d = m.view();
        // One forward walk through the slot that holds the attributes; a
        // document without it predates the slot and is read from its record.
        Xapian::ValueIterator slot = d.valuestream_begin(schema::SLOT_ATTRS);
        const Xapian::ValueIterator end = d.valuestream_end(schema::SLOT_ATTRS);
        for (std::size_t i : by_id) {
            if (ids[i] <= 0)
                continue;
            Xapian::docid did = static_cast<Xapian::docid>(ids[i]);
            if (slot != end && slot.get_docid() < did)
                slot.skip_to(did);
            std::string data;
            if (slot == end || slot.get_docid() != did) {
                try {
                    data = schema::stored_attrs(d.get_document(did), m.codec());
                } catch (const Xapian::DocNotFoundError &) {
                    continue;
                }
            } else {
                data = schema::attrs_of_slot(*slot, m.codec());
            }
            std::vector<std::optional<std::string>> row(names.size());
            std::vector<std::pair<std::string_view, std::string_view>> attrs;
            if (schema::decode_attrs(data, &attrs)) {
                for (const auto &[k, v] : attrs)
                    if (auto n = std::find(names.begin(), names.end(), k); n != names.end())
                        row[static_cast<std::size_t>(n - names.begin())].emplace(v);
            } else {
                // A damaged record still gives what comes before the damage.
                for (std::size_t n = 0; n < names.size(); n++) {
                    std::optional<std::string_view> v;
                    if (schema::find_stored_attr(data, names[n], &v) && v)
                        row[n].emplace(*v);
                }
            }
            // A document that lacks every name reads as one that lacks the
            // attribute, as for a single name.
            if (std::any_of(row.begin(), row.end(), [](const auto &v) { return v.has_value(); }))
                rows[i] = std::move(row);
        }
    });
    if (!ok)
        return std::nullopt;
    return rows;
}

int Database::uri_to_id(std::string_view uri)
{
    Impl &m = *impl_;
    Xapian::docid id = 0;
    if (!m.run([&] { id = m.current_id(uri); }))
        return -1;
    if (!id) {
        m.ecode = ERRNOITEM;
        return -1;
    }
    return static_cast<int>(id);
}

std::optional<std::vector<int>> Database::search(const Condition &cond) { return impl_->search(cond); }

// Sorts by the order expression: by id, by a slot where one serves, else by
// the stored attribute. Ties keep ascending ids either way.
std::unique_ptr<Xapian::KeyMaker> Database::Impl::apply_order(Xapian::Enquire &enq, const OrderExpr &order) const
{
    if (order.kind == OrderKind::NONE || order.kind == OrderKind::SCORE_ASC)
        return nullptr;
    bool numeric = order.kind == OrderKind::NUMA || order.kind == OrderKind::NUMD;
    bool descending = order.kind == OrderKind::STRD || order.kind == OrderKind::NUMD;
    if (order.name == "@id") {
        enq.set_weighting_scheme(Xapian::BoolWeight());
        enq.set_docid_order(descending ? Xapian::Enquire::DESCENDING : Xapian::Enquire::ASCENDING);
        return nullptr;
    }
    std::optional<Xapian::valueno> slot;
    if (numeric) {
        slot = number_slot(order.name);
    } else if (const schema::AttrIndex *ix = index_of(order.name); ix && ix->type == schema::IndexType::STR) {
        slot = schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix->number);
    }
    auto key = std::make_unique<OrderKey>(order.name, numeric, slot, codec());
    enq.set_sort_by_key(key.get(), descending);
    return key;
}

std::optional<std::vector<int>> Database::Impl::search(const Condition &cond)
{
    std::vector<AttrExpr> exprs;
    for (const std::string &text : cond.attrs()) {
        std::optional<AttrExpr> e = parse_attr_expr(text);
        if (!e) {
            ecode = ERRINVAL;
            return std::nullopt;
        }
        exprs.push_back(std::move(*e));
    }
    std::optional<OrderExpr> order = parse_order_expr(cond.order());
    if (!order) {
        ecode = ERRINVAL;
        return std::nullopt;
    }
    bool has_phrase = cond.phrase().find_first_not_of(" \t\r\n") != std::string::npos;
    if (cond.fields() && version < schema::FIELD_TERMS_VERSION) {
        ecode = ERRSCHEMA;
        emessage = "the database predates searches by field; rebuild it with skerry-index rebuild";
        return std::nullopt;
    }
    if (!has_phrase && exprs.empty() && !cond.fields())
        return std::vector<int>();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limits.max_seconds));
    std::vector<int> ids;
    bool bad_phrase = false;
    bool too_costly = false;
    bool ok = run([&] {
        Xapian::Database &d = view();
        Xapian::Query query = Xapian::Query::MatchAll;
        if (has_phrase) {
            ExpansionBudget budget;
            budget.words = limits.max_expansion;
            budget.walked_terms = limits.max_walked_terms;
            budget.deadline = deadline;
            std::optional<Xapian::Query> pq = parse_phrase(cond.phrase(), cond.options(), d, &budget);
            if (!pq) {
                (budget.exceeded ? too_costly : bad_phrase) = true;
                return;
            }
            query = *pq;
        }
        if (cond.fields()) {
            Xapian::Query fq = schema::field_query(*cond.fields(), d);
            query = has_phrase ? Xapian::Query(Xapian::Query::OP_AND, query, fq) : fq;
        }
        std::vector<const AttrExpr *> residual;
        for (const AttrExpr &e : exprs) {
            std::optional<Filter> f = fast_filter(e, d);
            if (f)
                query = Xapian::Query(Xapian::Query::OP_FILTER, query, f->query);
            if (!f || !f->exact)
                residual.push_back(&e);
        }
        Xapian::Enquire enq(d);
        enq.set_query(query);
        enq.set_docid_order(Xapian::Enquire::ASCENDING);
        std::unique_ptr<Xapian::KeyMaker> key = apply_order(enq, *order);
        // Always there, even with nothing left to check: Xapian's matcher
        // has no deadline of its own, and the decider is where the clock is read.
        ResidualDecider decider(residual, codec(), deadline);
        const Xapian::MatchDecider *md = &decider;
        Xapian::doccount skip = static_cast<Xapian::doccount>(std::max(cond.skip(), 0));
        Xapian::doccount max = cond.max() < 0 ? d.get_doccount() : static_cast<Xapian::doccount>(cond.max());
        try {
            if (order->kind == OrderKind::SCORE_ASC) {
                ids = ascending_score(enq, md, skip, max, d.get_doccount());
            } else {
                Xapian::MSet mset = enq.get_mset(skip, max, 0, nullptr, md);
                ids.reserve(mset.size());
                for (auto it = mset.begin(); it != mset.end(); ++it)
                    ids.push_back(static_cast<int>(*it));
            }
        } catch (const LimitReached &) {
            too_costly = true;
        }
        // Xapian's own matcher has no deadline that fails; a search that
        // took longer than allowed is refused rather than half answered.
        if (Clock::now() > deadline)
            too_costly = true;
    });
    if (!ok)
        return std::nullopt;
    if (bad_phrase || too_costly) {
        ecode = too_costly ? ERRLIMIT : ERRINVAL;
        emessage = too_costly ? "search stopped at its limit of " + std::to_string(limits.max_expansion) +
                                    " expanded words or " + std::to_string(limits.max_seconds) + " s"
                              : std::string();
        return std::nullopt;
    }
    return ids;
}

// Xapian ranks best first only: take every hit and turn the order round.
std::vector<int> Database::Impl::ascending_score(Xapian::Enquire &enq, const Xapian::MatchDecider *md,
                                                 Xapian::doccount skip, Xapian::doccount max,
                                                 Xapian::doccount all_docs)
{
    Xapian::MSet all = enq.get_mset(0, all_docs, 0, nullptr, md);
    std::vector<std::pair<double, Xapian::docid>> hits;
    for (auto it = all.begin(); it != all.end(); ++it)
        hits.emplace_back(it.get_weight(), *it);
    std::sort(hits.begin(), hits.end());
    std::vector<int> ids;
    for (std::size_t i = skip; i < hits.size() && ids.size() < max; i++)
        ids.push_back(static_cast<int>(hits[i].second));
    return ids;
}
bool Database::iter_init(const char *prev_uri)
{
    Impl &m = *impl_;
    if (m.closed) {
        m.ecode = ERRINVAL;
        return false;
    }
    m.iter_last.reset();
    if (prev_uri)
        m.iter_last = prev_uri;
    m.iter_stale = true;
    return true;
}

int Database::iter_next()
{
    Impl &m = *impl_;
    int id = -1;
    if (!m.run([&] { id = m.iter_next(); }))
        return -1;
    return id;
}

// Unique terms are in URI order, except that long URIs sharing their cut
// prefix form one group whose members are ordered by reading their URIs.
int Database::Impl::iter_next()
{
    Xapian::Database &d = view();
    if (&d != iter_db)
        iter_stale = true;
    iter_db = &d;
    const std::string prefix = schema::PREFIX_URI;
    if (iter_stale) {
        iter_group.clear();
        iter_pos = d.allterms_begin(prefix);
        if (iter_last) {
            schema::ValueTerm t = schema::uri_term(*iter_last);
            iter_pos.skip_to(t.hashed ? std::string(schema::hashed_group(t.term)) : t.term);
        }
        iter_stale = false;
    }
    for (;;) {
        while (!iter_group.empty()) {
            auto [uri, id] = std::move(iter_group.back());
            iter_group.pop_back();
            if (iter_last && uri <= *iter_last)
                continue;
            iter_last = std::move(uri);
            return static_cast<int>(id);
        }
        if (iter_pos == d.allterms_end(prefix))
            return 0;
        const std::string term = *iter_pos;
        if (!schema::is_hashed_term(term, prefix.size())) {
            std::string uri = term.substr(prefix.size());
            ++iter_pos;
            if (iter_last && uri <= *iter_last)
                continue;
            auto post = d.postlist_begin(term);
            if (post == d.postlist_end(term))
                continue;
            iter_last = uri;
            return static_cast<int>(*post);
        }
        const std::string group(schema::hashed_group(term));
        for (; iter_pos != d.allterms_end(prefix) && (*iter_pos).rfind(group, 0) == 0; ++iter_pos) {
            const std::string member = *iter_pos;
            for (auto post = d.postlist_begin(member); post != d.postlist_end(member); ++post) {
                const std::string data = schema::stored_attrs(d.get_document(*post), codec());
                Attrs attrs;
                if (!schema::decode_attrs(data, &attrs))
                    continue;
                auto uri = find_attr(attrs, "@uri");
                if (uri && (!iter_last || *uri > *iter_last))
                    iter_group.emplace_back(std::string(*uri), *post);
            }
        }
        std::sort(iter_group.begin(), iter_group.end(), std::greater<>());
    }
}

bool Database::flush(int max)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    return m.run([&] { m.commit(); });
}

long long Database::used_cache_size() const { return impl_->pending_bytes; }

void Database::set_cache_size(long long size, int anum, int tnum, int rnum)
{
    if (size > 0)
        impl_->cache_limit = size;
}

void Database::set_search_limits(const SearchLimits &limits) { impl_->limits = limits; }

bool Database::optimize(int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (!m.run([&] { m.commit(); }))
        return false;
    if (options & OPTNODBOPT)
        return true;
    // The buffers of the burst are free now, but the threads' malloc arenas
    // keep them: given back first, the compaction's own memory comes on top
    // of what is in use rather than of the burst's peak.
    malloc_trim(0);
    return m.run([&] {
        for (std::size_t i = 0; i < m.writers.size(); i++) {
            const ShardUpkeep upkeep{m.writers[i].get(), i, m.writers.size(), m.known, m.newest[i]};
            // Counted until the work is gone, whether it ran or a failure
            // before it dropped it.
            auto counted = std::make_shared<CompactionCount>(&m.compactions);
            m.submit(i, [upkeep, counted](Xapian::WritableDatabase &w) { compact_if_grown(upkeep, w); });
        }
    });
}

bool Database::compacting() const { return impl_->compactions > 0; }

void Database::set_informer(Informer fn, void *opaque)
{
    impl_->informer = fn;
    impl_->informer_opaque = opaque;
}

bool Database::add_attr_index(std::string_view name, int type)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (name.empty() || name.find('\n') != std::string_view::npos || type < IDXATTRSEQ ||
        type > IDXATTRNUM || m.index_of(name)) {
        m.ecode = ERRINVAL;
        return false;
    }
    return m.run([&] {
        m.settle();
        auto all = std::make_shared<std::vector<schema::AttrIndex>>(m.indexes());
        const schema::AttrIndex added{std::string(name), static_cast<schema::IndexType>(type), all->size()};
        all->push_back(added);
        const std::string metadata = schema::format_indexes(*all);
        for (std::size_t i = 0; i < m.writers.size(); i++)
            m.submit(i, [added, metadata, c = m.shard_codec(i)](Xapian::WritableDatabase &w) {
                const std::vector<schema::AttrIndex> one = {added};
                for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it) {
                    Xapian::Document xdoc = w.get_document(*it);
                    std::unique_ptr<Document> doc = schema::read_document(xdoc, c.codec(), false);
                    if (!doc || !doc->attr(added.name))
                        continue;
                    schema::add_index_entries(xdoc, *doc, one);
                    w.replace_document(*it, xdoc);
                }
                w.set_metadata(schema::KEY_ATTR_INDEXES, metadata);
            });
        m.index_list = std::move(all);
        m.pending_changes++;
        m.commit();
    });
}

std::vector<std::string> Database::attr_index_exprs()
{
    Impl &m = *impl_;
    std::vector<std::string> out;
    m.run([&] {
        if (!m.writable)
            m.load_indexes(m.rdb);
        for (const auto &ix : m.indexes())
            out.push_back(ix.name + "=" + schema::index_type_name(ix.type));
    });
    std::sort(out.begin(), out.end());
    return out;
}

int Database::schema_version() const
{
    Impl &m = *impl_;
    int v = 0;
    m.run([&] { v = std::stoi(m.rdb.get_metadata(schema::KEY_SCHEMA)); });
    return v;
}

std::vector<Database::ShardInfo> Database::shards()
{
    Impl &m = *impl_;
    std::vector<ShardInfo> out;
    m.run([&] {
        out.clear();
        for (const std::string &p : m.shard_paths) {
            Xapian::Database d(p, Xapian::DB_BACKEND_GLASS);
            const DictionarySizes dicts = dictionary_sizes(d);
            out.push_back({p, static_cast<int>(std::min<unsigned>(d.get_doccount(), INT_MAX)), dir_bytes(p),
                           dicts.attrs, dicts.texts});
        }
    });
    return out;
}

namespace {

// The problems of one stored document, given to note.
template <class Note>
void check_document(const Database::Impl &m, const Xapian::Database &d, const Xapian::Document &xdoc,
                    Xapian::docid id, Note &note)
{
    std::unique_ptr<Document> doc = schema::read_document(xdoc, m.codec(), true);
    if (!doc) {
        note(id, "stored record cannot be read");
        return;
    }
    const std::string *uri = doc->attr("@uri");
    if (!uri) {
        note(id, "no @uri");
        return;
    }
    Xapian::docid owner = find_uri(d, m.codec(), *uri);
    if (owner != id)
        note(id, "its URI " + *uri + " leads to document " + std::to_string(owner));
    for (const auto &ix : m.indexes()) {
        const std::string *v = doc->attr(ix.name);
        if (!v || ix.type != schema::IndexType::STR)
            continue;
        auto has_term = [&](const std::string &term) {
            auto t = xdoc.termlist_begin();
            t.skip_to(term);
            return t != xdoc.termlist_end() && *t == term;
        };
        const std::string forward = schema::value_term(schema::index_term_prefix(ix.number), *v).term;
        const std::string backward =
            schema::value_term(schema::reversed_term_prefix(ix.number), schema::reversed(*v)).term;
        if (!has_term(forward) || (m.version >= 2 && !has_term(backward)))
            note(id, "attribute " + ix.name + " missing from its index");
    }
}

} // namespace

bool Database::check(std::vector<std::string> *report)
{
    Impl &m = *impl_;
    auto note = [&](Xapian::docid id, const std::string &what) {
        report->push_back("document " + std::to_string(id) + ": " + what);
    };
    const std::size_t start = report->size();
    return m.run([&] {
        report->resize(start); // a retry after a reopen starts over
        Xapian::Database &d = m.view();
        const std::size_t s = m.shard_count();
        Xapian::doccount seen = 0;
        // Shard by shard, so that a damaged one is named and the others are
        // still checked.
        for (std::size_t i = 0; i < s; i++) {
            const std::string &p = m.shard_paths[i];
            try {
                Xapian::Database shard(p, Xapian::DB_BACKEND_GLASS);
                // It may be a later revision than the one the handle read.
                std::vector<std::string> damage;
                load_dictionaries(shard, i, m.known.get(), &damage);
                for (const std::string &line : damage)
                    report->push_back("shard " + p + ": " + line);
                for (auto it = shard.postlist_begin(""); it != shard.postlist_end(""); ++it) {
                    seen++;
                    const Xapian::docid id = static_cast<Xapian::docid>((*it - 1) * s + i + 1);
                    check_document(m, d, shard.get_document(*it), id, note);
                }
            } catch (const Xapian::Error &e) {
                report->push_back("shard " + p + ": " + describe(e));
            }
        }
        const std::string prefix = schema::PREFIX_URI;
        for (auto it = d.allterms_begin(prefix); it != d.allterms_end(prefix); ++it)
            if (it.get_termfreq() > 1 && !schema::is_hashed_term(*it, prefix.size()))
                report->push_back("URI " + (*it).substr(prefix.size()) + " held by " +
                                  std::to_string(it.get_termfreq()) + " documents");
        if (seen != d.get_doccount())
            report->push_back("document count " + std::to_string(d.get_doccount()) + " but " +
                              std::to_string(seen) + " documents found");
    });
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
        int code = check_schema(shard.path, &shard.version, &why, &probe);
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
