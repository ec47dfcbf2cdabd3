/*
 * Runs search phrases against one small database and compares the ids found. The suite's set-up
 * writes the ten table texts and one document with a hidden text, then flushes; the tests after
 * that only search, so they can share the database in any order. Ids follow from the order of
 * insertion, and the expected lists are written in terms of them. Most checks go through the
 * search helper, which sorts the ids; tests about ranking or failure call the database directly.
 */
#include <gtest/gtest.h>

#include "est/database.h"
#include "tests/unit/est_tempdir.h"

namespace {

// Each document's position in this table is its id.
const char *const texts[] = {
    "United Nations general assembly",                 // 1
    "The nations of Europe are united",                // 2
    "Formula One champion and victory",                // 3
    "F1 victory lap",                                  // 4
    "european union sphere atmosphere",                // 5
    "internal international interval",                 // 6
    "東京都の天気は晴れ",                              // 7
    "京都に行きました",                                // 8
    "ＡＢＣ ｶﾀｶﾅ Straße",                             // 9
    "the and or",                                      // 10
};

class PhraseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Raw pointers hold the directory and the database because both outlive the single test
        // objects; TearDownTestSuite frees them.
        dir_ = new TempDir;
        int ecode;
        db_ = est::Database::open(dir_->sub("db"), est::DBWRITER | est::DBCREAT, &ecode).release();
        ASSERT_NE(db_, nullptr) << est::err_msg(ecode);
        int n = 0;
        for (const char *t : texts) {
            est::Document doc;
            doc.add_attr("@uri", "file:///doc/" + std::to_string(++n));
            doc.add_text(t);
            ASSERT_TRUE(db_->put_doc(doc, 0));
            // The expected ids below hold only if numbering starts at 1 and has no gaps, so a
            // wrong id stops the set-up here.
            ASSERT_EQ(doc.id(), n);
        }
        est::Document hidden;
        hidden.add_attr("@uri", "file:///doc/hidden");
        hidden.add_text("visible words");
        hidden.add_hidden_text("secret title");
        ASSERT_TRUE(db_->put_doc(hidden, 0)); // id 11
        ASSERT_TRUE(db_->flush(0));
    }
    static void TearDownTestSuite()
    {
        // The database goes first, while the directory with its files still exists.
        delete db_;
        delete dir_;
    }

    // Returns the ids in ascending order, so callers test which documents match and not how they
    // rank. A refused phrase is reported as a failure and gives an empty list.
    static std::vector<int> search(const std::string &phrase, int options = 0)
    {
        est::Condition cond;
        cond.set_phrase(phrase);
        cond.set_options(options);
        auto ids = db_->search(cond);
        EXPECT_TRUE(ids.has_value()) << phrase;
        if (!ids)
            return {};
        std::vector<int> sorted = *ids;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    static TempDir *dir_;
    static est::Database *db_;
};

// Static storage starts as null, so deleting db_ after a failed open does nothing.
TempDir *PhraseTest::dir_;
est::Database *PhraseTest::db_;

using Ids = std::vector<int>;

