// The index database: documents stored and searched in one directory.
#ifndef EST_DATABASE_H
#define EST_DATABASE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "est/condition.h"
#include "est/document.h"
#include "est/error.h"

namespace est {

// Open modes.
inline constexpr int DBREADER = 1;
inline constexpr int DBWRITER = 2;
inline constexpr int DBCREAT = 4;    // create when missing (writer only)
inline constexpr int DBTRUNC = 8;    // start empty even when one exists (writer only)
inline constexpr int DBNOLCK = 16;   // accepted; Xapian always locks a writer
inline constexpr int DBLCKNB = 32;   // accepted; a locked writer fails at once anyway
inline constexpr int DBPERFNG = 1024; // accepted; one tokenizer serves every script
inline constexpr int DBCHRCAT = 2048; // accepted, as DBPERFNG
inline constexpr int DBSMALL = 1 << 20; // size tuning hints, accepted
inline constexpr int DBLARGE = 1 << 21;
inline constexpr int DBHUGE = 1 << 22;
inline constexpr int DBHUGE2 = 1 << 23;
inline constexpr int DBHUGE3 = 1 << 24;
inline constexpr int DBSCVOID = 1 << 25;
inline constexpr int DBSCINT = 1 << 26;
inline constexpr int DBSCASIS = 1 << 27;

// put_doc options.
inline constexpr int PDCLEAN = 1;  // accepted; Xapian reclaims space itself
inline constexpr int PDWEIGHT = 2; // accepted; no static weighting
// out_doc options.
inline constexpr int ODCLEAN = 1;  // accepted
// get_doc options.
inline constexpr int GDNOATTR = 1;
inline constexpr int GDNOTEXT = 2; // leaves out texts and hidden texts
inline constexpr int GDNOKWD = 4;  // no keywords are stored; accepted
// Attribute index types.
inline constexpr int IDXATTRSEQ = 0;
inline constexpr int IDXATTRSTR = 1;
inline constexpr int IDXATTRNUM = 2;
// optimize options.
inline constexpr int OPTNOPURGE = 1;
inline constexpr int OPTNODBOPT = 2; // only commit; no compaction

// Receives one line per commit and per close. The text is valid during the call.
using Informer = void (*)(const char *message, void *opaque);

// How many Xapian databases (shards) a new database is made of: the online
// processors, at most 8.
int default_shards();

struct OpenOptions {
    // The shards of a database created by this open (0: default_shards());
    // an existing database keeps the number it was made with.
    int shards = 0;
    // When not null, receives on failure what went wrong, naming the file.
    std::string *message = nullptr;
    // The servers ("HOST:PORT") of the shards of a database created by this
    // open, in shard order: each an empty database served writable through
    // Xapian's remote protocol (xapian-tcpsrv --writable). Empty: the shards
    // are directories in the database's own. The protocol has no
    // authentication: a server must listen on loopback or a trusted network.
    std::vector<std::string> remote;
    // When not null, receives on failure whether it was a remote shard's
    // server that could not be reached: then nothing in the casket is damaged.
    bool *server_lost = nullptr;
};

// Per-search bounds, so that one search cannot hold its caller for long.
struct SearchLimits {
    // Words one phrase may stand for through all its wildcards and regular
    // expressions together, and terms walked to find them.
    long long max_expansion = 4096;
    long long max_walked_terms = 4'000'000;
    // Time from the start of the search to its answer.
    double max_seconds = 10.0;
};

// Whether text names a remote shard's server as OpenOptions::remote takes
// it: "HOST:PORT", a bracketed IPv6 address as "[ADDR]:PORT".
bool is_remote_server(std::string_view text);

// The part of a condition a search refused, as given, so that a caller can
// tell its user what to mend.
struct SearchRefusal {
    enum class Part { NONE, ATTR, ORDER, PHRASE };
    Part part = Part::NONE;
    std::string expression;
};

// Whether path holds a casket, whole or damaged. Nothing there, an empty
// directory and what a creation cut short left are no casket: a writer that
// may create makes one there afresh, and a reader is refused with ERRNODB.
bool casket_exists(const std::string &path);

class Database {
  public:
    // Opens the database directory at path. On failure returns null and sets
    // *ecode (when ecode is not null). A directory that is not our database,
    // or one of a newer schema, is refused without being written to. The
    // directory and its files are kept owner-only whatever the umask.
    static std::unique_ptr<Database> open(const std::string &path, int mode, int *ecode);
    static std::unique_ptr<Database> open(const std::string &path, int mode, int *ecode,
                                          const OpenOptions &options);

