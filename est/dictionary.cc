#include "est/dictionary.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

// The trainers with explicit parameters.
#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>

#include "est/record_format.h"
#include "est/shard.h"

namespace est {

namespace {

// A stored record inflated past this is damaged, whatever its header says.
constexpr unsigned long long MAX_RECORD_SIZE = 1ULL << 30;
// zstd's default level. On mail records (bench/README.md) it keeps them at
// half their size, within 3% of zstd's level 9 and of zlib's level 6, and
// both packs and unpacks faster than zlib. A training repacks a shard's
// records at the same level: on the bulk corpus (bench/README.md, "Record
// dictionaries") level 6 made the casket 1.8% smaller but its repacking
// took 6.9 s a shard instead of 4.6, most of the maintenance.
constexpr int PACKING_LEVEL = 3;

// zstd's own default size, which the dictionaries of the bulk corpus fill;
// smaller where the sample is small, since a dictionary is learnt from what
// repeats across many samples.
constexpr std::size_t DICTIONARY_CAPACITY = 110 << 10;
constexpr std::size_t SAMPLE_BYTES_PER_DICTIONARY_BYTE = 16;
// Below this a sample holds too little to learn from, and the records too
// little to pay for a dictionary.
constexpr std::size_t MIN_SAMPLE_BYTES = 16 << 10;
// Records sampled for one training, whose time grows with the sample: on one
// list's 10,648 messages, 8 shards at once, 1,331 records of each part took
// 2.2 s a shard and 666 took 1.1 s, for records only 0.2% larger.
constexpr std::size_t MAX_SAMPLE_RECORDS = 1000;

constexpr const char *KEY_DICT_ATTRS = "dict-attrs";
constexpr const char *KEY_DICT_TEXTS = "dict-texts";
// The shard's documents when its dictionaries were trained.
constexpr const char *KEY_DICT_DOCUMENTS = "dict-documents";
// Beside each dictionary, a digest of its bytes: a dictionary damaged on disk
// would otherwise unpack every record packed with it into other bytes without
// a word. Dictionaries trained before the digests were kept have none.
constexpr const char *KEY_DICT_DIGEST_PREFIX = "digest-";

// Ids from 2^30 up, within the range zstd leaves to private dictionaries
// (32768 to 2^31 - 1): generation << 7 | shard << 1 | part.
constexpr std::uint32_t FIRST_ID = 1U << 30;
constexpr unsigned SHARD_BITS = 6;
constexpr std::uint32_t MAX_GENERATION = (1U << (30 - SHARD_BITS - 1)) - 1;
static_assert(DICTIONARY_SHARDS == 1U << SHARD_BITS);

std::uint32_t make_id(std::size_t shard_no, std::uint32_t generation, RecordPart part)
{
    return FIRST_ID | generation << (SHARD_BITS + 1) | static_cast<std::uint32_t>(shard_no) << 1 |
           static_cast<std::uint32_t>(part);
}

bool id_belongs(std::uint32_t id, std::size_t shard_no, RecordPart part)
{
    return (id & ~(FIRST_ID - 1)) == FIRST_ID && ((id >> 1) & (DICTIONARY_SHARDS - 1)) == shard_no &&
           (id & 1) == static_cast<std::uint32_t>(part);
}

std::uint32_t generation_of(std::uint32_t id) { return (id & (FIRST_ID - 1)) >> (SHARD_BITS + 1); }

const char *key_of(RecordPart part) { return part == RecordPart::ATTRS ? KEY_DICT_ATTRS : KEY_DICT_TEXTS; }

// Each generation under a key of its own: while a repacking goes on, records
// of the same shard name the old dictionaries and the new ones.
std::string key_of(const Dictionary &dict, RecordPart part)
{
    return std::string(key_of(part)) + "-" + std::to_string(generation_of(dict.id()));
}

std::string digest_key(const std::string &dict_key) { return KEY_DICT_DIGEST_PREFIX + dict_key; }

// FNV-1a over the bytes, with their length: enough to tell a dictionary from
// one with flipped or missing bytes, which is all it is for.
std::string digest(std::string_view bytes)
{
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char out[40];
    std::snprintf(out, sizeof out, "%zu:%016llx", bytes.size(), static_cast<unsigned long long>(h));
    return out;
}

// Records repacked between two commits: what the shard holds in memory
// until its commit stays within this many changed records.
constexpr std::size_t REPACK_BATCH = 2000;

struct CctxFree {
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
    void operator()(ZSTD_DCtx *c) const { ZSTD_freeDCtx(c); }
};

// The dictionary header: a magic number, then the id, little-endian.
constexpr std::size_t ID_OFFSET = 4;

void set_id(std::string &dict, std::uint32_t id)
{
    for (std::size_t i = 0; i < 4; i++)
        dict[ID_OFFSET + i] = static_cast<char>((id >> (8 * i)) & 0xff);
}

// A dictionary's bytes, with id in its header; "" when the samples hold too
// little to learn from.
std::string train(const RecordSample::Part &samples, std::uint32_t id)
{
    if (samples.bytes.size() < MIN_SAMPLE_BYTES)
        return std::string();
    std::string dict(std::min(DICTIONARY_CAPACITY, samples.bytes.size() / SAMPLE_BYTES_PER_DICTIONARY_BYTE), '\0');
    // Fixed parameters instead of zstd's own search over them, which tries
    // dozens of trainings: on the bulk corpus's records these give an equal
    // dictionary (0.6% smaller records) in a ninth of the time, and the
    // training runs in the maintenance that counts until the casket is ready.
    ZDICT_fastCover_params_t params{};
    params.k = 200;
    params.d = 8;
    params.f = 20;
    params.accel = 4;
    params.zParams.compressionLevel = PACKING_LEVEL;
    std::size_t n = ZDICT_trainFromBuffer_fastCover(dict.data(), dict.size(), samples.bytes.data(),
                                                    samples.sizes.data(),
                                                    static_cast<unsigned>(samples.sizes.size()), params);
    // zstd declines samples too few or too alike: then a dictionary would
    // not help.
    if (ZDICT_isError(n) || n <= ID_OFFSET + 4)
        return std::string();
    dict.resize(n);
    set_id(dict, id);
    return dict;
}

// The same bytes under another id: the copy a shard keeps of a dictionary
// trained for every shard.
std::shared_ptr<const Dictionary> with_id(std::string bytes, std::uint32_t id)
{
    if (bytes.empty())
        return nullptr;
    set_id(bytes, id);
    return Dictionary::from_bytes(std::move(bytes));
}

// The records of one part, as unpack reads them.
std::optional<std::string> unpack_part(const Xapian::Document &xdoc, RecordPart part, const Dictionaries *known)
{
    const std::string packed = part == RecordPart::ATTRS ? xdoc.get_value(schema::SLOT_ATTRS) : xdoc.get_data();
    if (packed.empty())
        return std::string();
    return unpack(packed, known, part);
}

// A sample spread evenly over the shard's documents, whatever order they
// were put in: the first ones are often one mailing list alone.
void sample_shard(Xapian::WritableDatabase &w, const Dictionaries *known, RecordSample *sample)
{
    const std::size_t documents = w.get_doccount();
    const std::size_t step = std::max<std::size_t>(1, (documents + MAX_SAMPLE_RECORDS - 1) / MAX_SAMPLE_RECORDS);
    std::size_t i = 0;
    for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it, i++) {
        if (i % step == 0)
            sample->add(w.get_document(*it), known);
    }
}

bool training_due(const Xapian::WritableDatabase &w)
{
    const std::string schema_version = w.get_metadata(schema::KEY_SCHEMA);
    if (schema_version.empty() || std::atoi(schema_version.c_str()) < schema::FIRST_COMPRESSED_VERSION)
        return false;
    const std::string trained = w.get_metadata(KEY_DICT_DOCUMENTS);
    return trained.empty() || std::atoll(trained.c_str()) * 2 < static_cast<long long>(w.get_doccount());
}

// Repacks one part of xdoc with dict; a part that does not unpack stays as
// it is, damaged as it was.
void repack_part(Xapian::Document &xdoc, RecordPart part, const Dictionaries *known, const ZSTD_CDict *dict)
{
    std::optional<std::string> raw = unpack_part(xdoc, part, known);
    if (!raw || raw->empty())
        return;
    if (part == RecordPart::ATTRS)
        xdoc.add_value(schema::SLOT_ATTRS, pack(*raw, dict));
    else
        xdoc.set_data(pack(*raw, dict));
}

// Writes the trained dictionaries into the shard's metadata, each beside
// its digest, and makes the shard one whose records may name them; the
// caller commits. Returns their keys.
std::vector<std::string> keep_dictionaries(Xapian::WritableDatabase &w, const NewestDictionaries &trained)
{
    std::vector<std::string> kept;
    for (RecordPart part : {RecordPart::ATTRS, RecordPart::TEXTS}) {
        const auto &dict = part == RecordPart::ATTRS ? trained.attrs : trained.texts;
        if (!dict)
            continue;
        kept.push_back(key_of(*dict, part));
        w.set_metadata(kept.back(), dict->bytes());
        w.set_metadata(digest_key(kept.back()), digest(dict->bytes()));
    }
    w.set_metadata(schema::KEY_SCHEMA, std::to_string(schema::VERSION));
    return kept;
}

// The dictionaries are committed first and the records follow in batches,
// each committed: every committed record names a dictionary committed before
// it, and the shard's changes held in memory stay within a batch. The
// dictionaries of earlier generations go once no record names them.
void repack_shard(Xapian::WritableDatabase &w, const Dictionaries *known, const NewestDictionaries &trained,
                  long long documents)
{
    const std::vector<std::string> kept = keep_dictionaries(w, trained);
    w.commit();

    rewrite_each_document(w, REPACK_BATCH, [&](Xapian::Document &xdoc) {
        if (trained.attrs)
            repack_part(xdoc, RecordPart::ATTRS, known, trained.attrs->for_packing());
        if (trained.texts)
            repack_part(xdoc, RecordPart::TEXTS, known, trained.texts->for_packing());
        return true;
    });
    w.commit();

    for (RecordPart part : {RecordPart::ATTRS, RecordPart::TEXTS}) {
        // A part without a new dictionary keeps the ones its records name.
        if ((part == RecordPart::ATTRS ? trained.attrs : trained.texts) == nullptr)
            continue;
        std::vector<std::string> gone;
        for (auto it = w.metadata_keys_begin(key_of(part)); it != w.metadata_keys_end(key_of(part)); ++it)
            if (std::find(kept.begin(), kept.end(), *it) == kept.end())
                gone.push_back(*it);
        for (const std::string &key : gone) {
            w.set_metadata(key, std::string());
            w.set_metadata(digest_key(key), std::string());
        }
    }
    w.set_metadata(KEY_DICT_DOCUMENTS, std::to_string(documents));
    w.commit();
}

} // namespace