TEST_F(PhraseTest, NormalSyntax)
{
    struct {
        const char *phrase;
        // Operators apply from left to right: for "united ANDNOT general AND europe", {1, 2}
        // without {1} is {2}, and europe keeps {2}. Grouping the other way would subtract an empty
        // set and give {1, 2}.
        Ids want;
    } cases[] = {
        {"nations", {1, 2}},
        {"NATIONS", {1, 2}},
        {"united nations", {1}},                         // adjacency
        {"nations united", {}},                          // order matters
        {"united AND nations", {1, 2}},
        {"united ANDNOT assembly", {2}},
        {"victory OR assembly", {1, 3, 4}},
        {"f1 OR formula one AND champion OR lap", {3, 4}}, // OR binds tighter
        {"united ANDNOT general AND europe", {2}},       // left to right
        {"and", {3, 10}},                                // lower case is a word
        {"the AND or", {10}},
        {"[UVSET]", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"[UVSET] ANDNOT nations", {3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"[BW] euro", {2, 5}},
        {"[EW] sphere", {5}},
        {"[RX] ^inter.*al$", {6}},
        {"[RX] ^int(er|ernation)al$", {6}},
        {"general [BW] ass", {1}},
        {"東京", {7}},                                     // two characters
        {"京都", {7, 8}},
        {"都", {7, 8}},                                    // one character, at a run's end and inside one
        {"晴", {7}},
        {"れ", {7}},                                       // a run's last character
        {"天気は晴れ", {7}},                               // a longer phrase
        {"東京都の天気", {7}},
        {"京都の天気は雨", {}},
        {"abc", {9}},                                      // width folding
        {"カタカナ", {9}},                                 // half-width katakana
        {"STRASSE", {}},                                   // simple folding only
        {"straße", {9}},
        {"secret", {11}},
        {"words secret", {}},                              // no phrase across texts and hidden texts
        {"...", {}},
        {"AND", {}},
        {"[ID] 4", {4}},
        {"[ID] 99", {}},
        {"[URI] file:///doc/3", {3}},
    };
    // A phrase without any word, such as "..." or a lone AND, is valid and finds nothing; the
    // helper would report a refusal.
    for (const auto &c : cases)
        EXPECT_EQ(search(c.phrase), c.want) << c.phrase;
}

TEST_F(PhraseTest, OtherForms)
{
    struct {
        const char *phrase;
        int options;
        // In the simple form "victory | assembly & united" first joins {3, 4} and {1}, then keeps
        // what also has united, which is {1}. If & went first, the result would be {1, 3, 4}.
        // Plain words there need not be adjacent; quotes ask for that.
        Ids want;
    } cases[] = {
        {"united nations", est::Condition::SIMPLE, {1, 2}},
        {"\"united nations\"", est::Condition::SIMPLE, {1}},
        {"united ! assembly", est::Condition::SIMPLE, {2}},
        {"victory | assembly & united", est::Condition::SIMPLE, {1}},
        {"euro*", est::Condition::SIMPLE, {2, 5}},
        {"*sphere", est::Condition::SIMPLE, {5}},
        {"united -assembly", est::Condition::ROUGH, {2}},
        {"victory assembly", est::Condition::UNION, {1, 3, 4}},
        {"united nations", est::Condition::ISECT, {1, 2}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(search(c.phrase, c.options), c.want) << c.phrase;
}

TEST_F(PhraseTest, RefusedFormsFailCleanly)
{
    // A refused phrase gives nullopt and sets ERRINVAL, which keeps it apart from a valid phrase
    // without matches. The search helper expects a value, so it cannot be used here.
    for (const char *phrase : {"[SIMILAR] WITH 300 japan", "[RANK] 10 @size", "[RX] (unclosed"}) {
        est::Condition cond;
        cond.set_phrase(phrase);
        EXPECT_FALSE(db_->search(cond).has_value()) << phrase;
        EXPECT_EQ(db_->error(), est::ERRINVAL);
    }
}

TEST_F(PhraseTest, RelevanceThenIdOrder)
{
    est::Condition cond;
    cond.set_phrase("[UVSET]");
    cond.set_max(3);
    EXPECT_EQ(db_->search(cond), (Ids{1, 2, 3}));
    // The maximum of 3 still applies, but after skipping 9 of the 11 documents only two are left.
    cond.set_skip(9);
    EXPECT_EQ(db_->search(cond), (Ids{10, 11}));

    est::Condition ranked;
    ranked.set_phrase("nations");
    // Both texts hold the word once, the first among four words and the second among six.
    EXPECT_EQ(db_->search(ranked), (Ids{1, 2})); // the shorter text ranks first
    // This order turns the ranking round.
    ranked.set_order("[SCA]");
    EXPECT_EQ(db_->search(ranked), (Ids{2, 1}));
}

TEST_F(PhraseTest, AnyBytesAreHandled)
{
    std::string junk;
    // The string starts with a NUL byte and holds each byte value once, quotes, brackets and
    // operators included.
    for (int i = 0; i < 256; i++)
        junk.push_back(static_cast<char>(i));
    for (std::string phrase : {junk, std::string("[BW]"), std::string("OR OR AND"), std::string("\"")}) {
        for (int options : {0, est::Condition::SIMPLE, est::Condition::ROUGH}) {
            est::Condition cond;
            cond.set_phrase(phrase);
            cond.set_options(options);
            // The result is left unchecked: the test passes if each of the twelve searches
            // returns, whether it finds, refuses or matches nothing.
            db_->search(cond);
        }
    }
}

} // namespace