    // Closes the database if close() was not called; a failure is dropped.
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Commits pending changes and releases the database. Any later call on the
    // handle fails with ERRINVAL. Returns false with *ecode set on failure.
    bool close(int *ecode);

    // The code of the last failure on this handle.
    int error() const;
    // What the last failure was, with the file it concerns where one is known
    // ("" when none is kept); more than err_msg(error()) says.
    std::string error_message() const;
    // True when the database failed in a way that further writes cannot mend.
    bool fatal() const;
    // True when the last failure was a remote shard's server that could not
    // be reached or went away: nothing in the casket is damaged.
    bool server_lost() const;

    int doc_num() const;

    // Stores doc, which must have "@uri". A document with the same URI is
    // replaced in place and keeps its id. Sets doc's id. A writer builds and
    // stores the document later, on the thread of its shard: a failure of
    // that fails the next put, out, flush or close, and the document counts
    // as stored only once a flush or close has succeeded.
    bool put_doc(Document &doc, int options);
    bool out_doc(int id, int options);
    // Replaces the attributes of the stored document with doc's id; texts stay.
    // Fails when the id is unknown or the new "@uri" belongs to another document.
    bool edit_doc(const Document &doc);
    // Sets the attributes of changes in the stored document id, the others
    // staying; fails as edit_doc does. The stored record is read and
    // written later on the thread of its shard, as a put is: a record that
    // cannot be read keeps its attributes there, and only a "@uri" among
    // the changes takes effect.
    bool edit_attrs(int id, const Document &changes);
    // Null on failure (ERRNOITEM when no such document).
    std::unique_ptr<Document> get_doc(int id, int options);
    // One attribute of a stored document, without building the document.
    // nullopt when the document or the attribute is absent (ecode ERRNOITEM
    // for a missing document, ERRNOERR for a missing attribute) or on failure.
    std::optional<std::string> get_attr(int id, std::string_view name);
    // The attribute of each of ids, in the order of ids; nullopt for a
    // document that is absent, lacks it or whose record cannot be read. Reads
    // the documents in id order, far faster than one get_attr per id when
    // there are many. nullopt on failure.
    std::optional<std::vector<std::optional<std::string>>> get_attrs(const std::vector<int> &ids,
                                                                     std::string_view name);
    // The same values in one block, for lists of thousands: no string of
    // its own per value.
    class AttrList {
      public:
        std::size_t size() const { return spans_.size(); }
        // The value for ids[i]; nullopt where get_attrs has nullopt.
        std::optional<std::string_view> operator[](std::size_t i) const
        {
            const auto [at, length] = spans_[i];
            if (length == ABSENT)
                return std::nullopt;
            return std::string_view(text_).substr(at, length);
        }

      private:
        friend class Database;
        static constexpr std::size_t ABSENT = static_cast<std::size_t>(-1);
        std::string text_; // the values one after another, in id order
        std::vector<std::pair<std::size_t, std::size_t>> spans_; // offset and length per id
    };
    std::optional<AttrList> get_attr_list(const std::vector<int> &ids, std::string_view name);
    // Several attributes of each of ids in one pass, in blocks as AttrList
    // holds them. A row is absent for a document that is absent, lacks all
    // of names or whose record cannot be read.
    class AttrTable {
      public:
        std::size_t size() const { return found_.size(); }
        bool has_row(std::size_t i) const { return found_[i] != 0; }
        // The value of names[n] for ids[i]; nullopt where the row lacks it.
        std::optional<std::string_view> value(std::size_t i, std::size_t n) const
        {
            const auto [at, length] = cells_[i * width_ + n];
            if (length == ABSENT)
                return std::nullopt;
            return std::string_view(texts_[blocks_[i]]).substr(at, length);
        }
        using Cells = std::vector<std::pair<std::size_t, std::size_t>>;

      private:
        friend class Database;
        static constexpr std::size_t ABSENT = static_cast<std::size_t>(-1);
        std::size_t width_ = 0;          // the number of names
        std::vector<std::string> texts_; // one block of values per shard
        std::vector<std::uint32_t> blocks_; // per id: the block its values lie in
        Cells cells_;                    // offset and length per id and name
        std::vector<char> found_;        // per id: whether it has a row
    };
    std::optional<AttrTable> get_attr_table(const std::vector<int> &ids, std::span<const std::string> names);
    // -1 when the URI is not stored.
    int uri_to_id(std::string_view uri);

    // Between these two, the reads of a writer (searches, attributes,
    // documents) answer from the last commit when its shards are busy
    // storing, instead of waiting until they are idle: a client's query
    // during a burst of writes sees what was committed a moment ago and
    // leaves the writers running. Every read in between sees the same
    // state; a write in between ends that. They nest; an end without a
    // begin does nothing.
    void begin_committed_reads();
    void end_committed_reads();

