// How documents are laid out in the Xapian database: the terms, the value
// slots' contents and the stored record. Shared by the database and the
// phrase parser.
#ifndef EST_SCHEMA_H
#define EST_SCHEMA_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "est/document.h"
#include "est/record_format.h"

namespace est {
class Dictionaries;
struct NewestDictionaries;
} // namespace est

namespace est::schema {

// A term that holds a value exactly, or, when the value is too long for a
// Xapian term, a cut value plus a hash. hashed tells the caller to check the
// stored value.
struct ValueTerm {
    std::string term;
    bool hashed;
};
ValueTerm value_term(std::string_view prefix, std::string_view value);
// The start shared by the terms of every value that begins with start; hashed
// when start is too long to tell them apart exactly.
ValueTerm value_prefix_term(std::string_view prefix, std::string_view start);
// Whether a term made by value_term with a prefix of prefix_size bytes holds
// a hash, and the part that all long values with the same start share.
bool is_hashed_term(std::string_view term, std::size_t prefix_size);
std::string_view hashed_group(std::string_view term);
std::string index_term_prefix(std::size_t index_no);
// The terms of a string index's values reversed, which serve STREW.
std::string reversed_term_prefix(std::size_t index_no);

enum class IndexType { SEQ = 0, STR = 1, NUM = 2 };
struct AttrIndex {
    std::string name;
    IndexType type;
    std::size_t number; // position in the metadata list, fixes its terms and slots
};
std::vector<AttrIndex> parse_indexes(std::string_view metadata);
std::string format_indexes(const std::vector<AttrIndex> &indexes);
const char *index_type_name(IndexType type);

// The attributes kept in SLOT_SUMMARY: a hit's date, sender and subject.
inline constexpr std::string_view SUMMARY_ATTRS[] = {"@cdate", "from", "@author", "subject", "@title"};
bool is_summary_attr(std::string_view name);

// How the records of a casket are read and written: its schema version, the
// dictionaries its records may name, and, on a shard's writer thread, that
// shard's newest dictionaries, which new records are packed with.
struct Codec {
    int version = VERSION;
    const Dictionaries *known = nullptr;
    const NewestDictionaries *newest = nullptr;
};

// The stored record: attributes, then texts, then hidden texts, each length
// prefixed, so a fetch without texts stops after the attributes. From
// version 3 on the attributes live in their slot alone and the data holds
// the two text lists, each part compressed.
std::string encode_record(const Document &doc, const Codec &codec);
// Only the attributes, as views into data; false when damaged. data is a
// whole record or the attribute part alone.
bool decode_attrs(std::string_view data,
                  std::vector<std::pair<std::string_view, std::string_view>> *attrs);
// One attribute of data (as decode_attrs reads it) into *value, nullopt when
// absent; false when damaged.
bool find_stored_attr(std::string_view data, std::string_view name, std::optional<std::string_view> *value);
// Sets the record and the attribute slot of xdoc from doc.
// Stores doc's attributes in place of the record's, its texts left as
// they are; false for a layout that keeps the two together, whose whole
// record is then stored again.
bool store_attributes(Xapian::Document &xdoc, const Document &doc, const Codec &codec);
void store_record(Xapian::Document &xdoc, const Document &doc, const Codec &codec);
// The attribute part of a stored document, as decode_attrs reads it: the
// slot where it is set, the whole record for a document written before the
// slot existed.
std::string stored_attrs(const Xapian::Document &xdoc, const Codec &codec);
// The same from the slot's value alone (as a value stream gives it).
std::string attrs_of_slot(std::string value, const Codec &codec);
// The stored document; null when its record is damaged.
std::unique_ptr<Document> read_document(const Xapian::Document &xdoc, const Codec &codec, bool with_texts);
// Adds what a version 1 document lacks; doc holds its attributes.
void upgrade_document(Xapian::Document &xdoc, const Document &doc, const std::vector<AttrIndex> &indexes);

// The terms, positions and values of a document for the given indexes, laid
// out as the codec's schema version reads them. The field terms, which sit
// above this layout (est/field_terms.h), are the caller's to add.
Xapian::Document make_document(const Document &doc, const std::vector<AttrIndex> &indexes, const Codec &codec);
// Adds (or removes) the attribute-index terms and slots of doc's attributes.
void add_index_entries(Xapian::Document &xdoc, const Document &doc,
                       const std::vector<AttrIndex> &indexes);
void remove_index_entries(Xapian::Document &xdoc, const Document &doc,
                          const std::vector<AttrIndex> &indexes);

std::string reversed(std::string_view s);

// A number as a slot value whose byte order is the numeric order.
std::string encode_number(long long n);

} // namespace est::schema

#endif
