/*
 * Turns the text of a search phrase into a Xapian query. parse_phrase() deals first with phrases
 * that start with a marker such as [ID] or [URI], and else picks a parser by the option bits:
 * parse_normal() for operator words, parse_simple() for signs, parse_flat() for a bare list of
 * words. They share a Builder, which splits words into tokens, expands wildcards against the
 * database's term list and joins positions into phrases; the first two gather their groups in a
 * Chain. Expansions draw on one ExpansionBudget, and an exceeded budget or a bad pattern gives no
 * query at all instead of one that misses documents.
 */
#include "est/phrase.h"

#include <re2/re2.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "est/condition.h"
#include "est/schema.h"
#include "est/blanks.h"
#include "est/tokenizer.h"
#include "est/uri_entries.h"

namespace est {

namespace {

// How many words one wildcard may stand for.
constexpr Xapian::termcount WILDCARD_MAX = 256;

// Set by [BW], [EW] and [RX] in the normal form and by asterisks in the simple one: fo* is BEGINS,
// *fo is ENDS and *fo* is REGEX.
enum class Wild { NONE, BEGINS, ENDS, REGEX };

// The ideographic space separates words like an ASCII blank.
std::string blanks_to_ascii(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); i++) {
        // Near the end substr() gives fewer than three bytes and the comparison fails, so nothing
        // is read past the end. The test may run at every byte, as e3 cannot occur inside another
        // UTF-8 character.
        if (s.substr(i, 3) == "\xe3\x80\x80") {
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool is_single_char(const std::string &term)
{
    // A default-made iterator marks the end. This counts characters, not bytes: a kanji of three
    // bytes is single, an empty term is not.
    Xapian::Utf8Iterator it(term);
    return it != Xapian::Utf8Iterator() && ++it == Xapian::Utf8Iterator();
}

// One position of a phrase: the words that may stand there. Empty when a
// wildcard found nothing.
using Element = std::vector<std::string>;

// By Xapian's custom a leading capital marks a prefix; wildcards are to find plain words only.
bool is_prefixed(const std::string &term) { return !term.empty() && term[0] >= 'A' && term[0] <= 'Z'; }

// The most frequent of the terms, at most limit of them (0: no limit).
Element most_frequent(const Xapian::Database &db, Element terms, std::size_t limit)
{
    if (limit == 0 || terms.size() <= limit)
        return terms;
    std::vector<std::pair<Xapian::doccount, std::string>> ranked;
    // std::move() here only passes a reference; the string moves while the pair is built, after
    // get_termfreq() has read it.
    for (std::string &t : terms)
        ranked.emplace_back(db.get_termfreq(t), std::move(t));
    // Stable, so that equally frequent terms keep the order of the term list and the cut falls the
    // same way each time.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    ranked.resize(limit);
    Element out;
    for (auto &r : ranked)
        out.push_back(std::move(r.second));
    return out;
}

// walk() is asked for each term looked at, while take_words() is told only of the terms left after
// the cut, which are those that enter the query. When walk() refuses, the list ends early. A limit
// of 0 keeps every term found.
Element expand_prefix(const Xapian::Database &db, const std::string &prefix, std::size_t limit,
                      ExpansionBudget &budget)
{
    Element found;
    for (auto it = db.allterms_begin(prefix); it != db.allterms_end(prefix) && budget.walk(); ++it)
        found.push_back(*it);
    found = most_frequent(db, std::move(found), limit);
    budget.take_words(found.size());
    return found;
}

// Xapian's term list has no suffix or pattern lookup, so these forms walk the
// unprefixed part of it.
Element expand_matching(const Xapian::Database &db, const std::function<bool(const std::string &)> &want,
                        ExpansionBudget &budget)
{
    Element found;
    auto it = db.allterms_begin();
    // A block of prefixed terms costs a single walk(), however many terms the skip passes over.
    while (it != db.allterms_end() && budget.walk()) {
        const std::string term = *it;
        if (is_prefixed(term)) {
            // Skip the whole block of this prefix letter in one step.
            it.skip_to(std::string(1, static_cast<char>(term[0] + 1)));
            // No increment here: skip_to() already stands on a term not yet looked at, which would
            // be lost.
            continue;
        }
        if (want(term))
            found.push_back(term);
        ++it;
    }
    found = most_frequent(db, std::move(found), WILDCARD_MAX);
    budget.take_words(found.size());
    return found;
}

// Holds what the words of one parse share: the database, the budget, the error flag and the
// expansions already made. It keeps references to the database and the budget, so both must
// outlive it. The memos suit that one database and are never emptied, so each parse makes a
// Builder of its own.
class Builder {
  public:
    Builder(const Xapian::Database &db, ExpansionBudget &budget) : db_(db), budget_(budget) {}
    // Turns false on a pattern that RE2 refuses and stays so; parse_phrase() then drops the query.
    bool ok = true;

    // The positions of one blank-delimited word (or a quoted run of words).
    void elements(std::string_view word, Wild wild, std::vector<Element> *out)
    {
        // The pattern is not split into tokens: it is tried as it stands on single terms and fills
        // one position.
        if (wild == Wild::REGEX) {
            out->push_back(regex_terms(word));
            return;
        }
        if (wild == Wild::ENDS) {
            // Each such word walks the whole term list: do it once per word.
            auto key = std::string(word);
            auto hit = suffix_memo_.find(key);
            if (hit == suffix_memo_.end()) {
                hit = suffix_memo_.emplace(key, suffix_elements(word)).first;
            } else {
                // The walk is done once, but every use adds its words to the query.
                for (const Element &e : hit->second)
                    budget_.take_words(e.size());
            }
            out->insert(out->end(), hit->second.begin(), hit->second.end());
            return;
        }
        std::vector<Token> tokens = tokenize(word, true);
        // Only the last token is open at its end: if the tokenizer splits foo-ba in two, BEGINS
        // looks for foo followed by a word that begins with ba. The limit of 0 for a single CJK
        // character keeps all its bigrams, since a cut to the most frequent would lose documents.
        for (std::size_t i = 0; i < tokens.size(); i++) {
            const Token &t = tokens[i];
            if (wild == Wild::BEGINS && i + 1 == tokens.size())
                out->push_back(expand_prefix(db_, t.term, WILDCARD_MAX, budget_));
            else if (t.cjk && is_single_char(t.term))
                // Every bigram that starts with the character, and the
                // character standing alone or ending a run.
                out->push_back(expand_prefix(db_, t.term, 0, budget_));
            else
                out->push_back({t.term});
        }
    }

    // Xapian's phrases take a plain OR at one position, not a synonym.
    static Xapian::Query phrase(const std::vector<Element> &elems)
    {
        // The word gave no token.
        if (elems.empty())
            return Xapian::Query::MatchNothing;
        std::vector<Xapian::Query> positions;
        for (const Element &e : elems) {
            // A position that no word can fill makes the whole phrase impossible; leaving it out
            // would match looser phrases than the one asked for.
            if (e.empty())
                return Xapian::Query::MatchNothing;
            // OP_SYNONYM weighs its words as if they were one term, which a lone position may use.
            auto op = elems.size() == 1 ? Xapian::Query::OP_SYNONYM : Xapian::Query::OP_OR;
            positions.push_back(e.size() == 1 ? Xapian::Query(e[0]) : Xapian::Query(op, e.begin(), e.end()));
        }
        if (positions.size() == 1)
            return positions[0];
        // A window as wide as the number of positions leaves no room for a gap, so the words must
        // stand in a row and in order.
        return Xapian::Query(Xapian::Query::OP_PHRASE, positions.begin(), positions.end(),
                             static_cast<Xapian::termcount>(positions.size()));
    }

    // Makes each word a query of its own, for the simple, rough and flat forms; parse_normal()
    // calls elements() directly so that neighbouring words run together into one phrase.
    Xapian::Query word(std::string_view w, Wild wild)
    {
        std::vector<Element> elems;
        elements(w, wild, &elems);
        return phrase(elems);
    }

  private:
    std::vector<Element> suffix_elements(std::string_view word)
    {
        std::vector<Element> out;
        std::vector<Token> tokens = tokenize(word, true);
        for (std::size_t i = 0; i < tokens.size(); i++) {
            const std::string &want = tokens[i].term;
            // Only the first token is open at its front; those after it must follow exactly as
            // written.
            if (i > 0) {
                out.push_back({want});
                continue;
            }
            // The size test comes first because the subtraction would wrap around for a shorter
            // term. A term equal to the wanted ending matches too.
            out.push_back(expand_matching(db_, [&](const std::string &term) {
                return term.size() >= want.size() && term.compare(term.size() - want.size(), want.size(), want) == 0;
            }, budget_));
        }
        return out;
    }

    Element regex_terms(std::string_view pattern)
    {
        auto hit = regex_memo_.find(std::string(pattern));
        if (hit != regex_memo_.end()) {
            // The walk is done once, but every use adds its words to the query.
            budget_.take_words(hit->second.size());
            return hit->second;
        }
        RE2::Options opts;
        // Patterns follow egrep syntax and ignore case, and a bad one is reported through ok
        // instead of RE2's log.
        opts.set_posix_syntax(true);
        opts.set_case_sensitive(false);
        opts.set_log_errors(false);
        RE2 re(re2::StringPiece(pattern.data(), pattern.size()), opts);
        if (!re.ok()) {
            // The empty result alone would look like a pattern without matches.
            ok = false;
            return {};
        }
        // The pattern may match anywhere in a term; ^ and $ tie it to the ends.
        Element found =
            expand_matching(db_, [&](const std::string &term) { return RE2::PartialMatch(term, re); }, budget_);
        regex_memo_.emplace(std::string(pattern), found);
        return found;
    }

    const Xapian::Database &db_;
    ExpansionBudget &budget_;
    std::map<std::string, std::vector<Element>> suffix_memo_;
    std::map<std::string, Element> regex_memo_;
};

// Chains of AND and ANDNOT group from the left. Since ((a AND b) ANDNOT c)
// AND d holds the same documents as (a AND b AND d) ANDNOT c, a chain is kept
// flat, which bounds the query's depth whatever the phrase's length. An
// ANDNOT with nothing on its left matches nothing.
class Chain {
  public:
    void add(Xapian::Query q, bool negated)
    {
        // The order of calls matters: a negated query before any positive one empties the whole
        // chain, whatever is added later. parse_simple() avoids this by adding MatchAll first.
        if (negated && positives_.empty())
            nothing_ = true;
        (negated ? negatives_ : positives_).push_back(std::move(q));
    }
    bool empty() const { return positives_.empty() && negatives_.empty(); }
    Xapian::Query take() const
    {
        // With nothing_ unset, a lack of positives means that nothing was added at all.
        if (nothing_ || positives_.empty())
            return Xapian::Query::MatchNothing;
        Xapian::Query q(Xapian::Query::OP_AND, positives_.begin(), positives_.end());
        if (negatives_.empty())
            return q;
        // Excluding each negated query in turn is the same as excluding their union: a ANDNOT b
        // ANDNOT c becomes a AND_NOT (b OR c).
        return Xapian::Query(Xapian::Query::OP_AND_NOT, q,
                             Xapian::Query(Xapian::Query::OP_OR, negatives_.begin(), negatives_.end()));
    }

  private:
    std::vector<Xapian::Query> positives_, negatives_;
    bool nothing_ = false;
};

// Both callers make sure that qs is not empty; a single query needs no OR around it.
Xapian::Query any_of(const std::vector<Xapian::Query> &qs)
{
    return qs.size() == 1 ? qs[0] : Xapian::Query(Xapian::Query::OP_OR, qs.begin(), qs.end());
}

// Words side by side form a phrase; OR binds tighter than AND and ANDNOT.
Xapian::Query parse_normal(const std::vector<std::string> &words, Builder &b)
{
    // elems gathers the phrase being read, alternatives the phrases of one OR group, and chain the
    // finished groups. For "a b OR c AND d", OR closes the phrase "a b", AND closes the group ("a
    // b" OR c), and the end closes d, which gives ("a b" OR c) AND d.
    Chain chain;
    bool negated = false;
    std::vector<Xapian::Query> alternatives;
    std::vector<Element> elems;
    Wild wild = Wild::NONE;
    // Without words there is nothing to close, so a doubled OR has no effect.
    auto close_phrase = [&] {
        if (!elems.empty())
            alternatives.push_back(Builder::phrase(elems));
        elems.clear();
    };
    auto close_group = [&] {
        close_phrase();
        if (!alternatives.empty())
            chain.add(any_of(alternatives), negated);
        alternatives.clear();
    };
    for (const std::string &w : words) {
        if (w == "AND" || w == "ANDNOT") {
            // Must come before negated changes, as the flag belongs to the group being closed: in
            // "a ANDNOT b" the group a still closes with false. A phrase that starts with ANDNOT
            // closes no group here, and so matches nothing in the end.
            close_group();
            negated = w == "ANDNOT";
        } else if (w == "OR") {
            close_phrase();
        } else if (w == "[BW]") {
            wild = Wild::BEGINS;
        } else if (w == "[EW]") {
            wild = Wild::ENDS;
        } else if (w == "[RX]") {
            wild = Wild::REGEX;
        } else if (w == "[UVSET]") {
            // Stands for all documents as an alternative of its own, so it cannot be part of a
            // phrase.
            close_phrase();
            alternatives.push_back(Xapian::Query::MatchAll);
        } else {
            b.elements(w, wild, &elems);
            // A marker holds for one word: "[BW] fo ba" is a word beginning with fo, followed by
            // ba itself.
            wild = Wild::NONE;
        }
    }
    close_group();
    return chain.take();
}

// quoted outlives the lexer so that simple_word() takes asterisks between quotes as plain text.
struct Item {
    enum Kind { WORD, AND, OR, NOT } kind;
    std::string text;
    bool quoted = false;
};

std::vector<Item> lex_simple(std::string_view s, bool rough)
{
    std::vector<Item> items;
    std::size_t i = 0;
    // In the rough form & and ! are ordinary characters of a word.
    auto special = [&](char c) { return c == '|' || c == '"' || (!rough && (c == '&' || c == '!')); };
    while (i < s.size()) {
        char c = s[i];
        if (is_blank(c) || (!rough && c == '&')) {
            // Each blank of a run gives an item of its own, which does no harm since
            // parse_simple() passes over AND.
            items.push_back({Item::AND, {}});
            i++;
        } else if (c == '|') {
            items.push_back({Item::OR, {}});
            i++;
        } else if (!rough && c == '!') {
            items.push_back({Item::NOT, {}});
            i++;
        } else if (c == '"') {
            // A quote left open runs to the end of the text; i then lands one past the size, which
            // ends the loop.
            std::size_t end = s.find('"', i + 1);
            if (end == std::string_view::npos)
                end = s.size();
            items.push_back({Item::WORD, std::string(s.substr(i + 1, end - i - 1)), true});
            i = end + 1;
        } else {
            // Reached only where a new item starts, so the dash in e-mail stays part of the word.
            if (rough && c == '-') {
                items.push_back({Item::NOT, {}});
                i++;
            }
            std::size_t j = i;
            while (j < s.size() && !is_blank(s[j]) && !special(s[j]))
                j++;
            // Nothing follows a lone dash, but i has already moved past it, so the loop still goes
            // forward.
            if (j > i)
                items.push_back({Item::WORD, std::string(s.substr(i, j - i))});
            i = j;
        }
    }
    return items;
}

Xapian::Query simple_word(const Item &it, bool rough, Builder &b)
{
    const std::string &w = it.text;
    if (it.quoted || rough)
        return b.word(w, Wild::NONE);
    bool star_front = !w.empty() && w.front() == '*';
    bool star_back = w.size() > 1 && w.back() == '*';
    // Needs a character between the asterisks. What stands there is a regular expression, so the
    // dot in *a.c* matches any character.
    if (star_front && star_back && w.size() > 2)
        return b.word(std::string_view(w).substr(1, w.size() - 2), Wild::REGEX);
    if (star_back)
        return b.word(std::string_view(w).substr(0, w.size() - 1), Wild::BEGINS);
    if (star_front)
        return b.word(std::string_view(w).substr(1), Wild::ENDS);
    return b.word(w, Wild::NONE);
}

// Blank or "&" is AND, "|" is OR and binds tightest, "!" (or a leading "-"
// in the rough form) negates the next group; quotes make a phrase.
Xapian::Query parse_simple(std::string_view s, bool rough, Builder &b)
{
    Chain chain;
    std::vector<Xapian::Query> group;
    // group_negated belongs to the group being gathered, next_negated to one not yet begun,
    // because the sign comes before the word that opens its group.
    bool group_negated = false, next_negated = false, after_or = false;
    auto flush = [&] {
        if (group.empty())
            return;
        Xapian::Query q = any_of(group);
        // A leading negation means all documents but these, unlike in the normal form: "!a b"
        // becomes (all AND b) ANDNOT a.
        if (group_negated && chain.empty())
            chain.add(Xapian::Query::MatchAll, false);
        chain.add(q, group_negated);
        group.clear();
    };
    for (const Item &it : lex_simple(s, rough)) {
        switch (it.kind) {
        case Item::WORD:
            // A word joins the group only after an OR: "a | b c" gives (a OR b) AND c. After a
            // leading "|" there is no group to join, so the word opens one.
            if (!after_or || group.empty()) {
                flush();
                group_negated = next_negated;
                next_negated = false;
            }
            group.push_back(simple_word(it, rough, b));
            after_or = false;
            break;
        case Item::OR:
            // Stays set across the AND items of blanks around the sign, so "a | b" reads like
            // "a|b".
            after_or = true;
            break;
        case Item::AND:
            // A word that follows starts a new group unless an OR came first.
            break;
        case Item::NOT:
            // A negation ends the group even after an OR: "a | !b" is a ANDNOT b.
            flush();
            after_or = false;
            next_negated = true;
            break;
        }
    }
    flush();
    return chain.take();
}

// Operator words and signs mean nothing here. A word of several tokens is still a phrase, and with
// all set, a word that matches nothing empties the result.
Xapian::Query parse_flat(const std::vector<std::string> &words, bool all, Builder &b)
{
    std::vector<Xapian::Query> qs;
    for (const std::string &w : words)
        qs.push_back(b.word(w, Wild::NONE));
    if (qs.empty())
        return Xapian::Query::MatchNothing;
    return Xapian::Query(all ? Xapian::Query::OP_AND : Xapian::Query::OP_OR, qs.begin(), qs.end());
}

Xapian::Query id_query(std::string_view rest, const Xapian::Database &db)
{
    std::vector<std::string> words = split_blanks(rest);
    // Ten digits are enough for any 32-bit document id.
    if (words.size() != 1 || words[0].size() > 10 ||
        words[0].find_first_not_of("0123456789") != std::string::npos)
        return Xapian::Query::MatchNothing;
    unsigned long id = std::stoul(words[0]);
    // Tested before the cast to docid, which then loses nothing. Xapian rejects id 0 with an error
    // other than the one caught below.
    if (id == 0 || id > db.get_lastdocid())
        return Xapian::Query::MatchNothing;
    // An id in range may belong to a deleted document; it then matches nothing.
    try {
        Xapian::Document doc = db.get_document(static_cast<Xapian::docid>(id));
        if (std::string uri = doc.get_value(schema::SLOT_URI); !uri.empty())
            return schema::uri_query(uri);
        // Written before the slot: its URI is a term.
        auto it = doc.termlist_begin();
        // The term list is sorted, so this lands on the first URI term if there is one, and
        // otherwise on a later term or the end, hence the test that follows.
        it.skip_to(schema::PREFIX_URI);
        if (it != doc.termlist_end() && (*it).rfind(schema::PREFIX_URI, 0) == 0)
            return Xapian::Query(*it);
    } catch (const Xapian::DocNotFoundError &) {
    }
    return Xapian::Query::MatchNothing;
}

std::string_view rest_after(std::string_view phrase, std::string_view word)
{
    // word must occur in phrase, as the result of find() is not tested; the callers have just seen
    // it as the first word. Taking the rest from the text and not from the split words keeps
    // blanks inside a URI.
    std::size_t at = phrase.find(word) + word.size();
    std::string_view rest = phrase.substr(at);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && is_blank(rest.back()))
        rest.remove_suffix(1);
    return rest;
}

} // namespace

std::optional<Xapian::Query> parse_phrase(std::string_view raw, int options, const Xapian::Database &db,
                                          ExpansionBudget *budget)
{
    std::string phrase = blanks_to_ascii(raw);
    std::vector<std::string> words = split_blanks(phrase);
    // Serves when the caller gives no budget; its exceeded flag is not looked at.
    ExpansionBudget unbounded;
    Builder b(db, budget ? *budget : unbounded);
    Xapian::Query out;
    // These two markers have no query here, so the caller gets none.
    if (!words.empty() && (words[0] == "[SIMILAR]" || words[0] == "[RANK]"))
        return std::nullopt;
    // Markers come before the options and so hold in every form. Of several option bits the first
    // tested wins: SIMPLE, then ROUGH, UNION and ISECT.
    if (!words.empty() && words[0] == "[ID]")
        out = id_query(rest_after(phrase, "[ID]"), db);
    else if (!words.empty() && words[0] == "[URI]")
        out = schema::uri_query(rest_after(phrase, "[URI]"));
    else if (options & Condition::SIMPLE)
        out = parse_simple(phrase, false, b);
    else if (options & Condition::ROUGH)
        out = parse_simple(phrase, true, b);
    else if (options & Condition::UNION)
        out = parse_flat(words, false, b);
    else if (options & Condition::ISECT)
        out = parse_flat(words, true, b);
    else
        out = parse_normal(words, b);
    // The parsers carry on after a bad pattern or a spent budget, so out may look complete here
    // although words are missing from it.
    if (!b.ok || (budget && budget->exceeded))
        return std::nullopt;
    return out;
}

} // namespace est
