// What the files of the database share, private to the layer: the shard of
// an open casket, the handle's state, and the helpers that more than one of
// casket.cc (the casket on disk: open, rebuild, compaction), writing.cc
// (stores, rolling commits) and reading.cc / search.cc (fetches, iterators,
// searches, the check) call.
#ifndef EST_DATABASE_IMPL_H
#define EST_DATABASE_IMPL_H

#include <functional>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <xapian.h>

#include "est/database.h"
#include "est/dictionary.h"
#include "est/layout.h"
#include "est/schema.h"
#include "est/shard.h"
#include "est/uri_entries.h"

namespace est {

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
using Clock = std::chrono::steady_clock;
using IndexList = std::shared_ptr<const std::vector<schema::AttrIndex>>;

inline constexpr int MAX_SHARDS = layout::MAX_SHARDS;
static_assert(MAX_SHARDS <= DICTIONARY_SHARDS);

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

// What a shard's writer reads and writes records with, carried into its
// work: the shard's newest dictionaries are read when the work runs, since a
// training queued before it may have replaced them.
struct ShardCodec {
    int version;
    std::shared_ptr<Dictionaries> known;
    std::shared_ptr<NewestDictionaries> newest;

    schema::Codec codec() const { return {version, known.get(), newest.get()}; }
};

// One shard of an open casket: where it lives, what reads it as of the last
// commit point, and, for a writer, the thread that writes it and what that
// writing has left uncommitted. Every path that touches a shard's database
// asks its Shard, so only the Shard knows whether it is local.
struct Shard {
    layout::Location location;
    std::size_t number = 0;
    // The shard as of the last commit point, at the revision of the handle's
    // combined reader (they share their files' handles): its metadata, which
    // the combined database gives only for the first shard, holds the
    // shard's dictionaries.
    Xapian::Database reader;
    // A writer's only.
    std::unique_ptr<ShardWriter> writer;
    std::shared_ptr<NewestDictionaries> newest;
    // Bytes of changes not yet given to a commit.
    long long pending_bytes = 0;
    // The schema version of the shard as its reader sees it.
    int version = 0;
    // The writer's generation when the writer's combined view was made,
    // and when the reader was opened.
    unsigned view_generation = 0;
    unsigned reader_generation = 0;
    // The number of the last rolling commit the shard has done; set by the
    // shard's thread.
    std::atomic<std::uint64_t> rolled{0};

    Shard(layout::Location where, std::size_t n) : location(std::move(where)), number(n) {}

    // What a message says the shard is: its directory, or the server.
    const std::string &name() const { return location.name; }
    Xapian::Database open_reader() const;
    Xapian::WritableDatabase open_writer(int xapian_flags) const;
    // Bytes on disk; 0 for a shard whose files lie on another machine.
    long long bytes() const;
    // Whether it finds its documents by URI through entries, not terms.
    bool uri_entries() const { return version >= schema::URI_ENTRIES_VERSION; }
};

// The URI keys of a casket's shards in order, as one list: the entries of
// each shard, or its terms where it predates them. parts are the shards of
// one view, in shard order.
class UriKeys {
  public:
    UriKeys(const Database::Impl &m, std::vector<Xapian::Database> parts, const std::string &from);
    // The least key not yet taken, null after the last.
    const std::string *peek() const;
    // Every holder of key (casket ids, ascending) in the shards that are at
    // key, which then move past it.
    std::vector<Xapian::docid> take(const std::string &key);

