/*
 * Builds est::Document objects in memory and checks what they give back. Attributes come out
 * sorted by name, while texts and hidden texts are separate lists that keep their order and that
 * slim treats differently. The draft tests go through dump_draft and from_draft, so the writer and
 * the reader have to agree on one line layout.
 */
#include <gtest/gtest.h>

#include "est/document.h"

namespace {

TEST(Document, AttributesAreSortedAndRemovable)
{
    est::Document doc;
    doc.add_attr("b", "2");
    doc.add_attr("@uri", "file:///x");
    doc.add_attr("a", "1");
    doc.add_attr("a", "one");
    EXPECT_EQ(doc.attr_names(), (std::vector<std::string>{"@uri", "a", "b"}));
    ASSERT_NE(doc.attr("a"), nullptr);
    EXPECT_EQ(*doc.attr("a"), "one");
    // Passing nullopt as the value removes the attribute, so attr gives null afterwards.
    doc.add_attr("a", std::nullopt);
    EXPECT_EQ(doc.attr("a"), nullptr);
    EXPECT_EQ(doc.id(), -1);
}

TEST(Document, TextsAreSqueezedAndEmptyOnesIgnored)
{
    est::Document doc;
    doc.add_text("  hello \t\r\n  world\x01 ");
    doc.add_text(" \n\t ");
    doc.add_text("caf\xc3\xa9\xc2\xa0x"); // U+00A0 is kept
    EXPECT_EQ(doc.texts(), (std::vector<std::string>{"hello world", "caf\xc3\xa9\xc2\xa0x"}));
    EXPECT_EQ(doc.cat_texts(), "hello world caf\xc3\xa9\xc2\xa0x");
}

TEST(Document, SlimCutsAtCharacterBoundary)
{
    est::Document doc;
    doc.add_text("abcd");
    doc.add_text("\xc3\xa9\xc3\xa9"); // two 2-byte characters
    doc.add_text("dropped");
    doc.add_hidden_text("kept");
    doc.slim(7); // 4 + 3 bytes: the cut falls inside the second character
    EXPECT_EQ(doc.texts(), (std::vector<std::string>{"abcd", "\xc3\xa9"}));
    EXPECT_EQ(doc.hidden_texts(), std::vector<std::string>{"kept"});
    // The first text uses up all four bytes, so the second goes entirely and leaves no empty
    // string behind.
    doc.slim(4);
    EXPECT_EQ(doc.texts(), std::vector<std::string>{"abcd"});
    doc.slim(0);
    EXPECT_TRUE(doc.texts().empty());
}

TEST(Document, DraftRoundTrip)
{
    est::Document doc;
    doc.add_attr("@title", "Hello = world");
    doc.add_attr("@uri", "file:///m/1");
    doc.add_text("first");
    doc.add_text("second");
    doc.add_hidden_text("hidden");
    std::string draft = doc.dump_draft();
    EXPECT_EQ(draft, "@title=Hello = world\n@uri=file:///m/1\n\nfirst\nsecond\n\thidden\n");
    // The blank line ends the attributes and a leading tab marks a hidden text; the reader needs
    // both to rebuild the same draft.
    auto back = est::Document::from_draft(draft);
    EXPECT_EQ(back->dump_draft(), draft);
}

TEST(Document, DraftKeepsOneAttributePerLine)
{
    est::Document doc;
    doc.add_attr("@mdate", "Thu, 01 Jan 2004 00:00:00 +0000\n");
    // CR and LF each become a blank, hence two between a and b. A raw line break would split the
    // value over two draft lines.
    doc.add_attr("x", "a\r\nb");
    doc.add_text("body");
    EXPECT_EQ(doc.dump_draft(), "@mdate=Thu, 01 Jan 2004 00:00:00 +0000 \nx=a  b\n\nbody\n");
}

TEST(Document, DraftReaderSkipsControlLinesAndTakesCrlf)
{
    // The %VECTOR line and bogus, which has no =, set no attribute, and the CR before a newline
    // must not stay in a text.
    auto doc = est::Document::from_draft("%VECTOR\ta\t1\r\nname=v\r\nbogus\r\n\r\ntext\r\n\tsecret\r\n");
    EXPECT_EQ(doc->attr_names(), std::vector<std::string>{"name"});
    EXPECT_EQ(doc->texts(), std::vector<std::string>{"text"});
    EXPECT_EQ(doc->hidden_texts(), std::vector<std::string>{"secret"});
}

} // namespace