void RecordSample::Part::add(const std::string &raw)
{
    if (raw.empty())
        return;
    bytes += raw;
    sizes.push_back(raw.size());
}

void RecordSample::add(const Xapian::Document &xdoc, const Dictionaries *known)
{
    if (auto raw = unpack_part(xdoc, RecordPart::ATTRS, known))
        attrs_.add(*raw);
    if (auto raw = unpack_part(xdoc, RecordPart::TEXTS, known))
        texts_.add(*raw);
}

std::shared_ptr<const Dictionary> Dictionary::from_bytes(std::string bytes)
{
    const std::uint32_t id = ZDICT_getDictID(bytes.data(), bytes.size());
    if (id == 0)
        return nullptr;
    std::shared_ptr<Dictionary> d(new Dictionary());
    d->bytes_ = std::move(bytes);
    d->id_ = id;
    d->cdict_ = ZSTD_createCDict(d->bytes_.data(), d->bytes_.size(), PACKING_LEVEL);
    d->ddict_ = ZSTD_createDDict(d->bytes_.data(), d->bytes_.size());
    if (!d->cdict_ || !d->ddict_)
        return nullptr;
    return d;
}

Dictionary::~Dictionary()
{
    ZSTD_freeCDict(cdict_);
    ZSTD_freeDDict(ddict_);
}