  private:
    struct Cursor {
        Xapian::TermIterator at;
        std::string key; // *at, empty at the end
    };
    void advance(Cursor &c);
    const Database::Impl &m_;
    std::vector<Xapian::Database> parts_;
    std::vector<Cursor> cursors_;
};

std::optional<std::string_view> find_attr(const Attrs &attrs, std::string_view name);
int set_code(int *ecode, int code);
void set_message(std::string *out, const std::string &text);
void remove_tree(const std::string &path);
// Takes the group and other bits off the casket and everything in it.
void tighten_modes(const std::string &path);
long long dir_bytes(const std::string &path);

struct Database::Impl {
    std::string path;
    std::vector<std::unique_ptr<Shard>> shards;
    bool writable = false;
    // A reader's shards together. A writer's too, as of its last commit
    // point: it serves URI lookups while the writers run, and searches while
    // a compaction runs.
    Xapian::Database rdb;
    // A writer's shard databases together; read only once every writer is
    // idle, when it shows the changes not yet committed as well.
    Xapian::Database wview;
    bool wview_made = false;
    // Open scopes of reads that may answer from the last commit (see
    // Database::begin_committed_reads), and what the first read of the outermost
    // one chose: rdb while the writers were busy, so that every read of
    // the scope sees the same state. A write in the scope ends the choice.
    int committed_scopes = 0;
    std::optional<bool> scope_on_rdb;
    // Every dictionary the records may name.
    std::shared_ptr<Dictionaries> known = std::make_shared<Dictionaries>();
    IndexList index_list = std::make_shared<std::vector<schema::AttrIndex>>();
    const std::vector<schema::AttrIndex> &indexes() const { return *index_list; }
    int version = schema::VERSION;
    int ecode = ERRNOERR;
    std::string emessage;
    bool fatal = false;
    bool closed = false;
    // What the last failed search refused.
    SearchRefusal refusal;
    // A remote shard's connection broke: a reader connects again before
    // its next call, so that it answers once the server is back. (A
    // writer's failure is fatal: its uncommitted work went with the
    // connection.)
    bool readers_lost = false;
    // The last failure was a remote shard's server that could not be
    // reached or went away.
    bool server_lost = false;
    // The URIs of the last search's hits where shards are remote: the
    // servers send them back with the hits (as the key the hits collapse
    // on, a URI being unique), so that listing them costs no round trip per
    // hit. Any change drops them.
    std::unordered_map<Xapian::docid, std::string> hit_uris;
    Informer informer = nullptr;
    void *informer_opaque = nullptr;
    // Bytes of changes not yet given to a commit, in all.
    long long pending_bytes = 0;
    // Changes since the last commit point.
    int pending_changes = 0;
    // Changes buffered before the layer commits by itself, unless the
    // caller says otherwise with set_cache_size.
    long long cache_limit = 64LL << 20;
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
    // after) and a live position in the URI keys.
    std::optional<std::string> iter_last;
    std::optional<UriKeys> iter_keys;
    const Xapian::Database *iter_db = nullptr;
    bool iter_stale = true;
    // The members of the long-URI group read last, by descending URI, so
    // that a group is read once however many URIs it holds.
    std::vector<std::pair<std::string, Xapian::docid>> iter_group;
    // Where shards are remote, the iterator walks one list of every URI
    // that the servers send whole, and fetches the attributes of the
    // documents it is about to give out in batches, instead of a round trip
    // per URI and per fetch. Any change drops it.
    struct UriWalk {
        std::vector<std::pair<std::string, Xapian::docid>> uris; // by URI
        std::size_t next = 0;
        bool placed = false; // next is the first URI after iter_last
        std::unordered_map<Xapian::docid, std::string> attrs; // their attribute slots
    };
    std::optional<UriWalk> uri_walk;

    std::size_t shard_count() const { return shards.size(); }
    bool any_remote() const
    {
        return std::any_of(shards.begin(), shards.end(), [](const auto &s) { return s->location.remote(); });
    }
    schema::Codec codec() const { return {version, known.get(), nullptr}; }
    ShardCodec shard_codec(std::size_t shard) const { return {version, known, shards[shard]->newest}; }
    std::size_t shard_of(Xapian::docid id) const { return (id - 1) % shard_count(); }
    Xapian::docid local_of(Xapian::docid id) const
    {
        return static_cast<Xapian::docid>((id - 1) / shard_count() + 1);
    }
    // The casket's id of local id `local` of shard s.
    Xapian::docid global_of(std::size_t s, Xapian::docid local) const
    {
        return static_cast<Xapian::docid>((local - 1) * shard_count() + s + 1);
    }

    void fail(int code, std::string message = {})
    {
        ecode = code;
        emessage = std::move(message);
        server_lost = false;
        if (code == ERRCORRUPT || code == ERRIO || code == ERRNOSPC || code == ERRRDONLY)
            fatal = true;
    }

    [[noreturn]] void unreadable(Xapian::docid id) const
    {
        throw Unreadable{shards[shard_of(id)]->name() + ": stored record of document " + std::to_string(id) +
                         " cannot be read"};
    }

    void fail_shard(const Failure &f)
    {
        fail(f.code, f.message);
        fatal = true;
    }

