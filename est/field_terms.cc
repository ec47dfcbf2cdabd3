/*
 * Turns a message's headers, id and file folder into prefixed Xapian terms, and searches on them
 * into queries. Two generators, each_field_word and each_boolean_term, yield a document's terms
 * for adding and removing alike, so the two stay in step. Queries use the same prefixes and the
 * same trimming of ids, so changing either strands the terms already stored. Shards with an older
 * schema version are rewritten first and marked with the new version last.
 */
#include "est/field_terms.h"

#include <algorithm>

#include "est/attrexpr.h"
#include "est/shard.h"
#include "est/tokenizer.h"

namespace est::schema {

namespace {

constexpr const char *PREFIX_FROM = "XF";
constexpr const char *PREFIX_TO = "XT";
constexpr const char *PREFIX_SUBJECT = "XS";
constexpr const char *PREFIX_ID = "XI";
constexpr const char *PREFIX_FOLDER = "XD";

constexpr std::size_t UPGRADE_BATCH = 5000;
// A single CJK character stands for every bigram it begins: bounded as the
// phrase parser bounds its wildcards.
constexpr Xapian::termcount CJK_EXPANSION = 4096;

const char *prefix_of(Field f)
{
    switch (f) {
    case Field::FROM:
        return PREFIX_FROM;
    case Field::TO:
        return PREFIX_TO;
    case Field::SUBJECT:
        return PREFIX_SUBJECT;
    case Field::ID:
        return PREFIX_ID;
    }
    return PREFIX_ID;
}

// Message-ids are compared without their angle brackets and blanks, which
// mail readers write or leave out as they like.
std::string_view bare_msgid(std::string_view id)
{
    // The result is a view into id, which must outlive it. " <x1> " gives "x1" and "<>" gives an
    // empty view. Only one pair of brackets comes off, and blanks inside it stay.
    constexpr std::string_view blanks = " \t\r\n";
    std::size_t b = id.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    id = id.substr(b, id.find_last_not_of(blanks) - b + 1);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
        id = id.substr(1, id.size() - 2);
    return id;
}

// The directory of a file URI's path; empty when there is none.
std::string_view folder_of(const Document &doc)
{
    const std::string *uri = doc.attr("@uri");
    constexpr std::string_view scheme = "file://";
    if (!uri || !std::string_view(*uri).starts_with(scheme))
        return {};
    std::string_view path = std::string_view(*uri).substr(scheme.size());
    // The path /home/a/1.eml gives /home/a, while /1.eml gives an empty folder because its only
    // slash comes first. The path is taken as the URI spells it, with escapes left undecoded.
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The attributes whose words are field terms.
struct Source {
    const char *attr;
    const char *prefix;
    bool goes_on; // after the source before, under the same prefix
};
// The order matters: a row with goes_on continues from the row directly before it, so cc must stay
// right after to.
constexpr Source sources[] = {
    {"from", PREFIX_FROM, false},
    {"to", PREFIX_TO, false},
    {"cc", PREFIX_TO, true},
    {"subject", PREFIX_SUBJECT, false},
};

// The field words with their positions, each field counting from 1. Cc
// goes on after To with one position left free, so that no phrase spans the
// two.
template <class Fn> void each_field_word(const Document &doc, Fn fn)
{
    Xapian::termpos next = 1;
    for (const Source &s : sources) {
        // next is one past the highest position used. If To ends at position 3, next is 4 and Cc
        // starts at 5.
        Xapian::termpos base = s.goes_on ? next + 1 : 1;
        // Set before the check for a missing attribute, so that without a To, Cc starts at 2
        // instead of carrying on from the end of From.
        next = base;
        const std::string *v = doc.attr(s.attr);
        if (!v)
            continue;
        for (const Token &t : tokenize(*v)) {
            fn(s.prefix + t.term, base + t.pos);
            next = std::max(next, base + t.pos + 1);
        }
    }
}

template <class Fn> void each_boolean_term(const Document &doc, Fn fn)
{
    // An id of nothing but blanks or brackets gives no term; otherwise all such messages would
    // share one.
    if (const std::string *id = doc.attr("message-id"); id && !bare_msgid(*id).empty())
        fn(value_term(PREFIX_ID, bare_msgid(*id)).term);
    if (std::string_view dir = folder_of(doc); !dir.empty())
        fn(value_term(PREFIX_FOLDER, dir).term);
}

void remove_if_present(Xapian::Document &xdoc, const std::string &term)
{
    // Xapian throws when the document lacks the term. That is normal here: a word occurring twice
    // is yielded twice, and the first removal already takes the term with all its positions.
    try {
        xdoc.remove_term(term);
    } catch (const Xapian::InvalidArgumentError &) {
    }
}

// An empty prefix searches the unprefixed terms. Text that yields no tokens matches nothing.
Xapian::Query words_query(std::string_view prefix, std::string_view text)
{
    std::vector<Xapian::Query> positions;
    for (const Token &t : tokenize(text, true)) {
        std::string term = std::string(prefix) + t.term;
        Xapian::Utf8Iterator it(t.term);
        // Counts characters, not bytes: a CJK character of three bytes is still single. The first
        // test keeps the iterator from being advanced past the end of an empty term.
        bool single_char = it != Xapian::Utf8Iterator() && ++it == Xapian::Utf8Iterator();
        if (t.cjk && single_char)
            positions.emplace_back(Xapian::Query::OP_WILDCARD, term, CJK_EXPANSION,
                                   Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
        else
            positions.emplace_back(term);
    }
    if (positions.empty())
        return Xapian::Query::MatchNothing;
    if (positions.size() == 1)
        return positions[0];
    // The window equals the number of terms, so they must stand next to each other in this order:
    // three words have to fill three consecutive positions.
    return Xapian::Query(Xapian::Query::OP_PHRASE, positions.begin(), positions.end(),
                         static_cast<Xapian::termcount>(positions.size()));
}

// A weight factor of zero makes the query a pure filter: it selects documents without changing
// their ranking.
Xapian::Query boolean(Xapian::Query q) { return Xapian::Query(Xapian::Query::OP_SCALE_WEIGHT, q, 0.0); }

Xapian::Query folder_query(const FieldQuery &q, const Xapian::Database &db)
{
    std::vector<Xapian::Query> terms;
    const std::size_t prefix_size = std::string_view(PREFIX_FOLDER).size();
    // Reads every folder term in the database, so the cost grows with the number of distinct
    // folders, not of messages.
    for (auto t = db.allterms_begin(PREFIX_FOLDER); t != db.allterms_end(PREFIX_FOLDER); ++t) {
        const std::string term = *t;
        // A cut path cannot be matched against a pattern; such folders
        // (paths of more than 160 bytes) are not found by folder.
        if (is_hashed_term(term, prefix_size))
            continue;
        if (q.folder && q.folder(std::string_view(term).substr(prefix_size)))
            terms.emplace_back(term);
    }
    if (terms.empty())
        return Xapian::Query::MatchNothing;
    return boolean(Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()));
}

Xapian::Query date_query(const FieldQuery &q)
{
    // A Date that cannot be read counts as -1: an open start still leaves
    // such messages out.
    long long since = std::max(q.since, 0LL);
    // Also keeps until - 1 from going below zero, since until is above a non-negative since from
    // here on.
    if (q.until <= since)
        return Xapian::Query::MatchNothing;
    // Both ends of the range are inclusive, while until is exclusive: since 100 and until 200
    // select 100 to 199. Xapian compares the values as strings, so encode_number must keep numeric
    // order.
    return Xapian::Query(Xapian::Query::OP_VALUE_RANGE, SLOT_CDATE, encode_number(since),
                         encode_number(q.until - 1));
}

bool add_missing_to_shard(Xapian::WritableDatabase &w, const Codec &codec)
{
    // A shard without a stored version counts as 0, which is below the field terms' version.
    const std::string v = w.get_metadata(KEY_SCHEMA);
    const int version = v.empty() ? 0 : std::stoi(v);
    if (version >= FIELD_TERMS_VERSION)
        return true;
    if (version < FIRST_COMPRESSED_VERSION)
        return false;
    rewrite_each_document(w, UPGRADE_BATCH, [&](Xapian::Document &xdoc) {
        std::unique_ptr<Document> doc = read_document(xdoc, codec, false);
        if (!doc)
            return false;
        // Removed first: a shard cut short before has some of them already.
        remove_field_terms(xdoc, *doc);
        // add_posting raises the term's frequency on each call, even for a position already there,
        // so adding over leftover terms would count words twice.
        add_field_terms(xdoc, *doc);
        return true;
    });
    // Written only after the rewrite: a run that stops earlier leaves the old version, and the
    // next one does the shard again.
    w.set_metadata(KEY_SCHEMA, std::to_string(FIELD_TERMS_VERSION));
    w.commit();
    return true;
}

} // namespace

void add_field_terms(Xapian::Document &xdoc, const Document &doc)
{
    each_field_word(doc, [&](const std::string &term, Xapian::termpos pos) { xdoc.add_posting(term, pos); });
    each_boolean_term(doc, [&](const std::string &term) { xdoc.add_boolean_term(term); });
}

bool field_terms_differ(const Document &a, const Document &b)
{
    // Compares attribute values, not terms, so it may report a difference where the terms agree,
    // as with "<x1>" and "x1". Each attribute the generators read must be checked here, or stale
    // terms would go unnoticed. For the URI only the folder counts.
    auto differs = [&](const char *name) {
        const std::string *x = a.attr(name);
        const std::string *y = b.attr(name);
        return (x == nullptr) != (y == nullptr) || (x != nullptr && *x != *y);
    };
    return differs("message-id") || folder_of(a) != folder_of(b) ||
           std::any_of(std::begin(sources), std::end(sources), [&](const Source &s) { return differs(s.attr); });
}

void remove_field_terms(Xapian::Document &xdoc, const Document &doc)
{
    // doc must hold the attribute values the terms were made from; with newer values, terms of
    // words since dropped would stay behind.
    each_field_word(doc, [&](const std::string &term, Xapian::termpos) { remove_if_present(xdoc, term); });
    each_boolean_term(doc, [&](const std::string &term) { remove_if_present(xdoc, term); });
}

bool add_missing_field_terms(std::vector<Xapian::WritableDatabase> &shards, const Codec &codec)
{
    return upgrade_each_shard(shards, [&](Xapian::WritableDatabase &w) { return add_missing_to_shard(w, codec); });
}

Xapian::Query field_query(const FieldQuery &q, const Xapian::Database &db)
{
    switch (q.kind) {
    case FieldQuery::Kind::WORDS:
        return words_query("", q.text);
    case FieldQuery::Kind::FIELD:
        if (q.field == Field::ID) {
            std::string_view id = bare_msgid(q.text);
            // Ids match as one exact term, unlike the other fields, which are split into words.
            return id.empty() ? Xapian::Query::MatchNothing : boolean(Xapian::Query(value_term(PREFIX_ID, id).term));
        }
        return words_query(prefix_of(q.field), q.text);
    case FieldQuery::Kind::FOLDER:
        return folder_query(q, db);
    case FieldQuery::Kind::DATE:
        return boolean(date_query(q));
    case FieldQuery::Kind::NOT:
        // Xapian needs a left side to subtract from, hence MatchAll. Only the first part is
        // negated, and a NOT without parts matches everything.
        return Xapian::Query(Xapian::Query::OP_AND_NOT, Xapian::Query::MatchAll,
                             q.parts.empty() ? Xapian::Query::MatchNothing : field_query(q.parts[0], db));
    case FieldQuery::Kind::OR: {
        std::vector<Xapian::Query> parts;
        for (const FieldQuery &p : q.parts)
            parts.push_back(field_query(p, db));
        return parts.empty() ? Xapian::Query::MatchNothing
                             : Xapian::Query(Xapian::Query::OP_OR, parts.begin(), parts.end());
    }
    case FieldQuery::Kind::AND:
        break;
    }
    // NOT parts are gathered and subtracted once: A, NOT B, NOT C becomes A AND_NOT (B OR C), with
    // no need to match all documents for each NOT.
    std::vector<Xapian::Query> wanted, unwanted;
    for (const FieldQuery &p : q.parts) {
        if (p.kind == FieldQuery::Kind::NOT && !p.parts.empty())
            unwanted.push_back(field_query(p.parts[0], db));
        else
            wanted.push_back(field_query(p, db));
    }
    // With only NOT parts, the subtraction starts from all documents. An AND without parts
    // therefore matches everything, whereas an OR without parts matches nothing.
    Xapian::Query all = wanted.empty() ? Xapian::Query::MatchAll
                                       : Xapian::Query(Xapian::Query::OP_AND, wanted.begin(), wanted.end());
    if (unwanted.empty())
        return all;
    return Xapian::Query(Xapian::Query::OP_AND_NOT, all,
                         Xapian::Query(Xapian::Query::OP_OR, unwanted.begin(), unwanted.end()));
}

} // namespace est::schema
