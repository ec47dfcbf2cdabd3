// Splits text into index terms; documents and queries go through the same code
// so that both sides always agree.
#ifndef EST_TOKENIZER_H
#define EST_TOKENIZER_H

#include <string>
#include <string_view>
#include <vector>

namespace est {

struct Token {
    std::string term;
    unsigned pos;     // consecutive within one call
    bool cjk = false; // a CJK bigram or a lone CJK character
};

// Width and case folding of one text: full-width ASCII becomes ASCII,
// half-width katakana full-width (voicing marks joined), letters lower case.
// Invalid UTF-8 bytes are read as Latin-1 characters, so any input works.
std::string fold(std::string_view text);

// Terms of a text: runs of letters, digits and marks are words; runs of CJK
// characters give overlapping bigrams at consecutive positions. For indexing,
// the last character of a CJK run is also given alone, at the position of the
// run's last bigram, so that a one-character query finds it; a query wants
// only what the text itself spells (for_query).
std::vector<Token> tokenize(std::string_view text, bool for_query = false);

// Words longer than this many bytes are cut at a character boundary: Xapian
// limits the length of a term.
inline constexpr std::size_t MAX_WORD_BYTES = 120;

} // namespace est

#endif
