// How documents are laid out in the Xapian database: term prefixes, value
// slots and the stored record. Shared by the database and the phrase parser.
#ifndef EST_SCHEMA_H
#define EST_SCHEMA_H

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "est/document.h"

namespace est::schema {

// Bumped whenever the layout below changes incompatibly; a database with a
// larger number is refused.
inline constexpr int VERSION = 1;
inline constexpr const char *KEY_SCHEMA = "schema";
inline constexpr const char *KEY_ATTR_INDEXES = "attr-indexes";
// The marker that tells our databases from any other Xapian database.
inline constexpr const char *KEY_FORMAT = "format";
inline constexpr const char *FORMAT_NAME = "skerry-est";

// Text terms are lower case and never start with an ASCII capital, so these
// prefixes cannot collide with them.
inline constexpr const char *PREFIX_URI = "Q";
inline constexpr Xapian::valueno SLOT_CDATE = 1;
inline constexpr Xapian::valueno SLOT_MDATE = 2;
// Attribute index n uses slots FIRST_INDEX_SLOT + 2n (the value, or the number
// for a num index) and FIRST_INDEX_SLOT + 2n + 1 (the value reversed).
inline constexpr Xapian::valueno FIRST_INDEX_SLOT = 16;
// Hidden texts start this many positions after the texts so that no phrase
// spans both, and each hidden text as far from the one before.
inline constexpr Xapian::termpos HIDDEN_GAP = 100;

// A term that holds a value exactly, or, when the value is too long for a
// Xapian term, a cut value plus a hash. hashed tells the caller to check the
// stored value.
struct ValueTerm {
    std::string term;
    bool hashed;
};
ValueTerm value_term(std::string_view prefix, std::string_view value);
ValueTerm uri_term(std::string_view uri);
// Whether a term made by value_term with a prefix of prefix_size bytes holds
// a hash, and the part that all long values with the same start share.
bool is_hashed_term(std::string_view term, std::size_t prefix_size);
std::string_view hashed_group(std::string_view term);
std::string index_term_prefix(std::size_t index_no);

enum class IndexType { SEQ = 0, STR = 1, NUM = 2 };
struct AttrIndex {
    std::string name;
    IndexType type;
    std::size_t number; // position in the metadata list, fixes its terms and slots
};
std::vector<AttrIndex> parse_indexes(std::string_view metadata);
std::string format_indexes(const std::vector<AttrIndex> &indexes);
const char *index_type_name(IndexType type);

// The stored record: attributes, then texts, then hidden texts, each length
// prefixed, so a fetch without texts stops after the attributes.
std::string encode_record(const Document &doc);
// Null when the record is damaged.
std::unique_ptr<Document> decode_record(std::string_view data, bool with_texts);
// Only the attributes, as views into data; false when damaged.
bool decode_attrs(std::string_view data,
                  std::vector<std::pair<std::string_view, std::string_view>> *attrs);

// The terms, positions and values of a document for the given indexes.
Xapian::Document make_document(const Document &doc, const std::vector<AttrIndex> &indexes);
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
