// The search phrase: the normal syntax and the simplified, rough, union and
// intersection forms, turned into a Xapian query.
#ifndef EST_PHRASE_H
#define EST_PHRASE_H

#include <optional>
#include <string_view>

#include <xapian.h>

namespace est {

struct PhraseQuery {
    Xapian::Query query;
    bool match_all = false; // [UVSET] alone: no relevance to rank by
};

// options are the Condition's; db serves wildcard expansion and [ID]. Null
// when the phrase uses a form this layer does not offer ([SIMILAR], [RANK])
// or a regular expression that does not compile.
std::optional<PhraseQuery> parse_phrase(std::string_view phrase, int options,
                                        const Xapian::Database &db);

} // namespace est

#endif
