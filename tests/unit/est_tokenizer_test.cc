/*
 * Checks the words and positions that est::tokenize cuts from a text, written as "term@position".
 * Runs of Chinese or Japanese characters become overlapping pairs; in index mode the last
 * character also stands alone.
 */
#include <gtest/gtest.h>

#include "est/tokenizer.h"

namespace {

// Joins the tokens into one string, so a row compares terms, order and positions at once.
std::string terms(std::string_view text, bool for_query = false)
{
    std::string out;
    for (const est::Token &t : est::tokenize(text, for_query)) {
        if (!out.empty())
            out += ' ';
        out += t.term + "@" + std::to_string(t.pos);
    }
    return out;
}

TEST(Tokenizer, Cases)
{
    struct {
        const char *text;
        // For 東京都 the index form adds 都 at position 1, shared with 京都; the query form leaves it
        // out unless it is the only character.
        bool query;
        const char *want;
    } cases[] = {
        {"It is fine today.", false, "it@0 is@1 fine@2 today@3"},
        {"F-1 don't", false, "f@0 1@1 don@2 t@3"},
        {"snake_case", false, "snake@0 case@1"},
        {"CAFÉ Ωμέγα", false, "café@0 ωμέγα@1"},
        {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3\xef\xbc\x91", false, "abc1@0"}, // full-width ＡＢＣ１
        {"\xef\xbd\xb6\xef\xbe\x9e\xef\xbd\xb7", false, "ガキ@0 キ@0"},           // half-width ｶﾞｷ
        {"東京都", false, "東京@0 京都@1 都@1"},
        {"東京都", true, "東京@0 京都@1"},
        {"本", false, "本@0"},
        {"本", true, "本@0"},
        {"日本語mail", false, "日本@0 本語@1 語@1 mail@2"},
        {"ア・イ", false, "ア@0 イ@1"}, // the middle dot breaks the run
        {"", false, ""},
        {"...", false, ""},
        {"\xff\xfe" "abc", false, "ÿþabc@0"}, // stray bytes read as Latin-1
    };
    for (const auto &c : cases)
        EXPECT_EQ(terms(c.text, c.query), c.want) << c.text;
}

TEST(Tokenizer, LongWordsAreCut)
{
    std::string word(500, 'a');
    auto tokens = est::tokenize(word);
    ASSERT_EQ(tokens.size(), 1u);
    // The rest of the word is dropped, not turned into a second token.
    EXPECT_EQ(tokens[0].term.size(), est::MAX_WORD_BYTES);
}

} // namespace
