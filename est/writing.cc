// The write path: documents stored, removed and edited on the thread of
// their shard, and the commits (rolling ones during a burst, and every
// shard at once at a commit point) that make them last.
#include "est/database_impl.h"

#include <malloc.h>

#include <algorithm>

#include "est/field_terms.h"

namespace est {

namespace {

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

// On the shard's thread: the document local, xdoc, now stored under uri.
void move_uri(Xapian::WritableDatabase &w, Xapian::Document &xdoc, Xapian::docid local, const std::string *old_uri,
              const std::string &uri, int version)
{
    if (version >= schema::URI_ENTRIES_VERSION) {
        if (old_uri)
            schema::remove_uri_entry(w, *old_uri, local);
        schema::add_uri_entry(w, uri, local);
        return;
    }
    if (old_uri)
        xdoc.remove_term(schema::uri_key(*old_uri).term);
    xdoc.add_boolean_term(schema::uri_key(uri).term);
}

// On the shard's thread: the edit of document local. old holds its stored
// attributes where the caller read them, else they are read here; changes
// are the new attributes, all of them when whole, else those that change.
void store_edit(Xapian::WritableDatabase &w, Xapian::docid local, const std::optional<Document> &old_given,
                const Document &changes, bool whole, const std::string &old_uri, bool moved,
                const std::vector<schema::AttrIndex> &indexes, const ShardCodec &c)
{
    Xapian::Document xdoc = w.get_document(local);
    const std::string *from = old_uri.empty() ? nullptr : &old_uri;
    std::optional<Document> read;
    if (!old_given) {
        std::unique_ptr<Document> stored = schema::read_document(xdoc, c.codec(), false);
        if (!stored) {
            // Its attributes cannot be changed, but its URI follows the
            // file as the caller was told; the check reports the record.
            if (moved) {
                move_uri(w, xdoc, local, from, *changes.attr("@uri"), c.version);
                xdoc.add_value(schema::SLOT_URI, *changes.attr("@uri"));
                w.replace_document(local, xdoc);
            }
            return;
        }
        read.emplace(std::move(*stored));
    }
    const Document &old = old_given ? *old_given : *read;
    Document merged = whole ? changes : old;
    if (!whole)
        for (const auto &[name, value] : changes.attrs())
            merged.add_attr(name, value);
    if (moved)
        move_uri(w, xdoc, local, from, *merged.attr("@uri"), c.version);
    if (index_entries_change(old, merged, indexes)) {
        schema::remove_index_entries(xdoc, old, indexes);
        schema::add_index_entries(xdoc, merged, indexes);
    }
    // Field terms follow the attributes, and the folder the URI names.
    if (schema::field_terms_differ(old, merged)) {
        schema::remove_field_terms(xdoc, old);
        schema::add_field_terms(xdoc, merged);
    }
    // The texts are read only where the layout keeps them in one record
    // with the attributes.
    if (!schema::store_attributes(xdoc, merged, c.codec())) {
        std::unique_ptr<Document> full = schema::read_document(xdoc, c.codec(), true);
        if (!full)
            throw Xapian::DatabaseCorruptError("stored record of document " + std::to_string(local) +
                                               " cannot be read");
        Document record = merged;
        for (const std::string &t : full->texts())
            record.add_text(t);
        for (const std::string &t : full->hidden_texts())
            record.add_hidden_text(t);
        schema::store_record(xdoc, record, c.codec());
    }
    w.replace_document(local, xdoc);
}

} // namespace

bool Database::Impl::need_writer()
{
    // A write reads what it changes as it is now, and so does every read
    // after it.
    if (committed_scopes > 0)
        scope_on_rdb = false;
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
    for (const auto &shard : shards)
        if (auto f = shard->writer->failure()) {
            fail_shard(*f);
            return false;
        }
    return true;
}

void Database::Impl::submit(std::size_t shard, ShardWriter::Work work)
{
    ShardWriter &w = *shards[shard]->writer;
    if (!w.submit(std::move(work)))
        throw ShardFailed{*w.failure()};
}

// Waits until every shard has done its work.
void Database::Impl::settle()
{
    for (const auto &shard : shards)
        if (!shard->writer->wait_idle())
            throw ShardFailed{*shard->writer->failure()};
}

bool Database::Impl::any_busy() const
{
    return std::any_of(shards.begin(), shards.end(), [](const auto &shard) { return shard->writer->busy(); });
}

// Commits every shard, in parallel, and waits for all of them.
void Database::Impl::commit(bool sync_unsynced)
{
    auto start = Clock::now();
    int changes = pending_changes;
    for (std::size_t i = 0; i < shard_count(); i++)
        submit(i, [](Xapian::WritableDatabase &w) { w.commit(); });
    settle();
    // A commit point makes everything before it last, a system crash too.
    if (unsynced && sync_unsynced)
        set_syncs(true);
    pending_bytes = 0;
    for (const auto &shard : shards)
        shard->pending_bytes = 0;
    flow = 0;
    pending_changes = 0;
    touched = Touched();
    older.clear();
    reopen_readers();
    iter_stale = true;
    uri_walk.reset();
    tighten_modes(path);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    inform("committed %d changes (%u documents) in %.3f s", changes, rdb.get_doccount(), secs);
}

void Database::Impl::changed(std::size_t shard, long long bytes)
{
    iter_stale = true;
    uri_walk.reset();
    hit_uris.clear();
    pending_bytes += bytes;
    shards[shard]->pending_bytes += bytes;
    pending_changes++;
    flow += bytes;
    if (flow > cache_limit / static_cast<long long>(shard_count()))
        roll();
}

void Database::Impl::roll()
{
    flow = 0;
    const std::size_t s = rolls % shard_count();
    const std::uint64_t n = ++rolls;
    pending_bytes -= shards[s]->pending_bytes;
    shards[s]->pending_bytes = 0;
    touched.closed_by = n;
    older.push_back(std::move(touched));
    touched = Touched();
    submit(s, [n, done = &shards[s]->rolled](Xapian::WritableDatabase &w) {
        w.commit();
        done->store(n, std::memory_order_release);
    });
    forget_committed();
    // Once a round of the shards: the buffers their commits freed go
    // back to the system instead of staying in the threads' arenas.
    if (n % shard_count() == 0)
        malloc_trim(0);
}

// The generation closed by rolling commit c is in the shards once the
// commits c to c+S-1, one on each shard, are done.
bool Database::Impl::in_every_shard(std::uint64_t c) const
{
    const std::uint64_t count = shard_count();
    if (c + count - 1 > rolls)
        return false;
    for (std::uint64_t t = c; t < c + count; t++)
        if (shards[(t - 1) % count]->rolled.load(std::memory_order_acquire) < t)
            return false;
    return true;
}

void Database::Impl::forget_committed()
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

// The id stored under uri now: the changes since the last commit point
// first, the last commit for the rest; 0 when none.
Xapian::docid Database::Impl::current_id(std::string_view uri)
{
    if (!writable)
        return find_uri(rdb, uri);
    const std::string key(uri);
    std::optional<Xapian::docid> id = newest_touch([&](const Touched &g) -> std::optional<Xapian::docid> {
        auto it = g.uris.find(key);
        return it != g.uris.end() ? std::optional<Xapian::docid>(it->second) : std::nullopt;
    });
    return id ? *id : find_uri(rdb, uri);
}

// The URI of the stored document id, nullopt when there is none.
std::optional<std::string> Database::Impl::current_uri(Xapian::docid id)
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
    // The slot spares unpacking the attributes; documents written before
    // it, and those without a URI, have it empty.
    if (std::string slot = xdoc.get_value(schema::SLOT_URI); !slot.empty())
        return slot;
    std::optional<std::string_view> uri;
    const std::string data = schema::stored_attrs(xdoc, codec());
    if (!schema::find_stored_attr(data, "@uri", &uri))
        unreadable(id);
    return uri ? std::optional<std::string>(*uri) : std::optional<std::string>(std::string());
}

