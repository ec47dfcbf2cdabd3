// The tool's side of "skerryctl search": the query language, the options,
// and how hits are printed.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "skerryd/search_output.h"
#include "skerryd/search_query.h"
#include "skerryctl/search_tool.h"

using nlohmann::json;

namespace {

// Dates are read in local time: the cases are written for UTC.
class Search : public ::testing::Test {
  protected:
    // This runs before each test, so the zone that the clock-change test below sets does not leak
    // into a later one. The C library takes up the new TZ value once tzset() is called.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // 2024-03-05 12:00:00 UTC
    static constexpr std::time_t kNow = 1709640000;
};

// Epoch seconds at midnight UTC. 2024 is a leap year, so k2025 lies 366 days after k2024 and
// kMarch 60 days after it (31 + 29). kNow is noon on the day that kMarch5 begins.
constexpr long long kDay = 86400;
constexpr long long k2024 = 1704067200; // 2024-01-01 00:00 UTC
constexpr long long k2025 = 1735689600;
constexpr long long kMarch = 1709251200; // 2024-03-01
constexpr long long kApril = 1711929600;
constexpr long long kMarch5 = 1709596800;

// Each query is parsed as if the time were kNow, and the whole tree is compared as JSON. Words
// side by side mean "and", which binds tighter than OR: "a OR b c" is a, or both b and c.
TEST_F(Search, QueriesBecomeTrees)
{
    struct query_case {
        const char *query;
        json tree;
    };
    // A date becomes a pair of start and end, where the end is the first second after the period
    // and null leaves that side open. "2024-03..2024" therefore runs from the start of March to
    // the end of the year, k2025. Relative months follow the calendar: one month back from 5 March
    // is 5 February, 29 days earlier. In these brace lists nlohmann::json makes an object only
    // where every element is a pair that begins with a string, so two numbers become an array.
    const query_case cases[] = {
        {"budget", {{"words", "budget"}}},
        {"budget review", {{"and", {{{"words", "budget"}}, {{"words", "review"}}}}}},
        {"\"budget review\"", {{"words", "budget review"}}},
        {"a OR b c", {{"or", {{{"words", "a"}}, {{"and", {{{"words", "b"}}, {{"words", "c"}}}}}}}}},
        {"a AND b", {{"and", {{{"words", "a"}}, {{"words", "b"}}}}}},
        {"(a OR b) c", {{"and", {{{"or", {{{"words", "a"}}, {{"words", "b"}}}}}, {{"words", "c"}}}}}},
        {"-spam", {{"not", {{"words", "spam"}}}}},
        {"NOT (a b)", {{"not", {{"and", {{{"words", "a"}}, {{"words", "b"}}}}}}}},
        {"e-mail", {{"words", "e-mail"}}},
        // A word of no letters or digits holds nothing the index has.
        {"budget & review", {{"and", {{{"words", "budget"}}, {{"words", "review"}}}}}},
        {"From:Alice", {{"from", "Alice"}}},
        {"subject:\"budget review\"", {{"subject", "budget review"}}},
        {"to:bob@example.org", {{"to", "bob@example.org"}}},
        {"id:<a@b>", {{"id", "<a@b>"}}},
        {"folder:+lists/*", {{"folder", "lists/*"}}},
        {"date:2024", {{"date", {k2024, k2025}}}},
        {"date:2024-03", {{"date", {kMarch, kApril}}}},
        {"date:2024-03-05", {{"date", {kMarch5, kMarch5 + kDay}}}},
        {"date:2024-03..2024", {{"date", {kMarch, k2025}}}},
        {"date:..2024-03-05", {{"date", {nullptr, kMarch5 + kDay}}}},
        {"date:2024..", {{"date", {k2024, nullptr}}}},
        {"date:30d", {{"date", {kNow - 30 * kDay, nullptr}}}},
        {"date:2w", {{"date", {kNow - 14 * kDay, nullptr}}}},
        {"date:1m", {{"date", {kNow - 29 * kDay, nullptr}}}},
        {"date:1y", {{"date", {kNow - 366 * kDay, nullptr}}}}, // back over 2024-02-29
        {"date:2024-02-29", {{"date", {kMarch - kDay, kMarch}}}},
    };
    for (const query_case &c : cases) {
        search_query_result r = search_query_parse(c.query, kNow);
        // The assertion has to end the test here, because the next line dereferences the tree.
        ASSERT_TRUE(r.tree) << c.query << ": " << r.error;
        EXPECT_EQ(*r.tree, c.tree) << c.query;
    }
}

TEST_F(Search, AQueryThatDoesNotParseSaysWhy)
{
    struct refusal {
        const char *query;
        const char *reason;
    };
    // A word of symbols is dropped beside real words, as in "budget & review" above, but "&&"
    // alone leaves nothing to search for and is refused. Dates are checked against the calendar:
    // 29 February passes for 2024 and fails for 2023.
    const refusal cases[] = {
        {"", "no query"},
        {"subject:\"budget", "unclosed quote"},
        {"\"budget", "unclosed quote"},
        {"(budget", "unclosed parenthesis"},
        {"budget)", "\")\" without \"(\""},
        {"()", "empty parentheses"},
        {"OR budget", "\"OR\" needs a term on each side"},
        {"budget OR", "\"OR\" needs a term on each side"},
        {"a OR OR b", "\"OR\" needs a term on each side"},
        {"AND b", "\"AND\" needs a term on each side"},
        {"NOT", "\"NOT\" needs a term after it"},
        {"budget -", "\"-\" needs a term after it"},
        {"color:red", "unknown field \"color:\""},
        {"from:", "from: needs a value"},
        {"from:\"...\"", "from: \"...\" has no words"},
        {"&&", "no words to search for"},
        {"date:2024-13", "bad date \"2024-13\""},
        {"date:2024-02-30", "bad date \"2024-02-30\""},
        {"date:2023-02-29", "bad date \"2023-02-29\""},
        {"date:soon", "bad date \"soon\""},
        {"date:..", "bad date \"..\""},
        {"date:24", "bad date \"24\""},
        {"date:5x", "bad date \"5x\""},
    };
    for (const refusal &c : cases) {
        search_query_result r = search_query_parse(c.query, kNow);
        EXPECT_FALSE(r.tree) << c.query;
        // Only the beginning of the message is compared, so the parser may add detail after the
        // reason. An empty reason would match any message.
        EXPECT_EQ(r.error.substr(0, std::string(c.reason).size()), c.reason) << c.query;
    }
}

TEST_F(Search, OptionsComeBeforeTheQuery)
{
    std::string error;
    // Options end at the first word that is not one: "-spam" names no option, so it starts the
    // query and excludes "spam".
    std::optional<search_options> o = search_options_parse(
        {"-json", "-threads", "-sort", "oldest", "-limit", "5", "-links", "+r", "-maildir", "-spam"}, kNow, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->form, search_form::JSON);
    EXPECT_TRUE(o->threads);
    EXPECT_EQ(o->sort, search_sort::OLDEST);
    EXPECT_EQ(o->limit, 5);
    ASSERT_TRUE(o->links);
    EXPECT_EQ(o->links->dir, "+r");
    EXPECT_TRUE(o->links->maildir);
    // The query is held as JSON text. Parsing it before the comparison keeps the test independent
    // of spacing and key order.
    EXPECT_EQ(json::parse(o->query), (json{{"not", {{"words", "spam"}}}}));
    // After "--" an option's name is a word to exclude.
    o = search_options_parse({"--", "-json"}, kNow, &error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(json::parse(o->query), (json{{"not", {{"words", "json"}}}}));

    struct refusal {
        std::vector<std::string> words;
        const char *reason;
    };
    // Some refusals concern one option's value, others the combination, such as -maildir without
    // -links. Options with no words after them get the same "no query" as an empty query.
    const refusal cases[] = {
        {{"-sort", "fastest", "a"}, "-sort fastest: newest, oldest or relevance"},
        {{"-limit", "0", "a"}, "-limit 0: too small"},
        {{"-limit", "ten", "a"}, "-limit ten: invalid"},
        {{"-limit"}, "-limit needs a value"},
        {{"-files", "-json", "a"}, "-files and -json exclude each other"},
        {{"-maildir", "a"}, "-maildir needs -links"},
        {{"-links", "", "a"}, "-links needs a folder"},
        {{"-files"}, "no query"},
    };
    for (const refusal &c : cases) {
        EXPECT_FALSE(search_options_parse(c.words, kNow, &error)) << c.reason;
        // Unlike the parser's reasons above, these must match in full. The string is shared by all
        // cases and no two reasons are alike, so a refusal that left the old text in place would
        // fail here.
        EXPECT_EQ(error, c.reason);
    }
}

TEST_F(Search, SenderNamesAndDates)
{
    // A display name wins, without its quotes; failing that the name in a trailing parenthesis is
    // used, and failing that the bare address.
    const std::pair<const char *, const char *> names[] = {
        {"Alice Example <alice@example.org>", "Alice Example"},
        {"\"Example, Alice\" <alice@example.org>", "Example, Alice"},
        {"<alice@example.org>", "alice@example.org"},
        {"alice@example.org", "alice@example.org"},
        {"alice@example.org (Alice Example)", "Alice Example"},
        {"", ""},
    };
    for (const auto &[from, name] : names)
        EXPECT_EQ(search_sender_name(from), name) << from;
    // The offset written in the header is kept rather than converted to local time, so 10:00 +0100
    // stays 10:00. Zone names become numeric offsets, EST being -05:00. Text that is no date gives
    // an empty string.
    const std::pair<const char *, const char *> dates[] = {
        {"Tue, 5 Mar 2024 10:00:00 +0100", "2024-03-05T10:00:00+01:00"},
        {"Tue, 5 Mar 2024 10:00:00 -0530 (XYZ)", "2024-03-05T10:00:00-05:30"},
        {"5 Mar 2024 23:30:00 GMT", "2024-03-05T23:30:00+00:00"},
        {"Tue, 5 Mar 2024 10:00:00 EST", "2024-03-05T10:00:00-05:00"},
        {"2024-03-05T10:00:00+09:00", "2024-03-05T10:00:00+09:00"},
        {"not a date", ""},
        {"", ""},
    };
    for (const auto &[date, iso] : dates)
        EXPECT_EQ(search_iso_date(date), iso) << date;
}

// Returns what search_print() writes, caught in a memory stream. A width of 0 means that lines are
// not cut.
std::string printed(const std::vector<search_hit> &hits, search_form form, int width)
{
    char *buf = nullptr;
    std::size_t size = 0;
    FILE *out = open_memstream(&buf, &size);
    search_print(hits, form, width, out);
    // Closing flushes the stream and brings buf and size up to date, so it must come before they
    // are read. The buffer then belongs to the caller, hence the free() below.
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

TEST_F(Search, SummaryLinesFitTheTerminal)
{
    search_hit hit;
    hit.path = "inbox/1";
    hit.time = kMarch5 + 3600;
    hit.from = "Alice Example <alice@example.org>";
    // The line break and the space after it must come out as a single space, or one hit would take
    // two lines.
    hit.subject = "Quarterly budget\n review";
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 0), "2024-03-05  Alice Example  Quarterly budget review  inbox/1\n");
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 80), "2024-03-05  Alice Example  Quarterly budget review  inbox/1\n");
    // The subject gives way first, then the name; the date and path stay.
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 48), "2024-03-05  Alice Example  Quarterly b\u2026  inbox/1\n");
    // Date, path and the three gaps take 10 + 7 + 6 = 23 of the 30 columns. Of the 7 left, the
    // subject keeps one for its ellipsis and the name gets 6, "Alice" and an ellipsis.
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 30), "2024-03-05  Alice\u2026  \u2026  inbox/1\n");
    // Wide characters take two columns each.
    hit.subject = "予算の会議について";
    // This line fills 43 of the 44 columns: the subject takes 4 * 2 + 1 = 9, and a fifth wide
    // character would need two more where one is free.
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 44), "2024-03-05  Alice Exam\u2026  予算の会\u2026  inbox/1\n");
    // A time of -1 means no date. It prints as ten dashes, the width of a date, so that the
    // columns stay aligned.
    hit.time = -1;
    hit.from = "";
    EXPECT_EQ(printed({hit}, search_form::SUMMARY, 0), "----------  -  予算の会議について  inbox/1\n");
}

