// How a shard finds its documents by URI. From URI_ENTRIES_VERSION on, each
// URI has an entry in the metadata of the shard that holds its document,
// listing the document's local id; shards before kept the URI as a term of
// the document. A term of a document cannot change without Xapian reading
// every term and position of it again, a metadata entry can, so a document
// that follows its renamed file changes no term at all.
#ifndef EST_URI_ENTRIES_H
#define EST_URI_ENTRIES_H

#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

#include "est/schema.h"

namespace est::schema {

inline constexpr int URI_ENTRIES_VERSION = 6;

// The key of uri's entry, and in a shard before URI_ENTRIES_VERSION the
// document's unique term: the prefix and the URI, long ones cut and hashed
// (value_term), so that their holders are checked against the stored URI.
ValueTerm uri_key(std::string_view uri);

// The local ids an entry lists: normally one; more only where one URI was
// stored twice, which the check reports.
std::vector<Xapian::docid> entry_ids(std::string_view entry);
std::vector<Xapian::docid> uri_holders(const Xapian::Database &shard, const std::string &key, bool entries);

// On the shard's writer; the entry is read back from the writer, which shows
// the changes not yet committed.
void add_uri_entry(Xapian::WritableDatabase &w, std::string_view uri, Xapian::docid local);
void remove_uri_entry(Xapian::WritableDatabase &w, std::string_view uri, Xapian::docid local);

// The documents stored under uri, whatever the layout of their shard.
Xapian::Query uri_query(std::string_view uri);

// Gives each shard of version FIELD_TERMS_VERSION its URI entries, each shard
// on a thread of its own: the entries and the new schema number in one
// commit, so a shard is found by the one layout or the other; then its
// documents lose their URI terms in committed batches, which the next open
// for writing goes on with when it was cut short. Shards of an earlier
// version keep their terms. True when every shard now has entries. A Xapian
// error of any shard is thrown once all are done.
bool add_missing_uri_entries(std::vector<Xapian::WritableDatabase> &shards);

} // namespace est::schema

#endif
