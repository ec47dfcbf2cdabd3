// The read path: the views a read is answered from, documents and their
// attributes fetched, URIs looked up, the URI-ordered iterator, and the
// check of a casket's documents against their terms.
#include "est/database_impl.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <functional>
#include <limits>
#include <numeric>
#include <thread>

namespace est {

std::optional<std::string_view> find_attr(const Attrs &attrs, std::string_view name)
{
    for (const auto &[n, v] : attrs)
        if (n == name)
            return v;
    return std::nullopt;
}

std::optional<std::string> Database::Impl::stored_uri(const Xapian::Database &d, Xapian::docid id) const
{
    const std::string data = schema::stored_attrs(d.get_document(id), codec());
    std::optional<std::string_view> uri;
    if (!schema::find_stored_attr(data, "@uri", &uri) || !uri)
        return std::nullopt;
    return std::string(*uri);
}

Xapian::docid Database::Impl::find_uri(const Xapian::Database &v, std::string_view uri) const
{
    const schema::ValueTerm key = schema::uri_key(uri);
    const std::vector<Xapian::Database> parts = shards_of(v);
    Xapian::docid found = 0;
    for (std::size_t s = 0; s < parts.size(); s++)
        for (Xapian::docid local : schema::uri_holders(parts[s], key.term, shards[s]->uri_entries())) {
            const Xapian::docid id = global_of(s, local);
            if (found != 0 && id > found)
                break;
            if (!key.hashed || stored_uri(parts[s], local) == uri) {
                found = id;
                break;
            }
        }
    return found;
}

UriKeys::UriKeys(const Database::Impl &m, std::vector<Xapian::Database> parts, const std::string &from)
    : m_(m), parts_(std::move(parts))
{
    const std::string prefix = schema::PREFIX_URI;
    for (std::size_t s = 0; s < parts_.size(); s++) {
        Cursor &c = cursors_.emplace_back();
        c.at = m_.shards[s]->uri_entries() ? parts_[s].metadata_keys_begin(prefix) : parts_[s].allterms_begin(prefix);
        if (c.at != Xapian::TermIterator())
            c.at.skip_to(from);
        c.key = c.at != Xapian::TermIterator() ? *c.at : std::string();
    }
}

void UriKeys::advance(Cursor &c)
{
    ++c.at;
    c.key = c.at != Xapian::TermIterator() ? *c.at : std::string();
}

const std::string *UriKeys::peek() const
{
    const std::string *least = nullptr;
    for (const Cursor &c : cursors_)
        if (!c.key.empty() && (!least || c.key < *least))
            least = &c.key;
    return least;
}

std::vector<Xapian::docid> UriKeys::take(const std::string &key)
{
    std::vector<Xapian::docid> ids;
    for (std::size_t s = 0; s < cursors_.size(); s++) {
        Cursor &c = cursors_[s];
        if (c.key != key)
            continue;
        for (Xapian::docid local : schema::uri_holders(parts_[s], key, m_.shards[s]->uri_entries()))
            ids.push_back(m_.global_of(s, local));
        advance(c);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The database that answers a read. A writer shows its own changes, so
// it waits for its shards first, except while nothing is pending and a
// compaction runs: then the last commit is the same answer, at once.
Xapian::Database &Database::Impl::view()
{
    if (!writable || (!dirty() && any_busy()))
        return rdb;
    if (committed_scopes > 0) {
        if (!scope_on_rdb)
            scope_on_rdb = any_busy();
        if (*scope_on_rdb)
            return rdb;
    }
    settle();
    const bool replaced = std::any_of(shards.begin(), shards.end(), [](const auto &shard) {
        return shard->writer->generation() != shard->view_generation;
    });
    if (!wview_made || replaced) {
        wview = Xapian::Database();
        for (const auto &shard : shards) {
            wview.add_database(shard->writer->db());
            shard->view_generation = shard->writer->generation();
        }
        // A compaction swapped shards in: let go of the old files.
        if (wview_made)
            open_readers();
        wview_made = true;
        iter_stale = true;
    }
    return wview;
}

// The shards of a database that view() gave, one by one in shard order;
// the database itself, as its one shard, when they are not at hand.
std::vector<Xapian::Database> Database::Impl::shards_of(const Xapian::Database &v) const
{
    std::vector<Xapian::Database> out;
    for (const auto &shard : shards) {
        if (&v == &rdb)
            out.push_back(shard->reader);
        else if (&v == &wview)
            out.push_back(shard->writer->db());
    }
    if (out.empty() || out.size() != shard_count())
        out.assign(1, v);
    return out;
}

void Database::Impl::open_readers()
{
    std::vector<Xapian::Database> readers;
    for (const auto &shard : shards)
        readers.push_back(shard->open_reader());
    use_readers(std::move(readers));
}

void Database::Impl::use_readers(std::vector<Xapian::Database> readers)
{
    rdb = Xapian::Database();
    for (std::size_t i = 0; i < shards.size(); i++) {
        shards[i]->reader = std::move(readers[i]);
        if (shards[i]->writer)
            shards[i]->reader_generation = shards[i]->writer->generation();
        rdb.add_database(shards[i]->reader);
    }
    load_reader_metadata();
}

// A shard that a compaction swapped in since the readers were opened is
// other files: those are opened, not the old ones reopened.
void Database::Impl::reopen_readers()
{
    const bool replaced = std::any_of(shards.begin(), shards.end(), [](const auto &shard) {
        return shard->writer && shard->writer->generation() != shard->reader_generation;
    });
    if (replaced) {
        open_readers();
        return;
    }
    rdb.reopen();
    load_reader_metadata();
}

// A later revision may name dictionaries trained since, or have had its
// layout brought up to date by a writer.
void Database::Impl::load_reader_metadata()
{
    for (const auto &shard : shards) {
        load_dictionaries(shard->reader, shard->number, known.get());
        const std::string v = shard->reader.get_metadata(schema::KEY_SCHEMA);
        shard->version = v.empty() ? 0 : std::stoi(v);
    }
}

void Database::Impl::load_indexes(const Xapian::Database &d)
{
    index_list = std::make_shared<std::vector<schema::AttrIndex>>(
        schema::parse_indexes(d.get_metadata(schema::KEY_ATTR_INDEXES)));
}

// The database that answers a read of document id: the last commit
// when no change since has touched the document, which spares waiting
// for the shards; else view().
Xapian::Database &Database::Impl::view_of(Xapian::docid id)
{
    if (!writable)
        return rdb;
    bool touched_since = newest_touch([&](const Touched &g) {
        return g.removed.count(id) != 0 || g.ids.count(id) != 0;
    });
    return touched_since ? view() : rdb;
}

void Database::Impl::load_version() { version = std::stoi(rdb.get_metadata(schema::KEY_SCHEMA)); }

int Database::doc_num() const
{
    Impl &m = *impl_;
    unsigned n = 0;
    if (!m.run([&] { n = m.view().get_doccount(); }))
        return -1;
    return static_cast<int>(std::min<unsigned>(n, INT_MAX));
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
        const auto did = static_cast<Xapian::docid>(id);
        Xapian::Document xdoc;
        if (!(options & GDNOTEXT) || !m.take_prefetched(did, &xdoc))
            xdoc = m.view_of(did).get_document(did);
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

// Calls take(i, record) for each hit of one shard with the value of the
// slot it holds, unpacked: the URI, the summary attributes or the whole
// attribute record. hits hold the local id in their high half and the
// hit's place in the answer in the low half, in ascending order: one
// forward walk through the slot; a document without the slot predates it
// and its attributes are read from its record.
template <class Take>
void walk_shard_slot(const Xapian::Database &shard, const std::vector<std::uint64_t> &hits, Xapian::valueno slot_no,
                     const schema::Codec &codec, Take take)
{
    // A writer's stream is first merged with every value changed since its
    // last commit (as many as a burst of renames changed): a few hits read
    // their documents' values instead.
    constexpr std::size_t FEW_HITS = 16;
    // The attribute record is packed; the other slots are kept as they are.
    auto unpacked = [&](std::string value) {
        return slot_no == schema::SLOT_ATTRS ? schema::attrs_of_slot(std::move(value), codec) : value;
    };
    if (hits.size() <= FEW_HITS) {
        for (std::uint64_t hit : hits) {
            const auto did = static_cast<Xapian::docid>(hit >> 32);
            const auto i = static_cast<std::size_t>(hit & 0xffffffffu);
            Xapian::Document xdoc;
            try {
                xdoc = shard.get_document(did);
            } catch (const Xapian::DocNotFoundError &) {
                continue;
            }
            if (std::string value = xdoc.get_value(slot_no); !value.empty())
                take(i, unpacked(std::move(value)), slot_no);
            else
                take(i, schema::stored_attrs(xdoc, codec), schema::SLOT_ATTRS);
        }
        return;
    }
    Xapian::ValueIterator slot = shard.valuestream_begin(slot_no);
    const Xapian::ValueIterator end = shard.valuestream_end(slot_no);
    for (std::uint64_t hit : hits) {
        const auto did = static_cast<Xapian::docid>(hit >> 32);
        const auto i = static_cast<std::size_t>(hit & 0xffffffffu);
        if (slot != end && slot.get_docid() < did)
            slot.skip_to(did);
        if (slot != end && slot.get_docid() == did) {
            take(i, unpacked(*slot), slot_no);
            continue;
        }
        try {
            take(i, schema::stored_attrs(shard.get_document(did), codec), schema::SLOT_ATTRS);
        } catch (const Xapian::DocNotFoundError &) {
        }
    }
}

// The attribute of each hit of one shard into text and spans.
void read_shard_attrs(const Xapian::Database &shard, const std::vector<std::uint64_t> &hits,
                      std::string_view name, const schema::Codec &codec, std::string &text, Spans &spans)
{
    auto keep = [&](std::size_t i, std::string_view value) {
        spans[i] = {text.size(), value.size()};
        text.append(value);
    };
    const Xapian::valueno slot_no = name == "@uri" ? schema::SLOT_URI : schema::SLOT_ATTRS;
    walk_shard_slot(shard, hits, slot_no, codec, [&](std::size_t i, const std::string &data, Xapian::valueno from) {
        if (from == schema::SLOT_URI) {
            keep(i, data);
            return;
        }
        std::optional<std::string_view> v;
        if (schema::find_stored_attr(data, name, &v) && v)
            keep(i, *v);
    });
}

} // namespace

// Fills text and spans as get_attr_list does from the URIs the last search
// brought back; false when one of ids was not among its hits, or had no URI
// in its slot.
bool Database::Impl::uris_of_hits(const std::vector<int> &ids, std::string *text, Spans *spans) const
{
    spans->assign(ids.size(), {0, AttrList::ABSENT});
    for (std::size_t i = 0; i < ids.size(); i++) {
        auto it = ids[i] > 0 ? hit_uris.find(static_cast<Xapian::docid>(ids[i])) : hit_uris.end();
        if (it == hit_uris.end() || it->second.empty())
            return false;
        (*spans)[i] = {text->size(), it->second.size()};
        text->append(it->second);
    }
    return true;
}

namespace {

// Where the values of one shard's rows go: that shard's block of the table.
struct RowSink {
    Database::AttrTable::Cells &cells;
    std::string &text;
    std::uint32_t block;
    std::vector<std::uint32_t> &blocks;
    std::vector<char> &found;
    std::size_t width;
    std::vector<std::pair<std::string_view, std::string_view>> attrs; // of the record at hand

    void put(std::size_t i, std::size_t column, std::string_view value)
    {
        cells[i * width + column] = {text.size(), value.size()};
        text.append(value);
        blocks[i] = block;
    }
    // The named attributes of one record; the row stays absent when the
    // record lacks every name, as a record that lacks the attribute reads
    // for a single name.
    void put_record(std::size_t i, std::string_view data, std::span<const std::string> names)
    {
        auto put_named = [&](std::string_view k, std::string_view v) {
            if (auto n = std::find(names.begin(), names.end(), k); n != names.end()) {
                put(i, static_cast<std::size_t>(n - names.begin()), v);
                found[i] = true;
            }
        };
        attrs.clear();
        if (schema::decode_attrs(data, &attrs)) {
            for (const auto &[k, v] : attrs)
                put_named(k, v);
            return;
        }
        // A damaged record still gives what comes before the damage.
        for (const std::string &name : names) {
            std::optional<std::string_view> v;
            if (schema::find_stored_attr(data, name, &v) && v)
                put_named(name, *v);
        }
    }
};

// Whether the summary slot (with the URI slot) holds every one of names.
bool in_summary(std::span<const std::string> names)
{
    return std::all_of(names.begin(), names.end(),
                       [](const std::string &n) { return n == "@uri" || schema::is_summary_attr(n); });
}

// The rows of one shard's hits from its URI and summary slots; a document
// stored before the summary slot has its row read from its record.
void read_summary_rows(const Xapian::Database &shard, const std::vector<std::uint64_t> &hits,
                       std::span<const std::string> names, const schema::Codec &codec, RowSink &sink)
{
    const auto uri_at = std::find(names.begin(), names.end(), "@uri");
    walk_shard_slot(shard, hits, schema::SLOT_SUMMARY, codec,
                    [&](std::size_t i, const std::string &data, Xapian::valueno) { sink.put_record(i, data, names); });
    if (uri_at == names.end())
        return;
    const auto column = static_cast<std::size_t>(uri_at - names.begin());
    walk_shard_slot(shard, hits, schema::SLOT_URI, codec, [&](std::size_t i, const std::string &data, Xapian::valueno from) {
        if (from != schema::SLOT_URI) {
            sink.put_record(i, data, names);
        } else if (!data.empty()) {
            sink.put(i, column, data);
            sink.found[i] = true;
        }
    });
}


// The hits of each of count shards, as walk_shard_slot takes them once
// ordered: local id and place packed in one number, so that ordering them
// orders by id at the cost of plain numbers.
std::vector<std::vector<std::uint64_t>> hits_by_shard(const std::vector<int> &ids, std::size_t count)
{
    std::vector<std::vector<std::uint64_t>> by_shard(count);
    for (std::size_t i = 0; i < ids.size(); i++) {
        if (ids[i] <= 0)
            continue;
        auto g = static_cast<Xapian::docid>(ids[i]) - 1;
        by_shard[g % count].push_back(std::uint64_t{g / count + 1} << 32 | i);
    }
    return by_shard;
}

// Orders hits as walk_shard_slot takes them. Where the hits are a good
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
    if (name == "@uri" && !m.hit_uris.empty() && m.uris_of_hits(ids, &list.text_, &list.spans_))
        return list;
    bool ok = m.run([&] {
        list.text_.clear();
        list.spans_.assign(ids.size(), {0, AttrList::ABSENT});
        // Each shard's own slot streams, not those of the shards together:
        // walking those costs a merge step across every shard for each hit.
        // The shards side by side, each into a text of its own.
        std::vector<Xapian::Database> shards = m.shards_of(m.view());
        const std::size_t count = shards.size();
        std::vector<std::vector<std::uint64_t>> by_shard = hits_by_shard(ids, count);
        std::vector<std::string> texts(count);
        for_each_shard(count, ids.size(), [&](std::size_t s) {
            order_by_id(by_shard[s]);
            read_shard_attrs(shards[s], by_shard[s], name, m.codec(), texts[s], list.spans_);
        });
        std::size_t size = 0;
        for (const std::string &text : texts)
            size += text.size();
        list.text_.reserve(size);
        for (std::size_t s = 0; s < count; s++) {
            for (std::uint64_t hit : by_shard[s])
                if (auto &span = list.spans_[hit & 0xffffffffu]; span.second != AttrList::ABSENT)
                    span.first += list.text_.size();
            list.text_.append(texts[s]);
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

std::optional<Database::AttrTable> Database::get_attr_table(const std::vector<int> &ids,
                                                          std::span<const std::string> names)
{
    AttrTable table;
    // One attribute is what get_attr_list reads (the URIs of a search on
    // remote shards from memory).
    if (names.size() == 1) {
        std::optional<AttrList> list = get_attr_list(ids, names[0]);
        if (!list)
            return std::nullopt;
        table.width_ = 1;
        table.texts_.push_back(std::move(list->text_));
        table.blocks_.assign(ids.size(), 0);
        table.cells_ = std::move(list->spans_);
        table.found_.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); i++)
            table.found_[i] = table.cells_[i].second != AttrTable::ABSENT;
        return table;
    }
    Impl &m = *impl_;
    bool ok = m.run([&] {
        table.width_ = names.size();
        table.cells_.assign(ids.size() * names.size(), {0, AttrTable::ABSENT});
        table.blocks_.assign(ids.size(), 0);
        table.found_.assign(ids.size(), false);
        // Each shard's own slot stream, shards side by side: unpacking the
        // records is most of the work, which the summary slot spares.
        std::vector<Xapian::Database> shards = m.shards_of(m.view());
        table.texts_.assign(shards.size(), std::string());
        std::vector<std::vector<std::uint64_t>> by_shard = hits_by_shard(ids, shards.size());
        const bool summary = in_summary(names);
        for_each_shard(shards.size(), ids.size(), [&](std::size_t s) {
            order_by_id(by_shard[s]);
            RowSink sink{table.cells_, table.texts_[s], static_cast<std::uint32_t>(s), table.blocks_, table.found_,
                         names.size(), {}};
            if (summary)
                read_summary_rows(shards[s], by_shard[s], names, m.codec(), sink);
            else
                walk_shard_slot(shards[s], by_shard[s], schema::SLOT_ATTRS, m.codec(),
                                [&](std::size_t i, const std::string &data, Xapian::valueno) {
                                    sink.put_record(i, data, names);
                                });
        });
    });
    if (!ok)
        return std::nullopt;
    return table;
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
    if (m.uri_walk)
        m.uri_walk->placed = false;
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

// Every document's URI, from one enquire that collapses on the URI slot:
// the servers send each hit's key with it. A document without the slot
// (written before it) is read on its own.
void Database::Impl::walk_uris(Xapian::Database &d)
{
    Xapian::Enquire enq(d);
    enq.set_query(Xapian::Query::MatchAll);
    enq.set_weighting_scheme(Xapian::BoolWeight());
    enq.set_docid_order(Xapian::Enquire::ASCENDING);
    enq.set_collapse_key(schema::SLOT_URI);
    Xapian::MSet all = enq.get_mset(0, std::numeric_limits<Xapian::doccount>::max());
    UriWalk walk;
    walk.uris.reserve(all.size());
    for (auto it = all.begin(); it != all.end(); ++it) {
        std::string uri = it.get_collapse_key();
        std::optional<std::string_view> stored;
        if (uri.empty()) {
            const std::string data = schema::stored_attrs(it.get_document(), codec());
            if (!schema::find_stored_attr(data, "@uri", &stored) || !stored)
                continue;
            uri = *stored;
        }
        walk.uris.emplace_back(std::move(uri), *it);
    }
    std::sort(walk.uris.begin(), walk.uris.end());
    uri_walk = std::move(walk);
}

bool Database::Impl::take_prefetched(Xapian::docid id, Xapian::Document *xdoc)
{
    if (!uri_walk)
        return false;
    auto found = uri_walk->attrs.find(id);
    if (found == uri_walk->attrs.end())
        return false;
    xdoc->add_value(schema::SLOT_ATTRS, found->second);
    uri_walk->attrs.erase(found);
    return true;
}

// The attribute slots of the next batch of documents in URI order, from
// one enquire on their URI slot collapsing on the attribute slot.
void Database::Impl::prefetch_attrs(Xapian::Database &d)
{
    constexpr std::size_t BATCH = 1000;
    UriWalk &walk = *uri_walk;
    walk.attrs.clear();
    const std::size_t end = std::min(walk.uris.size(), walk.next + BATCH);
    if (walk.next == end)
        return;
    // The batch is a run of the walk's URIs: the range of their slot
    // holds just its documents.
    Xapian::Enquire enq(d);
    enq.set_query(Xapian::Query(Xapian::Query::OP_VALUE_RANGE, schema::SLOT_URI, walk.uris[walk.next].first,
                                walk.uris[end - 1].first));
    enq.set_weighting_scheme(Xapian::BoolWeight());
    enq.set_collapse_key(schema::SLOT_ATTRS);
    Xapian::MSet found = enq.get_mset(0, static_cast<Xapian::doccount>(2 * BATCH));
    for (auto it = found.begin(); it != found.end(); ++it)
        walk.attrs.emplace(*it, it.get_collapse_key());
}

int Database::Impl::walk_next(Xapian::Database &d)
{
    UriWalk &walk = *uri_walk;
    if (!walk.placed) {
        auto after = iter_last ? std::upper_bound(walk.uris.begin(), walk.uris.end(), *iter_last,
                                                  [](const std::string &u, const auto &e) { return u < e.first; })
                               : walk.uris.begin();
        walk.next = static_cast<std::size_t>(after - walk.uris.begin());
        walk.placed = true;
        walk.attrs.clear();
    }
    if (walk.next == walk.uris.size())
        return 0;
    const auto &[uri, id] = walk.uris[walk.next];
    if (!walk.attrs.count(id))
        prefetch_attrs(d);
    walk.next++;
    iter_last = uri;
    return static_cast<int>(id);
}

// URI keys are in URI order, except that long URIs sharing their cut
// prefix form one group whose members are ordered by reading their URIs.
int Database::Impl::iter_next()
{
    Xapian::Database &d = view();
    if (&d != iter_db) {
        iter_stale = true;
        uri_walk.reset();
    }
    iter_db = &d;
    // (A record layout before the attribute slot has nothing to prefetch.)
    if (any_remote() && version >= schema::FIRST_COMPRESSED_VERSION) {
        if (!uri_walk)
            walk_uris(d);
        return walk_next(d);
    }
    const std::string prefix = schema::PREFIX_URI;
    if (iter_stale) {
        iter_group.clear();
        std::string from = prefix;
        if (iter_last) {
            schema::ValueTerm t = schema::uri_key(*iter_last);
            from = t.hashed ? std::string(schema::hashed_group(t.term)) : t.term;
        }
        iter_keys.emplace(*this, shards_of(d), from);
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
        const std::string *next = iter_keys->peek();
        if (!next)
            return 0;
        const std::string key = *next;
        if (!schema::is_hashed_term(key, prefix.size())) {
            const std::vector<Xapian::docid> holders = iter_keys->take(key);
            std::string uri = key.substr(prefix.size());
            if (holders.empty() || (iter_last && uri <= *iter_last))
                continue;
            iter_last = std::move(uri);
            return static_cast<int>(holders.front());
        }
        const std::string group(schema::hashed_group(key));
        while ((next = iter_keys->peek()) && next->starts_with(group))
            for (Xapian::docid id : iter_keys->take(std::string(*next))) {
                std::optional<std::string> uri = stored_uri(d, id);
                if (uri && (!iter_last || *uri > *iter_last))
                    iter_group.emplace_back(std::move(*uri), id);
            }
        std::sort(iter_group.begin(), iter_group.end(), std::greater<>());
    }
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
    Xapian::docid owner = m.find_uri(d, *uri);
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

// Each URI key against the documents it lists: held by one, each stored
// under that URI.
void check_uri_keys(const Database::Impl &m, const Xapian::Database &d, std::vector<std::string> &report)
{
    const std::string prefix = schema::PREFIX_URI;
    UriKeys keys(m, m.shards_of(d), prefix);
    while (const std::string *next = keys.peek()) {
        const std::string key = *next;
        const std::vector<Xapian::docid> holders = keys.take(key);
        const bool hashed = schema::is_hashed_term(key, prefix.size());
        const std::string shown = hashed ? std::string(schema::hashed_group(key).substr(prefix.size())) + "..."
                                         : key.substr(prefix.size());
        if (holders.size() > 1 && !hashed)
            report.push_back("URI " + shown + " held by " + std::to_string(holders.size()) + " documents");
        for (Xapian::docid id : holders) {
            std::string data;
            try {
                data = schema::stored_attrs(d.get_document(id), m.codec());
            } catch (const Xapian::DocNotFoundError &) {
                report.push_back("URI " + shown + " leads to document " + std::to_string(id) + ", which is gone");
                continue;
            }
            std::optional<std::string_view> uri;
            // A record that cannot be read is reported as the document's.
            if (!schema::find_stored_attr(data, "@uri", &uri))
                continue;
            if (!uri || schema::uri_key(*uri).term != key)
                report.push_back("URI " + shown + " leads to document " + std::to_string(id) + ", stored under " +
                                 (uri ? std::string(*uri) : std::string("no URI")));
        }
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
            const std::string &p = m.shards[i]->name();
            try {
                Xapian::Database shard = m.shards[i]->open_reader();
                // It may be a later revision than the one the handle read.
                std::vector<std::string> damage;
                load_dictionaries(shard, i, m.known.get(), &damage);
                for (const std::string &line : damage)
                    report->push_back("shard " + p + ": " + line);
                for (auto it = shard.postlist_begin(""); it != shard.postlist_end(""); ++it) {
                    seen++;
                    const Xapian::docid id = m.global_of(i, *it);
                    check_document(m, d, shard.get_document(*it), id, note);
                }
            } catch (const Xapian::Error &e) {
                report->push_back("shard " + p + ": " + describe(e));
            }
        }
        check_uri_keys(m, d, *report);
        if (seen != d.get_doccount())
            report->push_back("document count " + std::to_string(d.get_doccount()) + " but " +
                              std::to_string(seen) + " documents found");
    });
}

} // namespace est
