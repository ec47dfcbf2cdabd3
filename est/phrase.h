// The search phrase: the normal syntax and the simplified, rough, union and
// intersection forms, turned into a Xapian query.
#ifndef EST_PHRASE_H
#define EST_PHRASE_H

#include <optional>
#include <string_view>

#include <xapian.h>

namespace est {

// options are the Condition's; db serves wildcard expansion and [ID].
// [UVSET] alone matches every document with no weight, so such results come
// in id order. Null when the phrase uses a form this layer does not offer
// ([SIMILAR], [RANK]) or a regular expression that does not compile.
std::optional<Xapian::Query> parse_phrase(std::string_view phrase, int options,
                                          const Xapian::Database &db);

} // namespace est

#endif