// The day of each line is the local one, also across a change of the clocks.
TEST_F(Search, SummaryDaysAreLocalAcrossAChangeOfTheClocks)
{
    // Local midnight is 05:00 UTC on the 10th (1710046800) but 04:00 UTC on the 11th (1710129600),
    // 82800 seconds later. Adding 86400 to the start of a day would put the first hour of the 11th
    // on the 10th.
    setenv("TZ", "America/New_York", 1);
    tzset();
    // 2024-03-10 is 23 hours long there.
    const std::pair<long long, const char *> times[] = {
        {1710046799, "2024-03-09"}, {1710046800, "2024-03-10"}, {1710055800, "2024-03-10"},
        {1710129599, "2024-03-10"}, {1710129600, "2024-03-11"}, {1710046799, "2024-03-09"},
    };
    std::vector<search_hit> hits;
    std::string expected;
    for (const auto &[time, day] : times) {
        search_hit hit;
        hit.path = "inbox/1";
        hit.time = time;
        hits.push_back(hit);
        expected += std::string(day) + "  -  -  inbox/1\n";
    }
    // All hits go through one call, and the last one steps back to the 9th, so a day worked out
    // for one line must not be reused unchecked for the next.
    EXPECT_EQ(printed(hits, search_form::SUMMARY, 0), expected);
}

