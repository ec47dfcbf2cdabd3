// The terms that serve searches by field (est/fields.h), kept beside a
// document's attribute-index entries.
#ifndef EST_FIELD_TERMS_H
#define EST_FIELD_TERMS_H

#include <vector>

#include <xapian.h>

#include "est/document.h"
#include "est/fields.h"
#include "est/schema.h"

namespace est::schema {

// The first schema version whose documents carry field terms.
inline constexpr int FIELD_TERMS_VERSION = 5;

void add_field_terms(Xapian::Document &xdoc, const Document &doc);
void remove_field_terms(Xapian::Document &xdoc, const Document &doc);
// Whether a document edited from a to b needs other field terms. An edit
// that needs none leaves the terms alone, which Xapian would otherwise all
// read again.
bool field_terms_differ(const Document &a, const Document &b);

// Gives every document of each shard whose schema predates field terms its
// terms, each shard on a thread of its own, committing in batches and the
// new schema number last: a shard cut short is done again from the start at
// its next open. Shards of a record layout before FIRST_COMPRESSED_VERSION
// are left as they are (a rebuild brings them up to date). True when every
// shard now has field terms. A Xapian error of any shard is thrown once all
// are done.
bool add_missing_field_terms(std::vector<Xapian::WritableDatabase> &shards, const Codec &codec);

Xapian::Query field_query(const FieldQuery &query, const Xapian::Database &db);

} // namespace est::schema

#endif
