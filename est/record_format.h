// The fixed names and numbers of a shard's layout: its schema versions,
// metadata keys and value slots. Below both the record layout
// (est/schema.h) and the record dictionaries (est/dictionary.h), which
// repack records in place and so must know where they lie.
#ifndef EST_RECORD_FORMAT_H
#define EST_RECORD_FORMAT_H

#include <xapian.h>

namespace est::schema {

// Bumped whenever the layout of est/schema.h changes incompatibly; a database with a
// larger number is refused. Version 1 lacks the attribute slot and the
// reversed index terms: it is read as it is (STREW by value range, attributes
// from the record) and brought up to date to version 2 when opened for
// writing. Version 2 keeps the whole record, attributes included, in the
// document data; version 3 keeps the attributes in their slot only and the
// texts compressed in the data. Databases of versions 1 and 2 keep their own
// record layout until they are rebuilt. Version 4 is version 3 whose records
// may be packed with a dictionary of their shard (est/dictionary.h); a
// version 3 shard becomes one when its first dictionaries are trained, so
// the shards of one casket may be of either. Version 5 adds the field terms
// (est/field_terms.h); a shard of version 3 or 4 gets them when it is opened
// for writing. Version 6 finds documents by URI through metadata entries
// instead of terms (est/uri_entries.h); a shard of version 5 gets them when
// it is opened for writing.
inline constexpr int VERSION = 6;
inline constexpr int OLDEST_VERSION = 1;
inline constexpr int FIRST_COMPRESSED_VERSION = 3;
inline constexpr const char *KEY_SCHEMA = "schema";
inline constexpr const char *KEY_ATTR_INDEXES = "attr-indexes";
// The marker that tells our databases from any other Xapian database.
inline constexpr const char *KEY_FORMAT = "format";
inline constexpr const char *FORMAT_NAME = "skerry-est";

// Text terms are lower case and never start with an ASCII capital, so these
// prefixes cannot collide with them.
// The URI terms of shards before version 6, and the keys of their URI
// entries from then on: the other metadata keys are lower case.
inline constexpr const char *PREFIX_URI = "Q";
inline constexpr Xapian::valueno SLOT_CDATE = 1;
inline constexpr Xapian::valueno SLOT_MDATE = 2;
// The attribute part of the record again, so that a fetch without texts
// reads neither the texts nor their decompression.
inline constexpr Xapian::valueno SLOT_ATTRS = 3;
// "@uri" alone, the one attribute a list of hits needs.
inline constexpr Xapian::valueno SLOT_URI = 4;
// The attributes a line per hit shows (schema::SUMMARY_ATTRS) once more,
// unpacked: a list of tens of thousands of hits reads them without unpacking
// a record each. Empty in a document stored before the slot was added.
inline constexpr Xapian::valueno SLOT_SUMMARY = 5;
// Attribute index n uses slots FIRST_INDEX_SLOT + 2n (the value, or the number
// for a num index) and FIRST_INDEX_SLOT + 2n + 1 (the value reversed).
inline constexpr Xapian::valueno FIRST_INDEX_SLOT = 16;
// Hidden texts start this many positions after the texts so that no phrase
// spans both, and each hidden text as far from the one before.
inline constexpr Xapian::termpos HIDDEN_GAP = 100;

} // namespace est::schema

#endif