std::shared_ptr<const Dictionary> Dictionaries::find(std::uint32_t id) const
{
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
}

void Dictionaries::add(std::shared_ptr<const Dictionary> dict)
{
    std::unique_lock<std::shared_mutex> hold(lock_);
    std::shared_ptr<const Dictionary> &slot = by_id_[dict->id()];
    // The same dictionary read again keeps the digested one.
    if (!slot || slot->bytes() != dict->bytes())
        slot = std::move(dict);
}

std::string pack(std::string_view raw, const ZSTD_CDict *dict)
{
    // One context per thread: every shard writer compresses on its own.
    thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> ctx(ZSTD_createCCtx());
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    // Every frame carries a checksum of its content, which unpacking checks:
    // a flipped byte of the record, or a dictionary other than the one it
    // was packed with, then fails instead of giving other text.
    ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
    if (dict)
        ZSTD_CCtx_refCDict(ctx.get(), dict);
    else
        ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, PACKING_LEVEL);
    std::size_t n = ZSTD_compress2(ctx.get(), out.data(), out.size(), raw.data(), raw.size());
    if (ZSTD_isError(n))
        throw std::bad_alloc(); // the bound always fits, so only memory can fail
    out.resize(n);
    return out;
}

std::optional<std::string> unpack(std::string_view packed, const Dictionaries *known, RecordPart part)
{
    unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > MAX_RECORD_SIZE)
        return std::nullopt;
    std::shared_ptr<const Dictionary> dict;
    if (unsigned id = ZSTD_getDictID_fromFrame(packed.data(), packed.size())) {
        // A frame that names a dictionary of the other part was not packed
        // by us: a damaged header.
        if ((id & 1) != static_cast<unsigned>(part))
            return std::nullopt;
        dict = known ? known->find(id) : nullptr;
        if (!dict)
            return std::nullopt;
    }
    thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
    std::string out(static_cast<std::size_t>(size), '\0');
    std::size_t n = dict ? ZSTD_decompress_usingDDict(ctx.get(), out.data(), out.size(), packed.data(), packed.size(),
                                                      dict->for_unpacking())
                         : ZSTD_decompressDCtx(ctx.get(), out.data(), out.size(), packed.data(), packed.size());
    if (ZSTD_isError(n) || n != out.size())
        return std::nullopt;
    return out;
}