    // The ids matching cond, in result order; nullopt on failure (ERRINVAL for
    // an expression that does not parse).
    std::optional<std::vector<int>> search(const Condition &cond);
    // What the last failed search refused, when it refused a part of its
    // condition (ERRINVAL); Part::NONE after a failure of another kind.
    const SearchRefusal &search_refusal() const;

    // Positions the URI-ordered iterator after prev_uri (at the start when
    // null). iter_next gives the next id, 0 at the end, -1 on failure.
    bool iter_init(const char *prev_uri);
    int iter_next();

    // Commits all pending changes; max is accepted for compatibility.
    bool flush(int max);
    // Estimated bytes of changes not yet committed.
    long long used_cache_size() const;
    // size: bytes of changes buffered before the layer commits by itself
    // (0 or less leaves it unchanged); the record counts are accepted.
    void set_cache_size(long long size, int anum, int tnum, int rnum);
    // Commits; then, without OPTNODBOPT, starts compacting every shard that
    // grew by more than half since it was last compacted. The compaction
    // runs in the background, one thread per shard; searches meanwhile are
    // answered from the last commit, and close waits for it.
    bool optimize(int options);
    // A compaction started by optimize is still running.
    bool compacting() const;

    // Whether a first burst of stores would pack its records without
    // dictionaries: a writer whose local shards are all empty and have none.
    bool wants_dictionaries();
    // Ahead of such a burst: trains the record dictionaries once, on the
    // documents of sample (about to be stored; this stores none of them),
    // and gives every empty local shard its copy, as trained for its share
    // of `coming` documents, so that the burst packs its records with them
    // from the start and the compaction after it repacks none. False when
    // nothing was trained (no shard wants them, or the sample holds too
    // little to learn from) and on failure (see error()).
    bool train_dictionaries(const std::vector<const Document *> &sample, long long coming);
    // Ahead of the first burst into a casket whose local shards are all
    // empty: until the next commit point (flush, optimize, close) their
    // commits leave the flushing of their files to disk to the system, and
    // the commit point then flushes every file of theirs itself. A process
    // that is killed loses nothing committed, as ever; a crash of the system
    // before that commit point may leave the casket damaged, when it holds
    // nothing yet that the messages themselves do not. False when some
    // local shard holds documents, or there is none.
    bool fill_without_syncs();
    void set_search_limits(const SearchLimits &limits);
    // A null fn removes the informer.
    void set_informer(Informer fn, void *opaque);

    // Adds an index on the attribute and indexes the stored documents.
    bool add_attr_index(std::string_view name, int type);
    // One "name=type" per index (type "seq", "str" or "num"), in name order.
    std::vector<std::string> attr_index_exprs();

    // Reads every shard as last committed and verifies its documents against
    // their terms; a shard that cannot be read is reported with its path.
    // Problems found are appended to *report, one line each. False when the
    // check itself failed.
    bool check(std::vector<std::string> *report);

    struct ShardInfo {
        std::string path; // its directory; "HOST:PORT" of its server when remote
        bool remote;
        int documents;
        long long bytes; // on disk; 0 for a remote one
        // The dictionaries its records are packed with, 0 for none.
        long long attr_dictionary_bytes;
        long long text_dictionary_bytes;
    };
    // One entry per shard, in shard order.
    std::vector<ShardInfo> shards();

    // Re-creates the database at path from its stored documents, keeping every
    // id and the number of shards it was made with, in a sibling directory
    // that then replaces it atomically. Documents whose record cannot be read are left out and
    // counted in *skipped; when not one can be read, nothing is replaced.
    static bool rebuild(const std::string &path, int *skipped, int *ecode);
    static bool rebuild(const std::string &path, int *skipped, int *ecode, std::string *message);

    // What a rebuild did beyond copying.
    struct RebuildOutcome {
        int documents = 0;  // in the new casket
        int skipped = 0;    // records that could not be read
        int duplicates = 0; // copies of a URI dropped
        // One line per shard that was missing, damaged or could be read
        // only in part, and per damaged dictionary.
        std::vector<std::string> notes;
    };
    // The same on a damaged casket too: every shard that can be read is
    // read, whatever its stub says, so a shard missing from the stub comes
    // back, a missing or unreadable one costs only its own documents, and a
    // URI held twice is kept once (the later copy).
    static bool rebuild(const std::string &path, RebuildOutcome *outcome, int *ecode, std::string *message);

    // The database's schema version, for information.
    int schema_version() const;

    struct Impl;

  private:
    explicit Database(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace est

#endif
