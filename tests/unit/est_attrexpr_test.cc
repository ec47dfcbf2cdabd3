/*
 * Exercises the attribute side of the search layer: reading a value as a number or instant,
 * parsing attribute and order expressions, and searching with them. The parser cases call the free
 * functions directly. The search cases store five small documents in a fresh database, wrap
 * expressions, phrase, order and limit in a Condition, and compare the returned ids. SetUp stores
 * the rows in table order, which the expected ids rely on.
 */
#include <gtest/gtest.h>

#include "est/attrexpr.h"
#include "est/database.h"
#include "tests/unit/est_tempdir.h"

namespace {

TEST(ReadNumber, Forms)
{
    // Dates are read as seconds since 1970 in UTC, with the offset taken off: 18:05:32 +0900
    // becomes 09:05:32, so 255139200 for 1 February plus 10 days (864000) plus 32732 seconds gives
    // 256035932. Text that cannot be read whole, or does not fit, gives -1.
    struct {
        const char *value;
        long long want;
    } cases[] = {
        {"123", 123},
        {"-5", -5},
        {"+7", 7},
        {"  42 ", 42},
        {"0x1f", 31},
        {"1978", 1978},
        {"1978-02", 255139200},
        {"1978-02-11T09:05:32Z", 256035932},
        {"1978-02-11T18:05:32+09:00", 256035932},
        {"1978-02-11T09:05:32.75Z", 256035932},
        {"Sat, 11 Feb 1978 18:05:32 +0900", 256035932},
        {"Sat, 11 Feb 1978 18:05:32 +0900 (JST)", 256035932},
        {"11 Feb 1978 09:05:32 GMT", 256035932},
        {"Sat, 11 Feb 78 04:05:32 EST", 256035932},
        {"11 Feb 1978 09:05 UT", 256035900},
        {"1978/02/11 09:05:32", 256035932},
        {"1978/2/11", 256035932 - 9 * 3600 - 5 * 60 - 32},
        {"garbage", -1},
        {"", -1},
        {"12abc", -1},
        {"1978-13-01", -1},
        {"99999999999999999999999", -1},
        {"11 Feb 999999999999 00:00", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(est::read_number(c.value), c.want) << c.value;
}

TEST(ParseAttrExpr, Refusals)
{
    for (const char *expr : {"", "   ", "s STRFOO x", "s streq x", "n NUMBT 5", "s STRRX (", "n INUMEQ 3"})
        EXPECT_FALSE(est::parse_attr_expr(expr).has_value()) << expr;
    auto e = est::parse_attr_expr("@title STREW Re: a  b ");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->operand, "Re: a  b "); // the whole rest, inner blanks kept
}

TEST(ParseOrderExpr, Forms)
{
    EXPECT_EQ(est::parse_order_expr("")->kind, est::OrderKind::NONE);
    EXPECT_EQ(est::parse_order_expr("@title")->kind, est::OrderKind::STRA);
    EXPECT_EQ(est::parse_order_expr("@cdate NUMD")->kind, est::OrderKind::NUMD);
    EXPECT_EQ(est::parse_order_expr("[SCA]")->kind, est::OrderKind::SCORE_ASC);
    EXPECT_FALSE(est::parse_order_expr("@cdate DOWN").has_value());
}

struct Attrs {
    const char *s, *n, *cdate, *x;
};
// Each row's position is its document id; null leaves the attribute out.
const Attrs docs[] = {
    {"Hello World", "10", "Sat, 11 Feb 1978 18:05:32 +0900", nullptr}, // 1
    {"hello", "0x1f", "1978-02-11T09:05:32Z", nullptr},                // 2
    {"World Hello", "-5", "2001/01/01 00:00:00", nullptr},             // 3
    {nullptr, nullptr, "garbage", nullptr},                            // 4
    {"a", "100", nullptr, "foo"},                                      // 5
};

// The same table runs against a database with indexes on s and n and one
// without, so the index paths and the per-document checks must agree.
class AttrSearch : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override
    {
        int ecode;
        db_ = est::Database::open(dir_.sub("db"), est::DBWRITER | est::DBCREAT, &ecode);
        ASSERT_TRUE(db_) << est::err_msg(ecode);
        if (GetParam()) {
            ASSERT_TRUE(db_->add_attr_index("s", est::IDXATTRSTR));
            ASSERT_TRUE(db_->add_attr_index("n", est::IDXATTRNUM));
        }
        int n = 0;
        for (const Attrs &a : docs) {
            est::Document doc;
            doc.add_attr("@uri", "u" + std::to_string(++n));
            // A null value is skipped, so the attribute is absent and not empty; the expected
            // results depend on that difference.
            for (auto [name, value] : {std::pair{"s", a.s}, {"n", a.n}, {"@cdate", a.cdate}, {"x", a.x}})
                if (value)
                    doc.add_attr(name, value);
            doc.add_text("common text");
            ASSERT_TRUE(db_->put_doc(doc, 0));
        }
    }

    // Returns nullopt when the search is refused and an empty list when it finds nothing. A max of
    // -1 sets no cap.
    std::optional<std::vector<int>> search(std::vector<std::string> exprs, const char *phrase = "",
                                           const char *order = "", int max = -1)
    {
        est::Condition cond;
        cond.set_phrase(phrase);
        for (const std::string &e : exprs)
            cond.add_attr(e);
        cond.set_order(order);
        cond.set_max(max);
        return db_->search(cond);
    }

    TempDir dir_;
    std::unique_ptr<est::Database> db_;
};

using Ids = std::vector<int>;

TEST_P(AttrSearch, Operators)
{
    // A document without the attribute matches no operator, negated ones included, so row 4 is
    // missing from s !STREQ hello. A present but unreadable value counts as -1: row 4's garbage
    // date satisfies NUMLT, while row 5, with no date, does not. With a list such as s,x one
    // matching attribute is enough, and the negation drops a document if either matches.
    struct {
        const char *expr;
        Ids want;
    } cases[] = {
        {"s STREQ hello", {2}},
        {"s STREQ Hello World", {1}},
        {"s ISTREQ HELLO", {2}},
        {"s STRNE hello", {1, 3, 5}},
        {"s !STREQ hello", {1, 3, 5}},
        {"s !STRNE hello", {2}},
        {"s STRINC llo", {1, 2, 3}},
        {"s ISTRINC WORLD", {1, 3}},
        {"s !ISTRINC world", {2, 5}},
        {"s STRBW hello", {2}},
        {"s STRBW Hello", {1}},
        {"s ISTRBW hello", {1, 2}},
        {"s STREW World", {1}},
        {"s STREW llo", {2, 3}},
        {"s !STREW llo", {1, 5}},
        {"s STRAND Hello World", {1, 3}},
        {"s STROR hello a", {2, 5}},
        {"s STROREQ hello a", {2, 5}},
        {"s STRRX ^W.*o$", {3}},
        {"s ISTRRX ^w", {3}},
        {"s", {1, 2, 3, 5}},
        {"n NUMEQ 31", {2}},
        {"n NUMGT 10", {2, 5}},
        {"n NUMGE 10", {1, 2, 5}},
        {"n NUMLT 0", {3}},
        {"n NUMLE 10", {1, 3}},
        {"n NUMNE 10", {2, 3, 5}},
        {"n NUMBT 10 31", {1, 2}},
        {"n !NUMBT 10 31", {3, 5}},
        {"@cdate NUMEQ 1978-02-11T09:05:32Z", {1, 2}},
        {"@cdate NUMLT 1978-02-11T18:05:33+09:00", {1, 2, 4}},
        {"@cdate NUMGT Sat, 11 Feb 1978 18:05:32 +0900", {3}},
        {"s,x STREQ foo", {5}},
        {"s,x !STREQ foo", {1, 2, 3}},
        {"s,n STREQ 10", {1}},
        {"missing STRNE x", {}},
        {"missing NUMLT 5", {}},
    };
    for (const auto &c : cases) {
        auto ids = search({c.expr});
        ASSERT_TRUE(ids.has_value()) << c.expr;
        // The table states which rows match, not their rank, so the ids are sorted before
        // comparing.
        std::sort(ids->begin(), ids->end());
        EXPECT_EQ(*ids, c.want) << c.expr;
    }
    EXPECT_EQ(search({"s STRINC o", "n NUMGT 10"}), (Ids{2}));        // all must hold
    EXPECT_EQ(search({"s STRINC llo"}, "common"), (Ids{1, 2, 3}));     // with a phrase
}

TEST_P(AttrSearch, OrderAndMax)
{
    struct {
        const char *order;
        int max;
        Ids want;
    } cases[] = {
        {"", -1, {1, 2, 3, 4, 5}},
        {"n NUMA", -1, {3, 4, 1, 2, 5}}, // missing counts as -1, after -5
        {"n NUMD", -1, {5, 2, 1, 4, 3}},
        {"s STRA", -1, {4, 1, 3, 5, 2}}, // missing sorts as ""
        {"s STRD", 2, {2, 5}},
        {"s", 1, {4}},
        {"@cdate NUMD", -1, {3, 1, 2, 4, 5}}, // equal instants keep id order
        {"@cdate NUMA", 3, {4, 5, 1}},
        {"@id NUMD", -1, {5, 4, 3, 2, 1}},
    };
    // The phrase selects all five rows, so order and max alone shape the result. With @cdate NUMA
    // and a max of 3, rows 4 and 5 tie at -1 and come by id, then row 1 precedes row 2 at the same
    // instant: 4, 5, 1.
    for (const auto &c : cases)
        EXPECT_EQ(search({}, "[UVSET]", c.order, c.max), c.want) << c.order;
    // The parent guess: the newest earlier message with the same subject end.
    EXPECT_EQ(search({"s STREW llo", "@cdate NUMLT 2002-01-01"}, "", "@cdate NUMD", 1), (Ids{3}));
}

TEST_P(AttrSearch, BadExpressionsFail)
{
    // What the parser refuses must surface as a failed search with ERRINVAL and not pass for a
    // search without hits.
    for (const char *expr : {"s STRXX a", "n NUMBT 1", "s STRRX [a"}) {
        EXPECT_FALSE(search({expr}).has_value()) << expr;
        EXPECT_EQ(db_->error(), est::ERRINVAL);
    }
    EXPECT_FALSE(search({}, "[UVSET]", "s SIDEWAYS").has_value());
    EXPECT_EQ(search({}, "", ""), (Ids{})); // neither phrase nor attributes
}

TEST_P(AttrSearch, LongValuesAreMatchedExactly)
{
    // The two values share 299 bytes and differ in the last, so a comparison on a shortened key
    // would return both ids for either STREQ. They follow the five rows of SetUp and get ids 6 and
    // 7.
    std::string a(300, 'v'), b = a;
    b.back() = 'w';
    for (const std::string &v : {a, b}) {
        est::Document doc;
        doc.add_attr("@uri", "long-" + v.substr(298));
        doc.add_attr("s", v);
        ASSERT_TRUE(db_->put_doc(doc, 0));
    }
    EXPECT_EQ(search({"s STREQ " + a}), (Ids{6}));
    EXPECT_EQ(search({"s STREQ " + b}), (Ids{7}));
    EXPECT_EQ(search({"s STRBW " + a.substr(0, 200)})->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(IndexedOrNot, AttrSearch, ::testing::Bool());

} // namespace