NewestDictionaries load_dictionaries(const Xapian::Database &shard, std::size_t shard_no, Dictionaries *known,
                                     std::vector<std::string> *damage)
{
    auto damaged = [&](const std::string &key, const char *why) {
        if (damage)
            damage->push_back("dictionary " + key + " " + why + "; the records packed with it cannot be read");
    };
    NewestDictionaries newest;
    for (RecordPart part : {RecordPart::ATTRS, RecordPart::TEXTS}) {
        auto &latest = part == RecordPart::ATTRS ? newest.attrs : newest.texts;
        for (auto it = shard.metadata_keys_begin(key_of(part)); it != shard.metadata_keys_end(key_of(part)); ++it) {
            std::shared_ptr<const Dictionary> dict;
            std::string bytes = shard.get_metadata(*it);
            if (bytes.empty())
                continue;
            const std::string sum = shard.get_metadata(digest_key(*it));
            if (!sum.empty() && sum != digest(bytes)) {
                damaged(*it, "does not match its digest");
                continue;
            }
            if (auto same = known->find(ZDICT_getDictID(bytes.data(), bytes.size())); same && same->bytes() == bytes)
                dict = same;
            else
                dict = Dictionary::from_bytes(std::move(bytes));
            if (!dict) {
                damaged(*it, "is not a dictionary");
                continue;
            }
            if (!id_belongs(dict->id(), shard_no, part)) {
                damaged(*it, "has the id of another shard's or part's dictionary");
                continue;
            }
            known->add(dict);
            if (!latest || generation_of(dict->id()) > generation_of(latest->id()))
                latest = std::move(dict);
        }
    }
    return newest;
}

