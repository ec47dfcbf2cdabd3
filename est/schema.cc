/*
 * Converts a document to a Xapian document and back, and fixes the bytes of its terms, value slots
 * and data. On the way in, make_document adds the postings, then add_index_entries the index terms
 * and slots, then store_record the record itself. On the way out, read_document walks the same
 * length-prefixed lists through a Reader that remembers the first failure. The version in the
 * Codec decides the layout: below FIRST_COMPRESSED_VERSION the data holds attributes and texts
 * unpacked, from it on the attributes live packed in SLOT_ATTRS and the data holds only packed
 * texts. Writers and readers must therefore agree on both version and list order.
 */
#include "est/schema.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "est/attrexpr.h"
#include "est/dictionary.h"
#include "est/tokenizer.h"
#include "est/uri_entries.h"

namespace est::schema {

namespace {

// Values up to this length are held in a term as they are; longer ones are
// cut and hashed, which makes their terms longer than any unhashed one, so
// the two forms never meet.
constexpr std::size_t MAX_PLAIN_VALUE = 160;
// "\xff" and 16 hexadecimal digits.
constexpr std::size_t HASH_SIZE = 17;

// 64-bit FNV-1a over the bytes. The result ends up in stored terms, so any change here would leave
// the hashed terms of existing shards unfindable.
std::uint64_t fnv1a(std::string_view s)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

// Writes seven bits a byte, lowest first, with the top bit set on all but the last byte: 300
// becomes 0xAC 0x02, and 0 is a single zero byte.
void put_varint(std::string &out, std::size_t n)
{
    while (n >= 0x80) {
        out.push_back(static_cast<char>((n & 0x7f) | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<char>(n));
}

// The length goes first, so a string may hold any bytes, line ends and zeros included, without
// escaping.
void put_string(std::string &out, std::string_view s)
{
    put_varint(out, s.size());
    out.append(s);
}

// Reads what put_varint and put_string wrote. Once ok is false it stays false and further reads
// give 0 or an empty view, so a caller may read several items and check once. The views point into
// data, which must outlive them.
struct Reader {
    std::string_view data;
    std::size_t at = 0;
    bool ok = true;

    std::size_t varint()
    {
        std::size_t n = 0;
        for (int shift = 0; ok; shift += 7) {
            // A shift of 56 is the last one taken, so a number has at most nine bytes and the
            // shift stays below 64.
            if (at >= data.size() || shift > 56) {
                ok = false;
                break;
            }
            unsigned char c = static_cast<unsigned char>(data[at++]);
            n |= static_cast<std::size_t>(c & 0x7f) << shift;
            if (!(c & 0x80))
                return n;
        }
        return 0;
    }
    std::string_view string()
    {
        std::size_t n = varint();
        // Compares with what is left instead of adding n to at, since a damaged length could make
        // that sum wrap round. at never passes data.size(), so the subtraction cannot.
        if (!ok || n > data.size() - at) {
            ok = false;
            return {};
        }
        std::string_view s = data.substr(at, n);
        at += n;
        return s;
    }
};

// Leaves in next the position after the highest one used, or base when the text has no tokens.
// base is a copy, so a caller may pass the same variable for both.
void append_texts(Xapian::Document &xdoc, const std::string &text, Xapian::termpos base,
                  Xapian::termpos *next)
{
    *next = base;
    for (const Token &t : tokenize(text)) {
        xdoc.add_posting(t.term, base + t.pos);
        *next = std::max(*next, base + t.pos + 1);
    }
}

// A term may be missing from a document that predates its index or the
// schema version that added it.
void remove_term_if_present(Xapian::Document &xdoc, const std::string &term)
{
    try {
        xdoc.remove_term(term);
    } catch (const Xapian::InvalidArgumentError &) {
    }
}

void date_slot(Xapian::Document &xdoc, const Document &doc, const char *name, Xapian::valueno slot)
{
    if (const std::string *v = doc.attr(name))
        xdoc.add_value(slot, encode_number(read_number(*v)));
}

} // namespace

// The flag tells whether the value was cut. The hash covers the whole value, so two long values
// with the same first 160 bytes still get different terms: one of 161 bytes gives the prefix, 160
// bytes of value and 17 of hash.
ValueTerm value_term(std::string_view prefix, std::string_view value)
{
    std::string term(prefix);
    if (value.size() <= MAX_PLAIN_VALUE) {
        term.append(value);
        return {std::move(term), false};
    }
    term.append(value.substr(0, MAX_PLAIN_VALUE));
    char hash[20];
    // The 0xff byte, 16 digits and the closing zero take 18 of the 20 bytes.
    std::snprintf(hash, sizeof hash, "\xff%016llx", static_cast<unsigned long long>(fnv1a(value)));
    term.append(hash);
    return {std::move(term), true};
}

bool is_summary_attr(std::string_view name)
{
    return std::find(std::begin(SUMMARY_ATTRS), std::end(SUMMARY_ATTRS), name) != std::end(SUMMARY_ATTRS);
}

// Each value that begins with start has a term that begins with this one, whether its own term is
// plain or hashed. When the flag is true, start was cut, and the terms found may belong to values
// that differ from it after byte 160.
ValueTerm value_prefix_term(std::string_view prefix, std::string_view start)
{
    std::string term(prefix);
    term.append(start.substr(0, MAX_PLAIN_VALUE));
    return {std::move(term), start.size() > MAX_PLAIN_VALUE};
}

// prefix_size must be the length of the prefix the term was built with. The size is tested first,
// which keeps the index in range.
bool is_hashed_term(std::string_view term, std::size_t prefix_size)
{
    return term.size() == prefix_size + MAX_PLAIN_VALUE + HASH_SIZE &&
           static_cast<unsigned char>(term[prefix_size + MAX_PLAIN_VALUE]) == 0xff;
}

// Drops the 16 digits but keeps the 0xff, so the hashed terms of all values that share a prefix
// and their first 160 bytes give the same group. Meant for terms that pass is_hashed_term; the
// view points into term.
std::string_view hashed_group(std::string_view term) { return term.substr(0, term.size() - HASH_SIZE + 1); }

// The colon ends the number, so that the terms of index 1 are not mixed with those of index 12 in
// a search by prefix.
std::string index_term_prefix(std::size_t index_no) { return "XA" + std::to_string(index_no) + ":"; }

std::string reversed_term_prefix(std::size_t index_no) { return "XR" + std::to_string(index_no) + ":"; }

const char *index_type_name(IndexType type)
{
    switch (type) {
    case IndexType::SEQ:
        return "seq";
    case IndexType::STR:
        return "str";
    case IndexType::NUM:
        return "num";
    }
    return "seq";
}

// Reads the lines of format_indexes. An index's number is its place among the lines accepted:
// "a=str\nb=num\n" gives a the number 0 and b the number 1. Slots and term prefixes derive from
// that number, so reordering the list would point indexes at each other's entries. An unknown type
// reads as SEQ.
std::vector<AttrIndex> parse_indexes(std::string_view metadata)
{
    std::vector<AttrIndex> out;
    std::size_t from = 0;
    while (from < metadata.size()) {
        std::size_t nl = metadata.find('\n', from);
        if (nl == std::string_view::npos)
            nl = metadata.size();
        std::string_view line = metadata.substr(from, nl - from);
        from = nl + 1;
        // The last '=' divides the line, so a name may contain one itself.
        std::size_t eq = line.rfind('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view type = line.substr(eq + 1);
        IndexType t = type == "str" ? IndexType::STR : type == "num" ? IndexType::NUM : IndexType::SEQ;
        out.push_back({std::string(line.substr(0, eq)), t, out.size()});
    }
    return out;
}

// The number is not written, only implied by the order, so the indexes must come in the order of
// their numbers.
std::string format_indexes(const std::vector<AttrIndex> &indexes)
{
    std::string out;
    for (const AttrIndex &ix : indexes) {
        out += ix.name;
        out += '=';
        out += index_type_name(ix.type);
        out += '\n';
    }
    return out;
}

namespace {

// The dictionary new records of this shard are packed with, when it has one.
const ZSTD_CDict *packing_dict(const Codec &codec, RecordPart part)
{
    // Null stands for packing without a dictionary, which also happens when the newest set has one
    // for the other part only.
    if (!codec.newest)
        return nullptr;
    const auto &dict = part == RecordPart::ATTRS ? codec.newest->attrs : codec.newest->texts;
    return dict ? dict->for_packing() : nullptr;
}

// The one walk over a stored list of attributes: visit gets each name and
// value and returns false to stop early.
template <class Visit> void walk_attrs(Reader &r, Visit &&visit)
{
    // A damaged count does no harm, as the loop ends at the first read that fails. After an early
    // stop the reader stands inside the list, so nothing may be read after it from the same
    // reader.
    std::size_t n = r.varint();
    for (std::size_t i = 0; r.ok && i < n; i++) {
        std::string_view name = r.string();
        std::string_view value = r.string();
        if (r.ok && !visit(name, value))
            return;
    }
}

// Leaves the reader right behind the list, which lets decode_texts call it twice in a row.
template <class Visit> void walk_texts(Reader &r, Visit &&visit)
{
    std::size_t n = r.varint();
    for (std::size_t i = 0; r.ok && i < n; i++) {
        std::string_view t = r.string();
        if (r.ok)
            visit(t);
    }
}

// The count, then name and value in turn: a single attribute "a" with value "bc" gives the bytes
// 1, 1, 'a', 2, 'b', 'c'.
std::string encode_attrs(const Document &doc)
{
    std::string out;
    put_varint(out, doc.attrs().size());
    for (const auto &[name, value] : doc.attrs()) {
        put_string(out, name);
        put_string(out, value);
    }
    return out;
}

// The summary attributes doc has, as decode_attrs reads them.
std::string encode_summary(const Document &doc)
{
    // The count precedes the pairs, so the attributes present are counted in a pass of their own,
    // by the same test as below.
    std::size_t present = 0;
    for (std::string_view name : SUMMARY_ATTRS)
        present += doc.attr(name) != nullptr;
    std::string out;
    put_varint(out, present);
    for (std::string_view name : SUMMARY_ATTRS)
        if (const std::string *value = doc.attr(name)) {
            put_string(out, name);
            put_string(out, *value);
        }
    return out;
}

// Appends, so that the lists can follow the attributes in an older record. Both counts are written
// even when zero, since decode_texts expects two lists.
void encode_texts(std::string &out, const Document &doc)
{
    put_varint(out, doc.texts().size());
    for (const std::string &t : doc.texts())
        put_string(out, t);
    put_varint(out, doc.hidden_texts().size());
    for (const std::string &t : doc.hidden_texts())
        put_string(out, t);
}

// The stored texts were squeezed when they were added, so adding them again
// gives them back unchanged.
void decode_texts(Reader &r, Document &doc)
{
    walk_texts(r, [&](std::string_view t) { doc.add_text(t); });
    walk_texts(r, [&](std::string_view t) { doc.add_hidden_text(t); });
}

// The URI and summary slots stay unpacked in every version. A document with no summary attributes
// still stores one zero byte, which keeps it apart from one whose slot was never filled.
void store_attr_slots(Xapian::Document &xdoc, const Document &doc, const Codec &codec)
{
    const std::string attrs = encode_attrs(doc);
    xdoc.add_value(SLOT_ATTRS, codec.version >= FIRST_COMPRESSED_VERSION
                                   ? pack(attrs, packing_dict(codec, RecordPart::ATTRS))
                                   : attrs);
    const std::string *uri = doc.attr("@uri");
    xdoc.add_value(SLOT_URI, uri ? *uri : std::string());
    xdoc.add_value(SLOT_SUMMARY, encode_summary(doc));
}

} // namespace

// From FIRST_COMPRESSED_VERSION on, a document without texts gets empty data, which read_document
// takes as no texts and not as damage.
std::string encode_record(const Document &doc, const Codec &codec)
{
    if (codec.version >= FIRST_COMPRESSED_VERSION) {
        if (doc.texts().empty() && doc.hidden_texts().empty())
            return std::string();
        std::string texts;
        encode_texts(texts, doc);
        return pack(texts, packing_dict(codec, RecordPart::TEXTS));
    }
    std::string out = encode_attrs(doc);
    encode_texts(out, doc);
    return out;
}

// Adds to attrs without clearing it. The views point into data. On false, pairs read before the
// damage remain in attrs; empty data also gives false, because even an empty list has a count.
bool decode_attrs(std::string_view data,
                  std::vector<std::pair<std::string_view, std::string_view>> *attrs)
{
    Reader r{data};
    walk_attrs(r, [&](std::string_view name, std::string_view value) {
        attrs->emplace_back(name, value);
        return true;
    });
    return r.ok;
}

// True with no value means the attribute is absent, false that the list is damaged. The walk stops
// at the first match, so damage behind it goes unnoticed.
bool find_stored_attr(std::string_view data, std::string_view name, std::optional<std::string_view> *value)
{
    Reader r{data};
    value->reset();
    walk_attrs(r, [&](std::string_view stored, std::string_view v) {
        if (stored != name)
            return true;
        value->emplace(v);
        return false;
    });
    return r.ok;
}

// Gives null when the record cannot be read in full; a partly filled document is never returned.
std::unique_ptr<Document> read_document(const Xapian::Document &xdoc, const Codec &codec, bool with_texts)
{
    auto doc = std::make_unique<Document>();
    const bool separate = codec.version >= FIRST_COMPRESSED_VERSION;
    // Apart, the texts are not read when they are not asked for.
    const std::string data = with_texts ? xdoc.get_data() : separate ? std::string() : stored_attrs(xdoc, codec);
    const std::string attrs = separate ? stored_attrs(xdoc, codec) : std::string();
    // The reader only views these strings, so both are kept as locals for as long as it is used.
    Reader r{separate ? std::string_view(attrs) : std::string_view(data)};
    walk_attrs(r, [&](std::string_view name, std::string_view value) {
        doc->add_attr(name, value);
        return true;
    });
    if (!r.ok)
        return nullptr;
    if (!with_texts)
        return doc;
    // In the older layout the texts follow the attributes in the same data, and the reader already
    // stands at their first count.
    if (!separate) {
        decode_texts(r, *doc);
        return r.ok ? std::move(doc) : nullptr;
    }
    if (data.empty())
        return doc;
    std::optional<std::string> texts = unpack(data, codec.known, RecordPart::TEXTS);
    if (!texts)
        return nullptr;
    Reader t{*texts};
    decode_texts(t, *doc);
    return t.ok ? std::move(doc) : nullptr;
}

// Older records repeat the attributes in the document data, so changing the slots alone would
// leave two differing copies. False means xdoc is untouched and the caller has to store the whole
// record.
bool store_attributes(Xapian::Document &xdoc, const Document &doc, const Codec &codec)
{
    if (codec.version < FIRST_COMPRESSED_VERSION)
        return false;
    store_attr_slots(xdoc, doc, codec);
    return true;
}

void store_record(Xapian::Document &xdoc, const Document &doc, const Codec &codec)
{
    xdoc.set_data(encode_record(doc, codec));
    store_attr_slots(xdoc, doc, codec);
}

std::string attrs_of_slot(std::string value, const Codec &codec)
{
    if (codec.version < FIRST_COMPRESSED_VERSION)
        return value;
    // A slot that does not inflate reads as damaged: an empty list is not.
    return unpack(value, codec.known, RecordPart::ATTRS).value_or(std::string());
}

// A version 1 document has no attribute slot, so its whole record is returned. That serves equally
// well, as the record begins with the attribute list and a walk over it ends before the texts.
std::string stored_attrs(const Xapian::Document &xdoc, const Codec &codec)
{
    std::string attrs = xdoc.get_value(SLOT_ATTRS);
    if (attrs.empty() && codec.version < FIRST_COMPRESSED_VERSION)
        return xdoc.get_data();
    return attrs_of_slot(std::move(attrs), codec);
}

// Reverses bytes, not characters. The end of a value becomes its start, so values can be looked up
// by their ending with a prefix.
std::string reversed(std::string_view s) { return std::string(s.rbegin(), s.rend()); }

// Flipping the sign bit and writing the highest byte first makes the order of the strings that of
// the numbers: -1 gives 7f and seven ff bytes, 0 gives 80 and seven zeros, 1 gives 80, six zeros
// and 01.
std::string encode_number(long long n)
{
    std::uint64_t u = static_cast<std::uint64_t>(n) ^ (1ULL << 63);
    std::string out(8, '\0');
    for (int i = 7; i >= 0; i--, u >>= 8)
        out[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    return out;
}

// Attributes the document lacks add nothing, and a SEQ index never does. Index 3 has slots 22 and
// 23, of which a NUM index fills only the first.
void add_index_entries(Xapian::Document &xdoc, const Document &doc,
                       const std::vector<AttrIndex> &indexes)
{
    date_slot(xdoc, doc, "@cdate", SLOT_CDATE);
    date_slot(xdoc, doc, "@mdate", SLOT_MDATE);
    for (const AttrIndex &ix : indexes) {
        const std::string *v = doc.attr(ix.name);
        if (!v)
            continue;
        Xapian::valueno slot = FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix.number);
        if (ix.type == IndexType::STR) {
            xdoc.add_boolean_term(value_term(index_term_prefix(ix.number), *v).term);
            xdoc.add_boolean_term(value_term(reversed_term_prefix(ix.number), reversed(*v)).term);
            xdoc.add_value(slot, *v);
            xdoc.add_value(slot + 1, reversed(*v));
        } else if (ix.type == IndexType::NUM) {
            xdoc.add_value(slot, encode_number(read_number(*v)));
        }
    }
}

// doc must carry the attribute values xdoc was indexed with, since the terms to remove are
// computed again from them. Call it before the attributes change, and add_index_entries afterwards
// with the new ones.
void remove_index_entries(Xapian::Document &xdoc, const Document &doc,
                          const std::vector<AttrIndex> &indexes)
{
    // An empty value clears a slot; remove_value would throw for an unset one.
    xdoc.add_value(SLOT_CDATE, std::string());
    xdoc.add_value(SLOT_MDATE, std::string());
    for (const AttrIndex &ix : indexes) {
        Xapian::valueno slot = FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix.number);
        // Both slots are cleared whatever the type, and even if doc lacks the attribute.
        xdoc.add_value(slot, std::string());
        xdoc.add_value(slot + 1, std::string());
        const std::string *v = doc.attr(ix.name);
        if (v && ix.type == IndexType::STR) {
            remove_term_if_present(xdoc, value_term(index_term_prefix(ix.number), *v).term);
            remove_term_if_present(xdoc, value_term(reversed_term_prefix(ix.number), reversed(*v)).term);
        }
    }
}

Xapian::Document make_document(const Document &doc, const std::vector<AttrIndex> &indexes, const Codec &codec)
{
    // pos is the next free position, carried from text to text. If it is 6 after the texts, the
    // first hidden text gets base 106.
    Xapian::Document xdoc;
    Xapian::termpos pos = 1;
    for (const std::string &text : doc.texts())
        append_texts(xdoc, text, pos, &pos);
    for (const std::string &text : doc.hidden_texts())
        append_texts(xdoc, text, pos + HIDDEN_GAP, &pos);
    // From URI_ENTRIES_VERSION on, the URI goes to the shard's entries,
    // which the writer keeps, and not into the document.
    if (const std::string *uri = doc.attr("@uri"); uri && codec.version < URI_ENTRIES_VERSION)
        xdoc.add_boolean_term(uri_key(*uri).term);
    add_index_entries(xdoc, doc, indexes);
    store_record(xdoc, doc, codec);
    return xdoc;
}

// Adds what version 1 lacks and leaves the document data and the other terms as they are. doc must
// be the document read from xdoc.
void upgrade_document(Xapian::Document &xdoc, const Document &doc, const std::vector<AttrIndex> &indexes)
{
    // A codec of version 2 makes the slots unpacked, as that layout expects, with no dictionary
    // involved.
    store_attr_slots(xdoc, doc, Codec{2});
    for (const AttrIndex &ix : indexes)
        if (const std::string *v = doc.attr(ix.name); v && ix.type == IndexType::STR)
            xdoc.add_boolean_term(value_term(reversed_term_prefix(ix.number), reversed(*v)).term);
}

} // namespace est::schema
