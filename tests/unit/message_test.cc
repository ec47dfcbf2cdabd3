/*
 * Checks the rules by which message paths become folders, URIs and message names, along with field
 * cutting, folder patterns, reply subjects and the bound on parses in flight. The tests on the
 * fixture share a context whose message tree is filled from bare path strings, with /M as the mail
 * directory, and query that tree through the daemon's functions. The others need no tree: they run
 * a free function over a table or a few literals and compare the result.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerryd/gather.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "tests/unit/test_ctx.h"

namespace {

class Messages : public ::testing::Test {
  protected:
    void add(std::initializer_list<const char *> paths)
    {
        for (const char *p : paths)
            message_tree_get(ctx_.get(), p);
    }
    TestCtx ctx_;
};

TEST_F(Messages, PrefixRangeKeepsToTheDirectory)
{
    // In byte order "-" comes before "/" and "0" right after it, so /M/a-b/1 and /M/a0/1 are the
    // closest neighbours on either side of the range that starts with "/M/a/". A prefix compared
    // without its slash would let both in.
    add({"/M/a-b/1", "/M/a/1", "/M/a/b/2", "/M/a0/1"});
    auto it = ctx_->messages->tree.lower_bound(std::string_view("/M/a/"));
    ASSERT_NE(it, ctx_->messages->tree.end());
    EXPECT_EQ((*it)->path, "/M/a/1");
    std::vector<std::string> under;
    message_tree_under(ctx_.get(), "/M/a", [&](message_entry *e) { under.push_back(e->path); });
    EXPECT_EQ(under, (std::vector<std::string>{"/M/a/1", "/M/a/b/2"}));
    EXPECT_EQ(message_tree_get(ctx_.get(), "/M/a/1"), it->get()) << "an existing entry is returned";
}

TEST_F(Messages, KnownFoldersJumpOverWholeDirectories)
{
    // a holds a message itself, so it is reported and a/b below it is not. c holds none directly,
    // so the folder found there is c/d.
    add({"/M/a/1", "/M/a/b/1", "/M/c/d/1"});
    folder_set set;
    skerryd_known_folders(ctx_.get(), &set);
    EXPECT_EQ(set, (folder_set{"a", "c/d"}));

    // A message directly in the mail directory belongs to no folder and does
    // not end the walk.
    add({"/M/0", "/M/z/1"});
    // Emptied so that names left from the first walk cannot satisfy the second check.
    set.clear();
    skerryd_known_folders(ctx_.get(), &set);
    EXPECT_EQ(set, (folder_set{"a", "c/d", "z"}));
}

TEST_F(Messages, PathRules)
{
    EXPECT_TRUE(skerryd_in_maildir(ctx_.get(), "/M/inbox"));
    EXPECT_FALSE(skerryd_in_maildir(ctx_.get(), "/M"));
    // The same first characters are not enough: a slash must follow the mail directory's path.
    EXPECT_FALSE(skerryd_in_maildir(ctx_.get(), "/M2/x"));
    char buf[SKERRYD_PATH_MAX];
    EXPECT_STREQ(skerryd_folder_name(ctx_.get(), "/M/inbox", buf), "+inbox");
    EXPECT_STREQ(skerryd_folder_name(ctx_.get(), "/M", buf), "/M");
    EXPECT_STREQ(skerryd_folder_name(ctx_.get(), "/tmp/x", buf), "/tmp/x");
    // Inside the mail directory the path comes back relative to it, elsewhere in full.
    EXPECT_STREQ(skerryd_uri_path(ctx_.get(), "file:///M/inbox/12"), "inbox/12");
    EXPECT_STREQ(skerryd_uri_path(ctx_.get(), "file:///var/mail/x"), "/var/mail/x");
    EXPECT_EQ(skerryd_uri_path(ctx_.get(), nullptr), nullptr);
}

TEST(MessageUri, ControlCharactersAreEncodedAndEveryPathComesBack)
{
    // The paths are std::string because one of them holds a zero byte. Its length of 9 is given by
    // hand: four for "/M/a", three control bytes and two for "/1".
    struct Case {
        std::string path;
        std::string uri;
    } cases[] = {
        {"/M/inbox/12", "file:///M/inbox/12"},
        {"/M/new\nline/1", "file:///M/new%0Aline/1"},
        {std::string("/M/a\0\x1f\x7f/1", 9), "file:///M/a%00%1F%7F/1"},
        // A "%" is escaped only where it would read as an escape.
        {"/M/50%off/1", "file:///M/50%off/1"},
        {"/M/a%41/1", "file:///M/a%2541/1"},
        {"/M/%\n%4", "file:///M/%%0A%4"},
        {"/M/\xc3\xa9t\xc3\xa9/1", "file:///M/\xc3\xa9t\xc3\xa9/1"},
        {"/M/" + std::string(2000, 'd') + "/1", "file:///M/" + std::string(2000, 'd') + "/1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(skerryd_message_uri(c.path), c.uri);
        // Decoding must undo the encoding. Had "%41" been left as it is, it would come back as
        // "A", which is why its percent sign becomes "%25".
        EXPECT_EQ(skerryd_uri_file(&c.uri), c.path) << c.uri;
    }
    const std::string not_local = "http://example.org/1";
    EXPECT_EQ(skerryd_uri_file(&not_local), std::nullopt);
    EXPECT_EQ(skerryd_uri_file(nullptr), std::nullopt);
}

TEST(CopyField, CutsWhereACharacterBegins)
{
    // size counts the closing zero byte, so 4 leaves room for three bytes of text. In "ab" plus a
    // three-byte character the third byte would be a lone lead byte, and the cut moves back to
    // "ab".
    struct Case {
        std::string text;
        std::size_t size;
        std::string field;
    } cases[] = {
        {"abcdef", 4, "abc"},
        {"ab\xc3\xa9", 4, "ab"},             // two-byte character cut after its lead byte
        {"a\xe2\x82\xac", 5, "a\xe2\x82\xac"}, // fits exactly
        {"ab\xe2\x82\xac", 4, "ab"},
        {"a\xf0\x9f\x98\x80" "b", 5, "a"},
        {"short", 80, "short"},
        // A run of stray continuation bytes is no character: cut as it stands.
        {"a\x80\x80\x80\x80\x80", 4, "a\x80\x80"},
    };
    for (const Case &c : cases) {
        // Must hold the largest size in the table, which is 80.
        char field[80];
        skerryd_copy_field(field, c.size, c.text);
        EXPECT_EQ(std::string(field), c.field) << c.text;
    }
}

TEST(FolderMatch, FirstMatchingPatternDecides)
{
    // trash/old fits both patterns, and the order makes the exclusion win. The star also matches
    // across the slash.
    const std::vector<std::string> patterns = {"!trash*", "*"};
    EXPECT_FALSE(skerryd_folder_match(patterns, "trash/old"));
    EXPECT_TRUE(skerryd_folder_match(patterns, "inbox"));
    EXPECT_TRUE(skerryd_folder_match({}, "anything"));
    // Excludes just the empty name. inbox matches no pattern here and is still accepted.
    const std::vector<std::string> only_bang = {"!"};
    EXPECT_FALSE(skerryd_folder_match(only_bang, ""));
    EXPECT_TRUE(skerryd_folder_match(only_bang, "inbox"));
    // An empty pattern ends the list.
    EXPECT_TRUE(skerryd_folder_match({"", "!trash*"}, "trash"));
}

TEST(MessageName, DigitsAndOneSuffix)
{
    skerryd_ctx ctx;
    ctx.conf.suffixes = {".mew"};
    // Digits may be missing altogether, so a bare suffix and the empty name pass as well.
    for (const char *name : {"123", "123.mew", ".mew", ""})
        EXPECT_TRUE(skerryd_is_message_name(&ctx, name)) << name;
    for (const char *name : {"123.bak", "abc", "12a", "notes.txt", "1.mew.mew"})
        EXPECT_FALSE(skerryd_is_message_name(&ctx, name)) << name;
}

TEST(ReplySubject, OnePrefixIsRemoved)
{
    // An empty subject and null differ: "Re:" is a reply to a message without a title, "Re :
    // Hello" is no reply.
    struct Case {
        const char *title;
        const char *subject; // null: not a reply
    } cases[] = {
        {"Re: Re: Hello", "Re: Hello"}, {"Re^2: Hello", "Hello"}, {"RE*: Hello", "Hello"},
        {"re3:Hello", "Hello"},         {"Re:", ""},              {"Re [2]: Hello", nullptr},
        {"Re : Hello", nullptr},        {"Fwd: Hello", nullptr},  {"R", nullptr},
    };
    for (const Case &c : cases) {
        const char *got = skerryd_reply_subject(c.title);
        if (c.subject == nullptr)
            EXPECT_EQ(got, nullptr) << c.title;
        else
            EXPECT_STREQ(got, c.subject) << c.title;
    }
    EXPECT_EQ(skerryd_reply_subject(nullptr), nullptr);
}

TEST_F(Messages, ParseSlotsBoundTheMessagesInFlight)
{
    // With a single slot, a takes it and b has to wait. Nothing here finishes the parse of a, so
    // the slot stays taken to the end.
    skerryd_parse_slots_init(ctx_.get(), 1);
    message_entry *a = message_tree_get(ctx_.get(), "/M/a/1");
    message_entry *b = message_tree_get(ctx_.get(), "/M/a/2");
    EXPECT_EQ(skerryd_parse_next(ctx_.get()), 0u) << "nothing waits";
    skerryd_request_parse(ctx_.get(), a);
    EXPECT_EQ(ctx_->parse->in_flight, 1);
    skerryd_request_parse(ctx_.get(), b);
    EXPECT_EQ(ctx_->parse->waiting.front(), b);
    EXPECT_EQ(skerryd_parse_next(ctx_.get()), 0u) << "no slot free";
}

} // namespace