// The daemon's lines carry every field whatever it holds, in each of their
// three shapes; the tool's JSON lines give them in the order a reader
// expects.
TEST_F(Search, HitsTravelWholeAndPrintAsJson)
{
    // Builds the values in the order of the attribute names that the given shape asks for. One
    // list of settings serves all three shapes.
    auto values_for = [](search_fields fields) {
        std::span<const std::string> names = search_hit_attrs(fields);
        std::vector<std::optional<std::string_view>> values(names.size());
        auto set = [&](const char *name, const char *value) {
            // A name that this shape does not ask for is skipped, and an attribute that is never
            // set stays without a value.
            if (auto at = std::find(names.begin(), names.end(), name); at != names.end())
                values[static_cast<std::size_t>(at - names.begin())] = value;
        };
        set("@cdate", "Tue, 5 Mar 2024 10:00:00 +0100");
        set("date", "Tue, 5 Mar 2024 10:00:00 +0100");
        set("@author", "Alice <alice@example.org>");
        set("to", "Bob <bob@example.org>");
        set("cc", "Carol <carol@example.org>");
        set("@title", "Budget\tand \\ the\nfolded line");
        set("message-id", "<b-1@example.org>");
        return values;
    };
    std::string answer;
    // Each call appends its record to the answer, so the three shapes end up in one stream and are
    // read back together.
    search_hit_write(values_for(search_fields::HEADERS), "lists/dev/1", "/m/lists/dev/1", search_fields::HEADERS, &answer);
    search_hit_write(values_for(search_fields::PLACE), "inbox/1", "/m/inbox/1", search_fields::PLACE, &answer);
    search_hit_write(values_for(search_fields::SUMMARY), "inbox/2", "/m/inbox/2", search_fields::SUMMARY, &answer);
    const std::string sent = answer; // read in place below
    std::optional<std::vector<search_hit>> hits = search_hits_read(answer);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 3u);
    EXPECT_EQ((*hits)[0].file, "/m/lists/dev/1");
    // 10:00 at +0100 is 09:00 UTC, hence nine hours after midnight.
    EXPECT_EQ((*hits)[0].time, kMarch5 + 9 * 3600);
    // Tabs separate fields and newlines end records, so this subject comes back intact only if the
    // writer escapes both, and the backslash too.
    EXPECT_EQ((*hits)[0].subject, "Budget\tand \\ the\nfolded line");
    EXPECT_EQ((*hits)[1].path, "inbox/1");
    // The PLACE shape carries no date, which reads back as -1.
    EXPECT_EQ((*hits)[1].time, -1);
    // In the SUMMARY shape the sender is already cut down to the name and the subject folded to
    // one line. No message id is sent, so it reads as empty.
    const search_hit &summary = (*hits)[2];
    EXPECT_EQ(summary.file, "/m/inbox/2");
    EXPECT_EQ(summary.time, kMarch5 + 9 * 3600);
    EXPECT_EQ(summary.from, "Alice");
    EXPECT_EQ(summary.subject, "Budget and \\ the folded line");
    EXPECT_EQ(summary.message_id, "");
    // "to" joins the To and Cc headers, and "folder" is the path without its last part.
    EXPECT_EQ(printed({(*hits)[0]}, search_form::JSON, 0),
              "{\"path\":\"lists/dev/1\",\"message_id\":\"<b-1@example.org>\","
              "\"date\":\"2024-03-05T10:00:00+01:00\",\"from\":\"Alice <alice@example.org>\","
              "\"to\":\"Bob <bob@example.org>, Carol <carol@example.org>\","
              "\"subject\":\"Budget\\tand \\\\ the\\nfolded line\",\"folder\":\"lists/dev\"}\n");
    // Printed as the records come, lines cut anywhere between them.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, sent.size()}) {
        char *buf = nullptr;
        std::size_t size = 0;
        FILE *out = open_memstream(&buf, &size);
        search_answer_printer printer(search_form::SUMMARY, 0, out);
        for (std::size_t at = 0; at < sent.size(); at += cut)
            ASSERT_TRUE(printer.feed(std::string_view(sent).substr(at, cut)));
        // Pieces of one byte, of seven and the whole answer must all print what the batch reader's
        // hits print. finish() succeeds because the last record ends in a newline.
        EXPECT_TRUE(printer.finish());
        std::fclose(out);
        EXPECT_EQ(std::string(buf, size), printed(*hits, search_form::SUMMARY, 0)) << cut;
        std::free(buf);
    }
    {
        search_answer_printer printer(search_form::FILES, 0, stdout);
        EXPECT_TRUE(printer.feed("inbox/1\t/m/inbox/1"));
        // feed() accepts a line without its newline, since the rest may still come. At the end of
        // the answer finish() refuses it.
        EXPECT_FALSE(printer.finish());
        EXPECT_FALSE(printer.feed("\tone field too many\t\t\n"));
    }
    // In turn: too few fields, a last line without its newline, a third field that is not a time,
    // and too many fields.
    for (std::string bad : {"one field only\n", "a\tb", "a\tb\tnot a time\tf\ts\n", "1\t2\t3\t4\t5\t6\t7\t8\t9\t10\n"})
        EXPECT_FALSE(search_hits_read(bad)) << bad;
}

} // namespace
