/*
 * Keeps, in each shard, a metadata entry per URI that lists local document ids as decimal text,
 * and converts shards that hold URIs as document terms instead. Adding and removing share one
 * cycle: read the entry under the URI's key, parse it, change the list and write it back, without
 * committing, so the caller's next commit makes it last. The upgrade runs once per shard: it
 * collects the URI terms, writes entries from them if the version calls for it, then strips the
 * terms.
 */
#include "est/uri_entries.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "est/field_terms.h"
#include "est/shard.h"

namespace est::schema {

namespace {

// Documents that lose their URI term per commit of the upgrade: each
// rewrite reads all of the document's terms and positions.
constexpr std::size_t STRIP_BATCH = 5000;

std::string format_ids(const std::vector<Xapian::docid> &ids)
{
    std::string out;
    for (Xapian::docid id : ids) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(id);
    }
    return out;
}

// A shard without a stored number counts as version 0; text that is not a number makes std::stoi
// throw.
int shard_version(const Xapian::Database &d)
{
    const std::string v = d.get_metadata(KEY_SCHEMA);
    return v.empty() ? 0 : std::stoi(v);
}

// Every URI term of the shard with the documents that hold it, read before
// anything is written: a list is not to be walked while it changes.
std::vector<std::pair<std::string, std::vector<Xapian::docid>>> uri_terms(const Xapian::Database &d)
{
    std::vector<std::pair<std::string, std::vector<Xapian::docid>>> out;
    for (auto t = d.allterms_begin(PREFIX_URI); t != d.allterms_end(PREFIX_URI); ++t) {
        std::vector<Xapian::docid> ids(d.postlist_begin(*t), d.postlist_end(*t));
        if (!ids.empty())
            out.emplace_back(*t, std::move(ids));
    }
    return out;
}

void strip_uri_terms(Xapian::WritableDatabase &w,
                     const std::vector<std::pair<std::string, std::vector<Xapian::docid>>> &terms)
{
    std::size_t done = 0;
    for (const auto &[term, ids] : terms)
        for (Xapian::docid id : ids) {
            Xapian::Document xdoc = w.get_document(id);
            xdoc.remove_term(term);
            w.replace_document(id, xdoc);
            if (++done % STRIP_BATCH == 0)
                w.commit();
        }
    // Commits what the last full batch left over: of 12000 removals, 5000 and 10000 commit in the
    // loop and the final 2000 here.
    w.commit();
}

// False for a shard whose records are of a layout before field terms.
bool add_missing_to_shard(Xapian::WritableDatabase &w)
{
    const int version = shard_version(w);
    if (version < FIELD_TERMS_VERSION)
        return false;
    // Read whatever the version: a shard already at URI_ENTRIES_VERSION may still hold terms from
    // a strip that was cut short, and those are removed below.
    const auto terms = uri_terms(w);
    if (version < URI_ENTRIES_VERSION) {
        for (const auto &[term, ids] : terms)
            w.set_metadata(term, format_ids(ids));
        w.set_metadata(KEY_SCHEMA, std::to_string(URI_ENTRIES_VERSION));
        w.commit();
    }
    if (!terms.empty())
        strip_uri_terms(w, terms);
    return true;
}

} // namespace

ValueTerm uri_key(std::string_view uri) { return value_term(PREFIX_URI, uri); }

// Reading stops at the first thing that is not a positive id and keeps the ids before it. For "7
// 12", 7 is parsed, the space skipped, then 12 ends the text; an empty entry gives no ids.
std::vector<Xapian::docid> entry_ids(std::string_view entry)
{
    std::vector<Xapian::docid> ids;
    const char *p = entry.data();
    const char *end = p + entry.size();
    while (p < end) {
        Xapian::docid id = 0;
        auto [next, ec] = std::from_chars(p, end, id);
        if (ec != std::errc() || id == 0)
            break;
        ids.push_back(id);
        p = next < end && *next == ' ' ? next + 1 : end;
    }
    return ids;
}

std::vector<Xapian::docid> uri_holders(const Xapian::Database &shard, const std::string &key, bool entries)
{
    if (entries)
        return entry_ids(shard.get_metadata(key));
    return std::vector<Xapian::docid>(shard.postlist_begin(key), shard.postlist_end(key));
}

// Adding an id already listed writes nothing, and the sort keeps the list ascending whatever the
// order of adding: 9 added to "4 12" gives "4 9 12".
void add_uri_entry(Xapian::WritableDatabase &w, std::string_view uri, Xapian::docid local)
{
    const std::string key = uri_key(uri).term;
    std::vector<Xapian::docid> ids = entry_ids(w.get_metadata(key));
    if (std::find(ids.begin(), ids.end(), local) != ids.end())
        return;
    ids.push_back(local);
    std::sort(ids.begin(), ids.end());
    w.set_metadata(key, format_ids(ids));
}

// Other ids listed under the same URI stay; an id not listed changes nothing.
void remove_uri_entry(Xapian::WritableDatabase &w, std::string_view uri, Xapian::docid local)
{
    const std::string key = uri_key(uri).term;
    std::vector<Xapian::docid> ids = entry_ids(w.get_metadata(key));
    auto at = std::find(ids.begin(), ids.end(), local);
    if (at == ids.end())
        return;
    ids.erase(at);
    // An empty value removes the entry.
    w.set_metadata(key, format_ids(ids));
}

Xapian::Query uri_query(std::string_view uri)
{
    const std::string whole(uri);
    // The term matches documents that still carry it; the range, with both ends equal, matches
    // those whose slot holds exactly this URI, so documents without the term are found too.
    return Xapian::Query(Xapian::Query::OP_OR, Xapian::Query(uri_key(uri).term),
                         Xapian::Query(Xapian::Query::OP_VALUE_RANGE, SLOT_URI, whole, whole));
}

bool add_missing_uri_entries(std::vector<Xapian::WritableDatabase> &shards)
{
    return upgrade_each_shard(shards, [&](Xapian::WritableDatabase &w) { return add_missing_to_shard(w); });
}

} // namespace est::schema