    // Every Xapian call of the layer runs in here, so no exception leaves it.
    // A reader that finds the database changed under it reopens and tries
    // again, a few times: while a burst's shards commit without waiting for
    // the disk, one shard may commit twice in a few milliseconds, and the
    // revision a reopen has just found may be discarded under it too.
    static constexpr int kReadAttempts = 4;
    template <class F> bool run(F &&body)
    {
        if (closed) {
            ecode = ERRINVAL;
            return false;
        }
        for (int attempt = 0;; attempt++) {
            try {
                if (readers_lost && !writable) {
                    open_readers();
                    readers_lost = false;
                }
                if (attempt > 0) {
                    reopen_readers();
                    if (!writable)
                        load_version();
                }
                body();
                return true;
            } catch (const Xapian::DatabaseModifiedError &e) {
                if (attempt + 1 >= kReadAttempts) {
                    fail(code_of(e), path + ": " + describe(e));
                    return false;
                }
                iter_stale = true;
                uri_walk.reset();
            } catch (const ShardFailed &s) {
                fail_shard(s.failure);
                return false;
            } catch (const Unreadable &u) {
                ecode = ERRCORRUPT;
                emessage = u.message;
                return false;
            } catch (const Xapian::Error &e) {
                fail_xapian(e);
                return false;
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &e) {
                fail(ERRMISC, path + ": " + e.what());
                return false;
            }
        }
    }
    // A failure Xapian reported, named after the remote shard it concerns
    // when its server went away.
    void fail_xapian(const Xapian::Error &e);
    const Shard *unreachable_shard() const;

    bool need_writer();
    void inform(const char *fmt, ...) __attribute__((format(printf, 2, 3)));

    // The writers (writing.cc).
    void submit(std::size_t shard, ShardWriter::Work work);
    void settle();
    bool any_busy() const;
    bool dirty() const { return pending_changes > 0; }
    // Shards written without syncs are flushed to disk and synced from
    // then on, unless the caller is to do it.
    void commit(bool sync_unsynced = true);
    void changed(std::size_t shard, long long bytes);
    void roll();
    bool in_every_shard(std::uint64_t c) const;
    void forget_committed();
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
    Xapian::docid current_id(std::string_view uri);
    std::optional<std::string> current_uri(Xapian::docid id);
    void store(const Document &doc, Xapian::docid id);
    // Stores attrs as the attributes of document id, all of them when
    // whole, else in place of those of the same names; false with ERRINVAL
    // when they leave it without "@uri" or name another document's.
    bool edit(Xapian::docid id, const Document &attrs, bool whole);

    // The readers (reading.cc).
    Xapian::Database &view();
    Xapian::Database &view_of(Xapian::docid id);
    std::vector<Xapian::Database> shards_of(const Xapian::Database &v) const;
    void open_readers();
    void use_readers(std::vector<Xapian::Database> readers);
    void reopen_readers();
    void load_reader_metadata();
    void load_indexes(const Xapian::Database &d);
    void load_version();
    // The id of the document stored under uri in v (rdb or wview), the least
    // where more than one is, 0 when none.
    Xapian::docid find_uri(const Xapian::Database &v, std::string_view uri) const;
    // The URI stored in document id of d; nullopt when there is none.
    std::optional<std::string> stored_uri(const Xapian::Database &d, Xapian::docid id) const;
    int iter_next();
    void walk_uris(Xapian::Database &d);
    // The document's attribute slot as prefetched by the walk, into *xdoc.
    bool take_prefetched(Xapian::docid id, Xapian::Document *xdoc);
    int walk_next(Xapian::Database &d);
    void prefetch_attrs(Xapian::Database &d);
    bool uris_of_hits(const std::vector<int> &ids, std::string *text,
                      std::vector<std::pair<std::size_t, std::size_t>> *spans) const;

    // The local shards are written without syncs until the next commit
    // point (see Database::fill_without_syncs).
    bool unsynced = false;

    // The casket (casket.cc).
    void open_shards(int mode);
    // Reopens every local shard's writer with its commits synced or not,
    // on the shard's own thread; synced again, every file of the shard is
    // flushed to disk first.
    void set_syncs(bool synced);
    // With every writer idle.
    bool wants_dictionaries() const;
    void upgrade(Xapian::WritableDatabase &w);

    // Searches (search.cc).
    const schema::AttrIndex *index_of(std::string_view name) const;
    std::optional<Xapian::valueno> number_slot(std::string_view name) const;
    std::optional<std::vector<int>> search(const Condition &cond);
};

} // namespace est

#endif
