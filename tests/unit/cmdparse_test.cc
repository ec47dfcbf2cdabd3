/*
 * Runs the control program's argument parser on word lists and checks what it returns and what it
 * prints. The parse() helper builds an argv from strings and captures the error stream in memory,
 * so a test sees the result and the message together. Two tables drive parameterized tests, one of
 * refused command lines with their exact messages and one of accepted command lines with the
 * action they select. The single tests at the end check the values that options and operands leave
 * in the result.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skerryctl/cmdparse.h"

namespace {

// Messages are compared as whole strings, so a keyword added to the parser, or moved in its list,
// has to be added or moved here as well.
const char kMainHelp[] = "valid commands/args:\n"
                         "  start\n  stop\n  restart\n  csearch\n  smew\n  message-id\n"
                         "  parent-id\n  update\n  suspend\n  resume\n  debug\n  -debug\n  status\n  search\n";

struct parse_outcome {
    std::optional<ctl_parse_result> result;
    std::string err;
};

// The words are taken by value because argv needs writable char pointers; they point into this
// copy, which lives until the function returns. No program name is put in front: the first word is
// already the command.
parse_outcome parse(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // The extra null ends the array as in main(), but it is not counted in the argument count,
    // which comes from words.size().
    argv.push_back(nullptr);
    char *buf = nullptr;
    size_t len = 0;
    FILE *err = open_memstream(&buf, &len);
    parse_outcome out;
    out.result = ctl_parse_args(static_cast<int>(words.size()), argv.data(), err);
    // open_memstream() guarantees buf and len only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller and is freed once it has been
    // copied.
    std::fclose(err);
    out.err.assign(buf, len);
    std::free(buf);
    return out;
}

struct refusal {
    std::vector<std::string> words;
    std::string err;
};

class Refused : public testing::TestWithParam<refusal> {};

TEST_P(Refused, PrintsReasonAndValidWords)
{
    parse_outcome out = parse(GetParam().words);
    EXPECT_FALSE(out.result.has_value());
    EXPECT_EQ(out.err, GetParam().err);
}

// This is the full list, for a csearch with no option given yet. Options already taken drop out of
// it, so such cases spell out their own shorter text.
const char kCsearchHelp[] = "  -vu\n  -max <max>\n  -ord <ord>\n  -ic <ic>\n  -attr <attr>\n  <phrase>\n";

// Help lists what may still follow: after -vu that option is gone, while -attr stays because it
// can be repeated. An empty word is ambiguous as a command, since it is a prefix of several
// keywords, but as the folder of update it still fills the place, so the next word is superfluous.
// For -max, -2 is refused while -1 is accepted in CsearchCollectsEveryOption, and 2147483648 is
// one above the largest 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Tables, Refused,
    testing::Values(
        refusal{{}, std::string("missing argument:\n") + kMainHelp},
        refusal{{"s"}, std::string("ambiguous argument: s\n") + kMainHelp},
        refusal{{"re"}, std::string("ambiguous argument: re\n") + kMainHelp},
        refusal{{""}, std::string("ambiguous argument: \n") + kMainHelp},
        refusal{{"stopp"}, std::string("unknown argument: stopp\n") + kMainHelp},
        refusal{{"csearch"},
                std::string("missing argument:\nvalid commands/args:\n") + kCsearchHelp},
        refusal{{"csearch", "-vu"},
                "missing argument:\nvalid commands/args:\n"
                "  -max <max>\n  -ord <ord>\n  -ic <ic>\n  -attr <attr>\n  <phrase>\n"},
        // -attr stays listed once its value has been taken.
        refusal{{"csearch", "-max", "3", "-attr", "a STREQ b"},
                "missing argument:\nvalid commands/args:\n"
                "  -vu\n  -ord <ord>\n  -ic <ic>\n  -attr <attr>\n  <phrase>\n"},
        refusal{{"csearch", "-max", "-2", "word"},
                "too small: -2\nvalid commands/args:\n  <max>\n"},
        refusal{{"csearch", "-max", "2147483648", "word"},
                "too large: 2147483648\nvalid commands/args:\n  <max>\n"},
        refusal{{"csearch", "-max", "ten", "word"},
                "invalid: ten\nvalid commands/args:\n  <max>\n"},
        refusal{{"csearch", "-max"}, "missing argument:\nvalid commands/args:\n  <max>\n"},
        refusal{{"csearch", "-vu", "one", "two"}, "superfluous argument: two\n"},
        // A value already set refuses a second one.
        refusal{{"csearch", "-ord", "@cdate NUMA", "-ord", "@title STRA", "x"},
                "unknown argument: @title STRA\nvalid commands/args:\n  <order>\n"},
        refusal{{"csearch", "-ic", "UTF-8", "-ic", "EUC-JP", "x"},
                "unknown argument: EUC-JP\nvalid commands/args:\n  <ic>\n"},
        refusal{{"update", "-h"},
                "unknown argument: -h\nvalid commands/args:\n  <cr>\n  <folder>\n"},
        refusal{{"update", "inbox", "more"}, "superfluous argument: more\n"},
        refusal{{"update", "", "more"}, "superfluous argument: more\n"},
        refusal{{"stop", "now"}, "superfluous argument: now\n"},
        refusal{{"smew"}, "missing argument:\nvalid commands/args:\n  <message-id>\n"},
        refusal{{"message-id"},
                "missing argument:\nvalid commands/args:\n  -max <max>\n  <message-id>\n"},
        refusal{{"message-id", "-max", "3"},
                "missing argument:\nvalid commands/args:\n  <message-id>\n"},
        // status is matched by its whole word only.
        refusal{{"stat"}, std::string("unknown argument: stat\n") + kMainHelp},
        refusal{{"status", "-j"}, "unknown argument: -j\nvalid commands/args:\n  <cr>\n  -json\n"},
        refusal{{"status", "-json", "x"}, "superfluous argument: x\n"}));

struct acceptance {
    std::vector<std::string> words;
    int action;
};

class Accepted : public testing::TestWithParam<acceptance> {};

TEST_P(Accepted, SelectsAction)
{
    parse_outcome out = parse(GetParam().words);
    // The captured message is printed on failure, and the assertion stops the test before the
    // empty result is dereferenced.
    ASSERT_TRUE(out.result.has_value()) << out.err;
    EXPECT_EQ(out.result->action, GetParam().action);
    EXPECT_EQ(out.err, "");
}

// A keyword may be cut to any prefix tried here that fits one candidate. "sta" gives start
// although status begins the same way, because status is matched by its whole word only.
INSTANTIATE_TEST_SUITE_P(
    Keywords, Accepted,
    testing::Values(acceptance{{"sta"}, ACT_START}, acceptance{{"start"}, ACT_START},
                    acceptance{{"sto"}, ACT_STOP}, acceptance{{"resu"}, ACT_RESUME},
                    acceptance{{"rest"}, ACT_RESTART}, acceptance{{"d"}, ACT_DEBUG_INC},
                    acceptance{{"-"}, ACT_DEBUG_DEC}, acceptance{{"-debug"}, ACT_DEBUG_DEC},
                    acceptance{{"su"}, ACT_SUSPEND}, acceptance{{"up"}, ACT_UPDATE},
                    acceptance{{"p", "id"}, ACT_PARENT_ID},
                    acceptance{{"m", "id"}, ACT_MESSAGE_ID}, acceptance{{"status"}, ACT_STATUS},
                    acceptance{{"status", "-json"}, ACT_STATUS}));

TEST(ParseArgs, StatusTakesJson)
{
    // Masking with FLAG_JSON leaves other flags out of the comparison.
    EXPECT_EQ(parse({"status"}).result->flags & FLAG_JSON, 0);
    EXPECT_EQ(parse({"status", "-json"}).result->flags & FLAG_JSON, FLAG_JSON);
}

TEST(ParseArgs, UpdateTakesAnOptionalFolder)
{
    parse_outcome bare = parse({"update"});
    ASSERT_TRUE(bare.result.has_value());
    // A missing folder is reported as an empty string, not as a refusal.
    EXPECT_EQ(bare.result->folder, "");
    parse_outcome folder = parse({"update", "inbox"});
    ASSERT_TRUE(folder.result.has_value());
    EXPECT_EQ(folder.result->folder, "inbox");
}

TEST(ParseArgs, SmewTakesIdAndOptionalFolder)
{
    parse_outcome both = parse({"smew", "<a@b>", "inbox"});
    ASSERT_TRUE(both.result.has_value()) << both.err;
    EXPECT_EQ(both.result->action, ACT_SMEW);
    EXPECT_EQ(both.result->msgid, "<a@b>");
    EXPECT_EQ(both.result->folder, "inbox");
    parse_outcome id = parse({"smew", "<a@b>"});
    ASSERT_TRUE(id.result.has_value());
    EXPECT_EQ(id.result->folder, "");
}

TEST(ParseArgs, LaterMaxWins)
{
    parse_outcome out = parse({"message-id", "-max", "3", "-max", "4", "<id@x>"});
    ASSERT_TRUE(out.result.has_value()) << out.err;
    EXPECT_EQ(out.result->max, 4);
    // The whole flag word is compared, so a repeated -max sets its flag and nothing else. Unlike
    // -ord and -ic, it may be given twice.
    EXPECT_EQ(out.result->flags, FLAG_MAX);
    EXPECT_EQ(out.result->msgid, "<id@x>");
}

TEST(ParseArgs, CsearchCollectsEveryOption)
{
    // Options come in mixed order, with -vu given twice and -attr twice: the first only sets its
    // flag again, the second appends, so both conditions are kept in the order given.
    parse_outcome out = parse({"csearch", "-attr", "a STREQ 1", "-vu", "-max", "-1", "-ord",
                               "@cdate NUMA", "-attr", "b STREQ 2", "-ic", "EUC-JP", "-vu",
                               "cats and dogs"});
    ASSERT_TRUE(out.result.has_value()) << out.err;
    const ctl_parse_result &r = *out.result;
    EXPECT_EQ(r.action, ACT_CSEARCH);
    EXPECT_EQ(r.flags, FLAG_VU | FLAG_MAX | FLAG_ORD | FLAG_IC);
    EXPECT_EQ(r.max, -1);
    EXPECT_EQ(r.order, "@cdate NUMA");
    EXPECT_EQ(r.ic, "EUC-JP");
    EXPECT_EQ(r.attrs, (std::vector<std::string>{"a STREQ 1", "b STREQ 2"}));
    EXPECT_EQ(r.phrase, "cats and dogs");
}

TEST(ParseArgs, UnknownOptionBecomesThePhrase)
{
    parse_outcome out = parse({"csearch", "-x"});
    ASSERT_TRUE(out.result.has_value());
    // The phrase place takes a word that matches no option, even one with a dash, whereas update
    // refuses -h.
    EXPECT_EQ(out.result->phrase, "-x");
    EXPECT_EQ(out.result->flags, 0);
}

} // namespace
