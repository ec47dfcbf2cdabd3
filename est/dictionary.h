// Record dictionaries: zstd dictionaries trained on one shard's own records,
// kept in that shard's metadata, and named by every record packed with one
// (zstd writes the dictionary's id into each frame). A record without an id
// was packed without a dictionary and reads as before; a record whose
// dictionary cannot be found is damaged.
//
// A dictionary's id holds its shard, the part of the record it packs and the
// generation of the training that made it, so that an id is unique within a
// casket: a document read through the combined database knows only its id
// within its shard, not which shard that is.
#ifndef EST_DICTIONARY_H
#define EST_DICTIONARY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <xapian.h>
#include <zstd.h>

namespace est {

enum class RecordPart { ATTRS = 0, TEXTS = 1 };

// The shards a dictionary id can tell apart.
inline constexpr std::size_t DICTIONARY_SHARDS = 64;

// One trained dictionary, digested for packing (at the level of new records)
// and for unpacking. Never changed once made, so every thread may share it.
class Dictionary {
  public:
    // Null when bytes is not a zstd dictionary.
    static std::shared_ptr<const Dictionary> from_bytes(std::string bytes);
    ~Dictionary();
    Dictionary(const Dictionary &) = delete;
    Dictionary &operator=(const Dictionary &) = delete;

    std::uint32_t id() const { return id_; }
    const std::string &bytes() const { return bytes_; }
    const ZSTD_CDict *for_packing() const { return cdict_; }
    const ZSTD_DDict *for_unpacking() const { return ddict_; }

  private:
    Dictionary() = default;
    std::string bytes_;
    std::uint32_t id_ = 0;
    ZSTD_CDict *cdict_ = nullptr;
    ZSTD_DDict *ddict_ = nullptr;
};

// Every dictionary a casket's records may name, by id: shared by the threads
// that read records (callers and shard writers alike), so it is locked. A
// dictionary stays known for the life of the handle, since a reader may
// still be on a revision whose records name one a later training replaced.
class Dictionaries {
  public:
    std::shared_ptr<const Dictionary> find(std::uint32_t id) const;
    void add(std::shared_ptr<const Dictionary> dict);

  private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::uint32_t, std::shared_ptr<const Dictionary>> by_id_;
};

// A shard's newest dictionaries, which its new records are packed with.
// Only the shard's writer thread uses it while that thread has work.
struct NewestDictionaries {
    std::shared_ptr<const Dictionary> attrs;
    std::shared_ptr<const Dictionary> texts;
};

// raw compressed as one zstd frame, with dict when not null, carrying a
// checksum of raw.
std::string pack(std::string_view raw, const ZSTD_CDict *dict);
// The content of a frame written by pack for the part; nullopt when it is
// damaged (its checksum fails, where it has one) or names a dictionary that
// known lacks or that packs the other part.
std::optional<std::string> unpack(std::string_view packed, const Dictionaries *known, RecordPart part);

// The dictionaries kept in the metadata of shard number shard_no, added to
// *known; returns them as the shard's newest. A stored dictionary that does
// not match its digest, does not parse, or whose id names another shard or
// part, is left out (and told in *damage, one line each, when not null): the
// records that name it read as damaged.
NewestDictionaries load_dictionaries(const Xapian::Database &shard, std::size_t shard_no, Dictionaries *known,
                                     std::vector<std::string> *damage = nullptr);

// What the dictionaries of a shard take, in bytes (0 for a part without).
struct DictionarySizes {
    long long attrs;
    long long texts;
};
DictionarySizes dictionary_sizes(const Xapian::Database &shard);

// On the shard's writer thread, with everything committed: when the shard
// holds compressed records and has no dictionaries yet, or had fewer than
// half its present documents when they were trained, trains new ones from a
// sample spread over its documents and repacks every record with them, in
// batches committed after the dictionaries themselves (so that a crash leaves
// every committed record readable, and memory stays bounded on a large
// shard). Terms and positions stay as they are. A failure to write leaves
// every record readable, and a later compaction trains again. Returns whether the shard has
// new dictionaries; then *known has them and *newest names them.
bool refresh_dictionaries(Xapian::WritableDatabase &w, std::size_t shard_no, Dictionaries *known,
                          NewestDictionaries *newest);

// Records of one shard, or of documents not yet stored, as they would be
// kept packed without a dictionary: what a training learns from.
class RecordSample {
  public:
    // One part's records laid end to end, as zstd's trainer takes them.
    struct Part {
        std::string bytes;
        std::vector<std::size_t> sizes;
        void add(const std::string &raw);
    };
    // Both parts of a stored (or made) document; a part that does not
    // unpack is left out.
    void add(const Xapian::Document &xdoc, const Dictionaries *known);
    const Part &part(RecordPart p) const { return p == RecordPart::ATTRS ? attrs_ : texts_; }

  private:
    Part attrs_;
    Part texts_;
};

// Dictionaries trained once, ahead of the first burst of a casket whose
// shards are all empty, for every shard: each shard keeps the same bytes
// under ids of its own, since a record names its dictionary by id alone.
class SharedTraining {
  public:
    // Both parts are trained at once, each on a thread of its own.
    explicit SharedTraining(const RecordSample &sample);
    // Neither part had enough to learn from.
    bool empty() const { return attrs_.empty() && texts_.empty(); }

    // On the writer thread of an empty shard without dictionaries: keeps
    // the dictionaries in the shard, committed before any record is packed
    // with them, as trained for `planned` documents (the shard's share of
    // the burst), so that the compaction after the burst finds its records
    // packed with the newest dictionaries and repacks none. Returns whether
    // the shard has them; then *known has them and *newest names them.
    bool install(Xapian::WritableDatabase &w, std::size_t shard_no, long long planned, Dictionaries *known,
                 NewestDictionaries *newest) const;

  private:
    std::string attrs_; // the dictionary's bytes, "" for none
    std::string texts_;
};

} // namespace est

#endif
