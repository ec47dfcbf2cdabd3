// The search phrase: the normal syntax and the simplified, rough, union and
// intersection forms, turned into a Xapian query.
#ifndef EST_PHRASE_H
#define EST_PHRASE_H

#include <chrono>
#include <climits>
#include <optional>
#include <string_view>

#include <xapian.h>

namespace est {

// Bounds what one phrase's wildcards, regular expressions and single CJK
// characters may cost: the words they may stand for all together, the terms
// read to find them, and a time. exceeded tells a failed parse from a bad
// phrase.
struct ExpansionBudget {
    long long words = LLONG_MAX;
    long long walked_terms = LLONG_MAX;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    bool exceeded = false;

    // Pays for reading one more term; false once the budget is spent.
    bool walk()
    {
        // The clock is read only now and then: a term costs far less.
        if (--walked_terms < 0 || ((walked_terms & 1023) == 0 && std::chrono::steady_clock::now() > deadline))
            exceeded = true;
        return !exceeded;
    }
    bool take_words(std::size_t n)
    {
        words -= static_cast<long long>(n);
        if (words < 0)
            exceeded = true;
        return !exceeded;
    }
};

// options are the Condition's; db serves wildcard expansion and [ID].
// [UVSET] alone matches every document with no weight, so such results come
// in id order. Null when the phrase uses a form this layer does not offer
// ([SIMILAR], [RANK]) or a regular expression that does not compile.
std::optional<Xapian::Query> parse_phrase(std::string_view phrase, int options,
                                          const Xapian::Database &db, ExpansionBudget *budget = nullptr);

} // namespace est

#endif