DictionarySizes dictionary_sizes(const Xapian::Database &shard)
{
    auto part_bytes = [&](RecordPart part) {
        long long n = 0;
        for (auto it = shard.metadata_keys_begin(key_of(part)); it != shard.metadata_keys_end(key_of(part)); ++it)
            n += static_cast<long long>(shard.get_metadata(*it).size());
        return n;
    };
    return {part_bytes(RecordPart::ATTRS), part_bytes(RecordPart::TEXTS)};
}

bool refresh_dictionaries(Xapian::WritableDatabase &w, std::size_t shard_no, Dictionaries *known,
                          NewestDictionaries *newest)
{
    if (!training_due(w))
        return false;
    // Past the last generation an id would name a dictionary of another
    // shard; wrapping round reuses the oldest, long replaced.
    std::uint32_t generation = 0;
    for (const auto &d : {newest->attrs, newest->texts})
        if (d)
            generation = std::max(generation, generation_of(d->id()) + 1);
    generation &= MAX_GENERATION;
    NewestDictionaries trained;
    {
        // The samples go before the repacking, which holds a batch of
        // records in memory until its commit.
        RecordSample sample;
        sample_shard(w, known, &sample);
        for (RecordPart part : {RecordPart::ATTRS, RecordPart::TEXTS}) {
            const std::uint32_t id = make_id(shard_no, generation, part);
            (part == RecordPart::ATTRS ? trained.attrs : trained.texts) =
                Dictionary::from_bytes(train(sample.part(part), id));
        }
    }
    if (!trained.attrs && !trained.texts)
        return false;
    // Known before the first record is packed with them: a repacking cut
    // short leaves records that name them.
    for (const auto &d : {trained.attrs, trained.texts})
        if (d)
            known->add(d);
    try {
        repack_shard(w, known, trained, w.get_doccount());
    } catch (const Xapian::Error &) {
        // Upkeep, as the compaction after it: a later burst tries again.
        return false;
    }
    if (trained.attrs)
        newest->attrs = trained.attrs;
    if (trained.texts)
        newest->texts = trained.texts;
    return true;
}

SharedTraining::SharedTraining(const RecordSample &sample)
{
    // Trained under shard 0's ids; each shard's copy gets its own.
    auto train_texts = [&] { texts_ = train(sample.part(RecordPart::TEXTS), make_id(0, 0, RecordPart::TEXTS)); };
    std::thread texts_trainer;
    try {
        texts_trainer = std::thread(train_texts);
    } catch (const std::system_error &) {
        // No thread to be had: one part after the other.
        train_texts();
    }
    struct Joined {
        std::thread &t;
        ~Joined()
        {
            if (t.joinable())
                t.join();
        }
    } joined{texts_trainer};
    attrs_ = train(sample.part(RecordPart::ATTRS), make_id(0, 0, RecordPart::ATTRS));
}

bool SharedTraining::install(Xapian::WritableDatabase &w, std::size_t shard_no, long long planned, Dictionaries *known,
                             NewestDictionaries *newest) const
{
    if (empty() || w.get_doccount() != 0 || newest->attrs || newest->texts)
        return false;
    NewestDictionaries copies{with_id(attrs_, make_id(shard_no, 0, RecordPart::ATTRS)),
                              with_id(texts_, make_id(shard_no, 0, RecordPart::TEXTS))};
    for (const auto &d : {copies.attrs, copies.texts})
        if (d)
            known->add(d);
    keep_dictionaries(w, copies);
    w.set_metadata(KEY_DICT_DOCUMENTS, std::to_string(planned));
    // Committed before the first record packed with them can be.
    w.commit();
    *newest = std::move(copies);
    return true;
}

} // namespace est