// Queues doc to be stored as id on its shard, where its terms are made.
void Database::Impl::store(const Document &doc, Xapian::docid id)
{
    const std::string &uri = *doc.attr("@uri");
    touched.uris[uri] = id;
    touched.ids[id] = uri;
    touched.removed.erase(id);
    submit(shard_of(id), [doc, local = local_of(id), idx = index_list,
                          c = shard_codec(shard_of(id))](Xapian::WritableDatabase &w) {
        Xapian::Document xdoc = schema::make_document(doc, *idx, c.codec());
        schema::add_field_terms(xdoc, doc);
        w.replace_document(local, xdoc);
        if (c.version >= schema::URI_ENTRIES_VERSION)
            schema::add_uri_entry(w, *doc.attr("@uri"), local);
    });
    long long bytes = 0;
    for (const std::string &t : doc.texts())
        bytes += static_cast<long long>(t.size());
    changed(shard_of(id), bytes * 2 + 256);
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
        m.submit(m.shard_of(did), [local = m.local_of(did), uri = *uri,
                                   entries = m.version >= schema::URI_ENTRIES_VERSION](Xapian::WritableDatabase &w) {
            w.delete_document(local);
            if (entries && !uri.empty())
                schema::remove_uri_entry(w, uri, local);
        });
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
    if (doc.id() <= 0 || !doc.attr("@uri")) {
        m.ecode = ERRINVAL;
        return false;
    }
    return m.edit(static_cast<Xapian::docid>(doc.id()), doc, true);
}

