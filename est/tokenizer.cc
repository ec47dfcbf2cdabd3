/*
 * Cuts text into the terms and positions that documents are indexed by and queries are built from.
 * Characters are folded first, to lower case and to one width, and the splitting works on the
 * folded characters only. A run of CJK characters becomes overlapping pairs, any other run of word
 * characters one term, and the rest separates. One Splitter numbers the whole text, so positions
 * run on across both kinds of run.
 */
#include "est/tokenizer.h"

#include <xapian.h>

#include "est/encoding.h"

namespace est {

namespace {

// Letters, digits and marks; Xapian's own test also takes the underscore and
// other connector punctuation, which here separate words.
bool is_word_char(unsigned ch)
{
    return Xapian::Unicode::is_wordchar(ch) &&
           Xapian::Unicode::get_category(ch) != Xapian::Unicode::CONNECTOR_PUNCTUATION;
}

// Only word characters count: CJK punctuation such as the katakana middle dot
// breaks a run.
bool is_cjk(unsigned ch)
{
    if (!is_word_char(ch))
        return false;
    // Half-width katakana needs no range here, as folded_chars has already turned it into the
    // ordinary block.
    return (ch >= 0x3040 && ch <= 0x30ff) ||  // Hiragana, Katakana
           (ch >= 0x31f0 && ch <= 0x31ff) ||  // Katakana phonetic extensions
           (ch >= 0x3400 && ch <= 0x4dbf) ||  // Han extension A
           (ch >= 0x4e00 && ch <= 0x9fff) ||  // Han
           (ch >= 0xf900 && ch <= 0xfaff) ||  // Han compatibility
           (ch >= 0x1100 && ch <= 0x11ff) ||  // Hangul Jamo
           (ch >= 0x3130 && ch <= 0x318f) ||  // Hangul compatibility Jamo
           (ch >= 0xac00 && ch <= 0xd7af) ||  // Hangul syllables
           (ch >= 0x20000 && ch <= 0x3134f);  // Han extensions B and later
}

// Full-width forms of U+FF61..U+FF9F, the half-width katakana block.
const char16_t halfwidth_kana[] =
    u"。「」、・ヲァィゥェォャュョッーアイウエオカキクケコサシスセソタチツテトナニヌネノ"
    u"ハヒフヘホマミムメモヤユヨラリルレロワン゛゜";

// A voiced kana directly follows its plain form, so plain ones are every second code point. The
// small tsu at 0x30c3 shifts that step, hence two ranges; the ha row goes in threes (plain,
// voiced, half-voiced), and u stands alone.
bool takes_dakuten(unsigned ch)
{
    return (ch >= 0x30ab && ch <= 0x30c2 && (ch - 0x30ab) % 2 == 0) ||
           (ch >= 0x30c4 && ch <= 0x30c8 && (ch - 0x30c4) % 2 == 0) ||
           (ch >= 0x30cf && ch <= 0x30dd && (ch - 0x30cf) % 3 == 0) || ch == 0x30a6;
}

bool takes_handakuten(unsigned ch) { return ch >= 0x30cf && ch <= 0x30dd && (ch - 0x30cf) % 3 == 0; }

std::vector<unsigned> folded_chars(std::string_view text)
{
    std::vector<unsigned> out;
    out.reserve(text.size());
    for (Xapian::Utf8Iterator it(text.data(), text.size()); it != Xapian::Utf8Iterator(); ++it) {
        unsigned ch = *it;
        // Full-width ASCII lies at a fixed distance: 0xff21 becomes 0x41, which the lower-casing
        // at the end makes 'a'.
        if (ch >= 0xff01 && ch <= 0xff5e)
            ch -= 0xfee0;
        else if (ch == 0x3000)
            ch = ' ';
        else if (ch >= 0xff61 && ch <= 0xff9f) {
            ch = halfwidth_kana[ch - 0xff61];
            // Half-width text writes the sound mark as a character of its own, so it is merged
            // into the kana before it: 0x30ab becomes 0x30ac, and 0x30cf with the other mark
            // 0x30d1. The voiced u is not next to its plain form and is set by hand. A mark that
            // does not fit is kept as a character.
            if (!out.empty() && ch == 0x309b && takes_dakuten(out.back())) {
                out.back() = out.back() == 0x30a6 ? 0x30f4 : out.back() + 1;
                continue;
            }
            if (!out.empty() && ch == 0x309c && takes_handakuten(out.back())) {
                out.back() += 2;
                continue;
            }
        }
        out.push_back(Xapian::Unicode::tolower(ch));
    }
    return out;
}

class Splitter {
  public:
    Splitter(bool for_query) : for_query_(for_query) {}

    void word(const std::vector<unsigned> &chars, std::size_t from, std::size_t to)
    {
        std::string term;
        for (std::size_t i = from; i < to; i++) {
            std::size_t before = term.size();
            append_utf8(term, chars[i]);
            if (term.size() > MAX_WORD_BYTES) {
                // Takes back the character that went over the limit, so the term never ends in
                // half a character. The rest of the word is dropped, yet it still counts as one
                // position.
                term.resize(before);
                break;
            }
        }
        out_.push_back({std::move(term), pos_++, false});
    }

    void cjk_run(const std::vector<unsigned> &chars, std::size_t from, std::size_t to)
    {
        if (to - from == 1) {
            std::string term;
            append_utf8(term, chars[from]);
            out_.push_back({std::move(term), pos_++, true});
            return;
        }
        for (std::size_t i = from; i + 1 < to; i++) {
            std::string term;
            append_utf8(term, chars[i]);
            append_utf8(term, chars[i + 1]);
            out_.push_back({std::move(term), pos_++, true});
        }
        // For an index, the run ABC gives AB at 0, BC at 1 and also C at 1, so that each character
        // starts some term. The extra term shares the last pair's position and does not shift what
        // follows.
        if (!for_query_) {
            std::string last;
            append_utf8(last, chars[to - 1]);
            out_.push_back({std::move(last), pos_ - 1, true});
        }
    }

    std::vector<Token> take() { return std::move(out_); }

  private:
    bool for_query_;
    unsigned pos_ = 0;
    std::vector<Token> out_;
};

} // namespace

// Applies the folding of tokenize without splitting, so the result can be compared with terms.
std::string fold(std::string_view text)
{
    std::string out;
    for (unsigned ch : folded_chars(text))
        append_utf8(out, ch);
    return out;
}

std::vector<Token> tokenize(std::string_view text, bool for_query)
{
    std::vector<unsigned> chars = folded_chars(text);
    Splitter split(for_query);
    std::size_t i = 0;
    while (i < chars.size()) {
        // CJK characters are word characters too, so they are tested first, and the word loop
        // below stops at them. Indexing "ab漢字c" gives ab at 0, 漢字 and 字 at 1, and c at 2.
        if (is_cjk(chars[i])) {
            std::size_t j = i;
            while (j < chars.size() && is_cjk(chars[j]))
                j++;
            split.cjk_run(chars, i, j);
            i = j;
        } else if (is_word_char(chars[i])) {
            std::size_t j = i;
            while (j < chars.size() && !is_cjk(chars[j]) && is_word_char(chars[j]))
                j++;
            split.word(chars, i, j);
            i = j;
        } else {
            // Separators take no position, so words on either side of punctuation are neighbours.
            i++;
        }
    }
    return split.take();
}

} // namespace est