bool Database::edit_attrs(int id, const Document &changes)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (id <= 0) {
        m.ecode = ERRINVAL;
        return false;
    }
    return m.edit(static_cast<Xapian::docid>(id), changes, false);
}

bool Database::Impl::edit(Xapian::docid id, const Document &attrs, bool whole)
{
    int refusal = ERRNOERR;
    bool ok = run([&] {
        // Replacing them all, the record is read here, so that one that
        // cannot be read fails the edit; else it is read on the shard's
        // thread, beside the other shards' work, and only its URI here.
        std::unique_ptr<Document> old;
        std::optional<std::string> old_uri;
        if (whole) {
            // The document read here goes before the shard's thread is
            // given work again.
            old = schema::read_document(view_of(id).get_document(id), codec(), false);
            if (!old)
                unreadable(id);
            const std::string *u = old->attr("@uri");
            old_uri = u ? *u : std::string();
        } else {
            old_uri = current_uri(id);
            if (!old_uri) {
                refusal = ERRNOITEM;
                return;
            }
        }
        const std::string *given = attrs.attr("@uri");
        const std::string uri = given ? *given : *old_uri;
        const bool moved = uri != *old_uri;
        if (uri.empty()) {
            refusal = ERRINVAL;
            return;
        }
        if (moved) {
            const Xapian::docid other = current_id(uri);
            if (other != 0 && other != id) {
                refusal = ERRINVAL;
                return;
            }
            if (!old_uri->empty())
                touched.uris[*old_uri] = 0;
            touched.uris[uri] = id;
        }
        touched.ids[id] = uri;
        Document edited;
        for (const auto &[name, value] : attrs.attrs())
            edited.add_attr(name, value);
        submit(shard_of(id), [old = old ? std::optional<Document>(std::move(*old)) : std::nullopt,
                              edited = std::move(edited), old_uri = *old_uri, moved, whole, local = local_of(id),
                              idx = index_list, c = shard_codec(shard_of(id))](Xapian::WritableDatabase &w) {
            store_edit(w, local, old, edited, whole, old_uri, moved, *idx, c);
        });
        changed(shard_of(id), 256);
    });
    if (ok && refusal != ERRNOERR) {
        ecode = refusal;
        return false;
    }
    return ok;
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
        for (std::size_t i = 0; i < m.shard_count(); i++)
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

} // namespace est
