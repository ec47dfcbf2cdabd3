#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "est/encoding.h"
#include "estdraft.h"

namespace {

using Texts = std::vector<std::string>;
using Attrs = std::map<std::string, std::string>;

// A file that cannot be opened gives an empty string and no error, which is why from_fixture
// checks for emptiness.
std::string read_file(const std::filesystem::path &path)
{
    // Binary mode keeps CRLF and 8-bit bytes as they are; both matter to the parser and to the
    // expected @size.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Converts a message with no preferred encoding and English as the language hint. The size is
// passed along, so NUL bytes inside the message reach the converter. Tests that need a preferred
// encoding call est_doc_new_from_mime themselves.
std::unique_ptr<est::Document> from_mime(const std::string &message, bool check_binary = false)
{
    return est_doc_new_from_mime(message.data(), static_cast<int>(message.size()), nullptr,
                                 est::LANGEN, check_binary);
}

std::unique_ptr<est::Document> from_fixture(const std::string &name)
{
    std::string message = read_file(std::filesystem::path(SKERRY_FIXTURE_DIR) / "mime" / name);
    // Names the missing or empty fixture, which would otherwise show up only as a list of
    // attribute mismatches.
    EXPECT_FALSE(message.empty()) << name;
    return from_mime(message);
}

// The optional encoding is the caller's preference and goes before what the page declares; null
// leaves the choice to the declaration and the guess.
std::unique_ptr<est::Document> from_html(const std::string &html, const char *encoding = nullptr)
{
    return est_doc_new_from_html(html.data(), static_cast<int>(html.size()), encoding,
                                 est::LANGEN, false);
}

std::string recode(const std::string &utf8, const char *encoding)
{
    // value() throws if the conversion fails, so a test cannot go on with an empty sample.
    return est::iconv(utf8.data(), utf8.size(), "UTF-8", encoding).value();
}

// Compresses the text in a single deflate call. That works because the output buffer has the size
// deflateBound gives, the worst case for this input, so Z_FINISH has to end the stream at once.
std::string gzip(const std::string &text)
{
    z_stream z{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own.
    // Level 1 is the fastest, which helps with the inputs of many megabytes below.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; what lies beyond total_out is not part of the
    // stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Gives "<unset>" for a missing attribute, so a test can tell it from an empty value and a
// mismatch prints something readable instead of dereferencing null.
std::string attr(const est::Document &doc, const char *name)
{
    const std::string *value = doc.attr(name);
    return value ? *value : "<unset>";
}

// Every fixture shows one thing: the attributes it must set (a subset of
// all) and its texts and hidden texts in full.
struct FixtureCase {
    // Names the message below the mime fixture directory and, with its punctuation replaced, also
    // the test case.
    const char *file;
    Attrs attrs;
    Texts texts;
    Texts hidden;
};

// GoogleTest finds this function by argument-dependent lookup and prints the file name where it
// would otherwise dump the whole parameter.
void PrintTo(const FixtureCase &c, std::ostream *os) { *os << c.file; }

class Fixture : public testing::TestWithParam<FixtureCase> {};

TEST_P(Fixture, ConvertsToExpectedDocument)
{
    const FixtureCase &c = GetParam();
    auto doc = from_fixture(c.file);
    // Only the listed attributes are looked up, so a row says nothing about others the document
    // has. The two text lists below are compared whole, order included.
    for (const auto &[name, value] : c.attrs)
        EXPECT_EQ(attr(*doc, name.c_str()), value) << name;
    EXPECT_EQ(doc->texts(), c.texts);
    EXPECT_EQ(doc->hidden_texts(), c.hidden);
}

INSTANTIATE_TEST_SUITE_P(
    Mime, Fixture,
    testing::Values(
        // An underscore in a Q-encoded word is a blank.
        FixtureCase{"latin1-subject",
                    {{"@title", "caf\xc3\xa9 au lait"},
                     {"subject", "caf\xc3\xa9 au lait"},
                     {"@author", "Ann Example <ann@example.org>"},
                     {"@cdate", "Thu, 01 Jan 2004 00:00:00 +0000"},
                     {"@mdate", "Thu, 01 Jan 2004 00:00:00 +0000"},
                     {"@type", "message/rfc822"},
                     {"@size", "233"},
                     {"message-id", "<latin1@example.org>"},
                     {"x-mailer", "Fixture Mailer 1.0"}},
                    {"Nothing but a subject to see here."},
                    {"caf\xc3\xa9 au lait"}},
        // No Content-Type: plain text; quote marks and indentation go.
        FixtureCase{"plain-paragraphs",
                    {{"@title", "paragraphs"}},
                    {"Hello world", "Bye quoted deeper", "after the quote"},
                    {"paragraphs"}},
        FixtureCase{"multipart-ten",
                    {{"@title", "ten parts"}},
                    {"part1", "part2", "part3", "part4", "part5", "part6", "part7", "part8"},
                    {"ten parts"}},
        FixtureCase{"multipart-no-boundary",
                    {{"@title", "no boundary"}, {"message-id", "<nobound@example.org>"}},
                    {},
                    {"no boundary"}},
        // A part without header lines, whether it begins with the blank
        // line or straight with its text, is plain text from its first line.
        FixtureCase{"part-without-header",
                    {{"@title", "parts without header lines"}},
                    {"Hello!", "the second paragraph", "straight into the text", "and on"},
                    {"parts without header lines"}},
        FixtureCase{"no-header",
                    {},
                    {"Hello from a message without header lines", "second paragraph"},
                    {}},
        // A boundary that splits nothing leaves the body as text.
        FixtureCase{"boundary-empty",
                    {{"@title", "empty boundary"}},
                    {"-- the body stays text -- signature line"},
                    {"empty boundary"}},
        FixtureCase{"boundary-unused",
                    {{"@title", "unused boundary"}},
                    {"--other Content-Type: text/plain",
                     "words under another boundary --other--"},
                    {"unused boundary"}},
        // A related part's title replaces the Subject.
        FixtureCase{"related-title",
                    {{"@title", "Inner HTML title"}, {"subject", "outer subject"}},
                    {"Inner HTML title", "related body"},
                    {"outer subject"}},
        // An attached message keeps the outer title; its own header becomes text.
        FixtureCase{"attached-message",
                    {{"@title", "outer subject"}, {"@author", "ann@example.org"}},
                    {"see the attached message", "inner subject", "carl@example.org",
                     "inner body"},
                    {"outer subject"}},
        FixtureCase{"base64-utf8-image",
                    {{"@title", "base64"}},
                    {"Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen"},
                    {"base64"}},
        // Two adjacent encoded words join without the blank between them.
        FixtureCase{"iso-2022-jp",
                    {{"@title", "日本語のテスト"}, {"@author", "山田太郎 <taro@example.jp>"}},
                    {"こんにちは、世界。", "二つ目の段落です。"},
                    {"日本語のテスト"}},
        FixtureCase{"shift_jis",
                    {{"@title", "見積書の送付"}},
                    {"お世話になっております。見積書を送付いたします。"},
                    {"見積書の送付"}},
        // A raw 8-bit header without encoded words is read in its guessed encoding.
        FixtureCase{"euc-jp",
                    {{"@title", "会議の議事録について"}, {"subject", "会議の議事録について"}},
                    {"議事録を添付します。ご確認ください。"},
                    {"会議の議事録について"}},
        FixtureCase{"raw-utf8-header",
                    {{"@title", "R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr J\xc3\xbcrgen"},
                     {"@author", "Zo\xc3\xab <zoe@example.org>"}},
                    {"body"},
                    {"R\xc3\xa9sum\xc3\xa9 f\xc3\xbcr J\xc3\xbcrgen"}},
        // A numeric reference beyond U+FFFF gives its character.
        FixtureCase{"html",
                    {{"@title", "html message"}, {"@author", "ann@example.org"}},
                    {"Tom & Jerry", "Ann", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\xa0" "end",
                     "second\xe2\x80\xa6"},
                    {"html message"}},
        FixtureCase{"html-shift_jis", {{"@title", "html sjis"}}, {"お知らせ", "本日は晴天なり。"},
                    {"html sjis"}},
        // A message that is all header keeps its header.
        FixtureCase{"header-only",
                    {{"@title", "a message without a body"},
                     {"message-id", "<header-only@example.org>"}},
                    {},
                    {"a message without a body"}},
        // A body cut short keeps the part it ends in.
        FixtureCase{"multipart-unterminated",
                    {{"@title", "cut short"}},
                    {"forwarded below", "the forwarded message", "dora@example.org",
                     "words only the forwarded message holds"},
                    {"cut short"}},
        // A part's charset goes before a meta tag, and the meta tag before
        // the guess when the charset does not read the part.
        FixtureCase{"part-charsets",
                    {{"@title", "part charsets"}},
                    {"Fran\xc3\xa7" "ais", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9b"
                     "l\xc4\x85 ja\xc5\xba\xc5\x84",
                     "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 ja\xc5\xba\xc5\x84"},
                    {"part charsets"}},
        FixtureCase{"report-bounce",
                    {{"@title", "Undelivered Mail Returned to Sender"}},
                    {"Your message could not be delivered.", "Reporting-MTA: dns; mx.example.org",
                     "Final-Recipient: rfc822; nobody@example.net Action: failed Status: 5.1.1 "
                     "Diagnostic-Code: smtp; 550 5.1.1 user unknown",
                     "From: ann@example.org Subject: lost letter"},
                    {"Undelivered Mail Returned to Sender"}},
        // Bare "text" is plain text, a news article an attached message.
        FixtureCase{"text-types",
                    {{"@title", "text types"}},
                    {"a text part without a subtype", "a posted article", "erin@example.org",
                     "article body",
                     "Final-Recipient: rfc822; ann@example.org Disposition: "
                     "manual-action/MDN-sent-manually; displayed"},
                    {"text types"}},
        FixtureCase{"base64-segments", {}, {"first second third"}, {"base64 segments"}},
        // Raw 8-bit header text is read in the message's own charset.
        FixtureCase{"raw-header-charset",
                    {{"@title", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 "
                                "ja\xc5\xba\xc5\x84"},
                     {"@author", "Pawe\xc5\x82 <pawel@example.pl>"}},
                    {"Tre\xc5\x9b\xc4\x87 listu."},
                    {"Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 g\xc4\x99\xc5\x9bl\xc4\x85 "
                     "ja\xc5\xba\xc5\x84"}},
        // A meta tag claiming UTF-8 falls back to the guess; bytes that
        // nothing reads become U+FFFD.
        FixtureCase{"invalid-utf8",
                    {{"@title", "invalid utf-8"}},
                    {"Le fran\xc3\xa7" "ais est parl\xc3\xa9 \xc3\xa0 Qu\xc3\xa9" "bec.",
                     "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen, \xef\xbf\xbd sch\xc3\xb6ne "
                     "Gr\xc3\xbc\xc3\x9f" "e \xef\xbf\xbd"},
                    {"invalid utf-8"}},
        // Of fields a message carries once, the first is kept.
        FixtureCase{"repeated-fields",
                    {{"message-id", "<real@example.org>"},
                     {"in-reply-to", "<parent@example.org>"},
                     {"@author", "Ann Example <ann@example.org>"},
                     {"from", "Ann Example <ann@example.org>"},
                     {"@title", "the real subject"},
                     {"@cdate", "Thu, 01 Jan 2004 00:00:00 +0000"},
                     {"date", "Thu, 01 Jan 2004 00:00:00 +0000"}},
                    {"body"},
                    {"the real subject"}},
        // Blanks around ";" and "=", a folded parameter, a quoted boundary
        // with trailing blanks its delimiter lines leave out.
        FixtureCase{"boundary-syntax", {}, {"first part", "inner part"}, {"boundary syntax"}}),
    [](const testing::TestParamInfo<FixtureCase> &info) {
        std::string name = info.param.file;
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

TEST(HeaderValue, DecodesEncodedWords)
{
    struct Case {
        // Worked through: in "a_b=5Fc" the underscore is a blank and =5F is a real underscore,
        // giving "a b_c". In base64, Y2Fm is "caf", w6k= is the two bytes C3 A9 and w6kx is the
        // same two bytes followed by "1". In the row with separately padded chunks, IGF1 after the
        // padding still counts as " au", so decoding cannot stop at the first equals sign.
        const char *value;
        const char *decoded;
    } cases[] = {
        {"plain", "plain"},
        {"=?ISO-8859-1?Q?caf=E9?=", "caf\xc3\xa9"},
        {"=?iso-8859-1?q?a_b=5Fc?=", "a b_c"},
        {"=?UTF-8?B?Y2Fmw6k=?=", "caf\xc3\xa9"},
        {"=?UTF-8*fr?B?Y2Fmw6k=?=", "caf\xc3\xa9"},
        {"=?UTF-8?B?Y2Fmw6k?=", "caf\xc3\xa9"},   // padding left out
        {"=?UTF-8?B?Y2Fmw6kx?=", "caf\xc3\xa9" "1"}, // none needed
        {"=?UTF-8?B?Y2Fm?= =?UTF-8?B?w6k=IGF1?=", "caf\xc3\xa9 au"}, // chunks, each padded
        {"=?ISO-2022-JP?B?GyRCLWIbKEI=?=", "№"},       // a vendor row
        // Each word in its own charset; blanks only between words go.
        {"=?UTF-8?B?Y2Fmw6k=?= =?ISO-8859-1?Q?=E9t=E9?= x", "caf\xc3\xa9\xc3\xa9t\xc3\xa9 x"},
        {"Name/=?UTF-8?Q?Zo=C3=AB?= <z@example.org>", "Name/Zo\xc3\xab <z@example.org>"},
        // Not encoded words: kept as written.
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=?UTF-8?B?unterminated", "=?UTF-8?B?unterminated"},
        {"=??Q?x?=", "=??Q?x?="},
        // A charset that does not hold the bytes is guessed instead.
        {"=?US-ASCII?Q?caf=C3=A9?=", "caf\xc3\xa9"},
        {"=?unknown-8bit?Q?caf=C3=A9?=", "caf\xc3\xa9"},
        // UTF-8 with a stray byte keeps all but that byte.
        {"Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen \xff und sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e",
         "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen \xef\xbf\xbd und sch\xc3\xb6ne "
         "Gr\xc3\xbc\xc3\x9f" "e"},
        // A line break from a word would break line-oriented output.
        {"=?UTF-8?Q?one=0Atwo?=", "one two"},
    };
    for (const Case &c : cases) {
        // A new document for each row, so a value left from the previous row cannot make a failing
        // one pass.
        est::Document doc;
        est_doc_add_attr_mime(doc, "x", c.value);
        EXPECT_EQ(attr(doc, "x"), c.decoded) << c.value;
    }
}

TEST(Mime, HeaderFieldsBecomeAttributesUnlessReserved)
{
    // Field names are stored in lower case. Names that begin with @ or an underscore, and the
    // empty name, are not taken over, so a message cannot set an attribute such as @uri through
    // its own header.
    auto doc = from_mime("Subject: s\nX-Mailer: m\n@uri: forged\n_hidden: h\n: nameless\n\nbody\n");
    EXPECT_EQ(attr(*doc, "x-mailer"), "m");
    EXPECT_EQ(attr(*doc, "@uri"), "<unset>");
    EXPECT_EQ(attr(*doc, "_hidden"), "<unset>");
    EXPECT_EQ(attr(*doc, ""), "<unset>");
    EXPECT_EQ(attr(*doc, "TYPE"), "<unset>");
}

TEST(Mime, DelimiterLines)
{
    struct Case {
        // The body goes below a fixed header that declares the boundary "b". In the last row the
        // closing delimiter comes before any part, so the part after it counts as epilogue and no
        // text is left.
        const char *body;
        Texts texts;
    } cases[] = {
        // A delimiter begins a line; what follows it on the line is no text.
        {"--b\n\none --b inline\n--b trailing words\n\ntwo\n--b-- closing words\nepilogue\n",
         {"one --b inline", "two"}},
        // What follows the closing delimiter is no part.
        {"preamble\n--b\n\none\n--b--\nepilogue\n--b\n\nlost\n", {"one"}},
        {"--b\r\n\r\none\r\n--b\r\n\r\ntwo\r\n--b--\r\n", {"one", "two"}},
        // Cut short after a delimiter, or inside a part.
        {"--b\n\none\n--b\n", {"one"}},
        {"--b\n\none\n--b", {"one"}},
        {"--b\n\none\n--b\nContent-Type: text/plain\n\ntwo", {"one", "two"}},
        {"--b--\n--b\n\nnothing\n", {}},
    };
    for (const Case &c : cases) {
        auto doc = from_mime(std::string("Content-Type: multipart/mixed; boundary=b\n\n") + c.body);
        // PrintToString escapes the line breaks, so a failing body is shown on one line.
        EXPECT_EQ(doc->texts(), c.texts) << testing::PrintToString(c.body);
    }
    // A quoted boundary that ends in blanks, written with them on the
    // delimiter lines: a line without them is text.
    auto blanks = from_mime("Content-Type: multipart/mixed; boundary=\"b  \"\n\n--b  \n\none\n"
                            "--b \nstill one\n--b  --\n");
    // The line with one blank does not match the boundary with two. It stays in the part, and
    // squeezing the blanks joins it to its neighbours.
    EXPECT_EQ(blanks->texts(), Texts{"one --b still one"});
}

TEST(Mime, RawHeaderInMessageCharset)
{
    struct Case {
        const char *charset;
        // Kept as UTF-8 and recoded for the message, so the same string serves as the expected
        // title.
        std::string subject;
    } cases[] = {
        {"EUC-KR", "안녕하세요"},
        {"GB2312", "会议通知"},
        {"ISO-8859-2", "Łódź"},
    };
    for (const Case &c : cases) {
        // The subject goes in as raw 8-bit bytes without encoded words. The charset parameter of
        // the body is the only thing in the message that says how to read them.
        std::string message = "Subject: " + recode(c.subject, c.charset) +
                              "\nContent-Type: text/plain; charset=" + c.charset + "\n\nx\n";
        EXPECT_EQ(attr(*from_mime(message), "@title"), c.subject) << c.charset;
    }
    // A charset that does not read the header leaves it to the guess.
    auto doc = from_mime("Subject: " + recode("日本語の件名です", "Shift_JIS") +
                         "\nContent-Type: text/plain; charset=us-ascii\n\nx\n");
    // US-ASCII has no meaning for bytes above 7F, so the label fails on this header and the guess
    // finds Shift_JIS, even with the English hint.
    EXPECT_EQ(attr(*doc, "@title"), "日本語の件名です");
}

TEST(Mime, TransferAndContentEncodings)
{
    // The equals sign at the end of the line is a soft line break: it vanishes together with the
    // newline, and "noir" follows directly after the blank.
    auto qp = from_mime("Content-Type: text/plain; charset=ISO-8859-1\n"
                        "Content-Transfer-Encoding: quoted-printable\n\ncaf=E9 =\nnoir\n");
    EXPECT_EQ(qp->texts(), Texts{"caf\xc3\xa9 noir"});

    // Base64 without its padding still ends in the right bytes.
    auto unpadded = from_mime("Content-Type: text/plain; charset=ISO-2022-JP\n"
                              "Content-Transfer-Encoding: base64\n\nGyRCRnxLXBsoQg\n");
    // The final group has only two characters, Qg, which still hold the byte 42. Without it the
    // closing escape ESC ( B would be incomplete and the conversion would fail.
    EXPECT_EQ(unpadded->texts(), Texts{"日本"});

    // The compressed body is appended as raw bytes with no transfer encoding, so the message holds
    // binary data after its header.
    std::string gz = gzip("compressed body\n");
    auto zipped = from_mime("Content-Type: text/plain\nContent-Encoding: x-gzip\n\n" + gz);
    EXPECT_EQ(zipped->texts(), Texts{"compressed body"});

    // A body that would inflate beyond reason stays as it was.
    auto bomb = from_mime("Content-Type: text/plain\nContent-Encoding: gzip\n\n" +
                          gzip(std::string(65 << 20, 'x')));
    // 65 MiB of one letter compress to well under 1 MiB. A text below that size shows that the
    // body was not expanded.
    EXPECT_LT(bomb->cat_texts().size(), 1u << 20);
    // The bound holds for all bodies of a message together.
    std::string part = gzip(std::string(33 << 20, 'x'));
    std::string two = "Content-Type: multipart/mixed; boundary=b\n\n";
    // Two parts of 33 MiB each: one alone is accepted, but together they come to 66 MiB, more than
    // the 65 MiB already refused for a single body.
    for (int i = 0; i < 2; i++)
        two += "--b\nContent-Type: text/plain\nContent-Encoding: gzip\n\n" + part + "\n";
    auto bombs = from_mime(two + "--b--\n");
    // An ASSERT, because the next line reads the first element.
    ASSERT_FALSE(bombs->texts().empty());
    EXPECT_EQ(bombs->texts()[0].size(), 33u << 20);
    // The first part is expanded in full and takes up 33 MiB; the second may add only its
    // compressed size, which stays below the remaining 1 MiB.
    EXPECT_LT(bombs->cat_texts().size(), 34u << 20);

    // Broken encodings leave a document and never a fault.
    auto broken = from_mime("Content-Type: text/plain\nContent-Encoding: gzip\n"
                            "Content-Transfer-Encoding: base64\n\n!!!not base64 at all\n");
    // Neither decoding can succeed on this body, yet the document exists and has its type.
    EXPECT_EQ(attr(*broken, "@type"), "message/rfc822");
}

TEST(Mime, PlainTextCharsets)
{
    // A body without a label that is not UTF-8 is read in its guessed encoding.
    std::string jis = recode("日本語の本文です。", "ISO-2022-JP");
    // ISO-2022-JP uses only 7-bit bytes, so the body would also pass as ASCII; the guess has to
    // recognise the escape sequences.
    EXPECT_EQ(from_mime("Subject: x\n\n" + jis)->texts(), Texts{"日本語の本文です。"});
    // A preferred encoding goes before the label.
    std::string latin1 = "Content-Type: text/plain; charset=UTF-8\n\ncaf\xe9\n";
    // Called directly because from_mime passes no preferred encoding. The label says UTF-8, which
    // cannot read a lone E9, while the preference reads it as an accented letter.
    auto doc = est_doc_new_from_mime(latin1.data(), static_cast<int>(latin1.size()), "ISO-8859-1",
                                     est::LANGEN, false);
    EXPECT_EQ(doc->texts(), Texts{"caf\xc3\xa9"});
    // Latin-1 labels on the Windows code page: its quotes and euro sign are read.
    EXPECT_EQ(from_mime("Content-Type: text/plain; charset=iso-8859-1\n\ndon\x92t \x80 caf\xe9\n")
                  ->texts(),
              Texts{"don\xe2\x80\x99t \xe2\x82\xac caf\xc3\xa9"});
    // Text after a NUL byte in a line is dropped, the next line is kept.
    static const char with_nul[] = "Subject: x\n\nbefore\0after\nnext\n";
    // The array's size less one keeps the NUL inside and drops only the terminator of the literal.
    // Building the string from the pointer alone would end it after "before".
    auto nul = from_mime(std::string(with_nul, sizeof with_nul - 1));
    EXPECT_EQ(nul->texts(), Texts{"before next"});
}

TEST(Mime, OtherTextTypesAndBinaryCheck)
{
    auto enriched = from_mime("Content-Type: text/enriched\n\n> kept\n");
    // The quote mark stays: stripping it is for plain text, as the plain-paragraphs fixture shows,
    // and not for other text types.
    EXPECT_EQ(enriched->texts(), Texts{"> kept"});
    EXPECT_EQ(attr(*enriched, "@type"), "message/rfc822");

    // The body is 36 bytes long. It has to stay at 32 or more, since est_check_binary does not
    // report a shorter PDF header.
    std::string binary = "Content-Type: text/plain\n\n%PDF-1.4 and thirty-two bytes of it\n";
    EXPECT_EQ(from_mime(binary)->texts().size(), 1u);
    // With the check on, the body is left out but the message still gives a document. The text and
    // HTML converters return null in that case.
    EXPECT_TRUE(from_mime(binary, true)->texts().empty());

    auto app = from_mime("Content-Type: application/octet-stream\n\nnot text\n");
    // A type that is not text adds nothing, even if its bytes are readable.
    EXPECT_TRUE(app->texts().empty());
}

// Hostile shapes: every one converts to a document without a fault.
TEST(Mime, HostileInputYieldsDocument)
{
    // 5000 multiparts, each with a boundary of its own and opened inside the one before, none of
    // them closed. A parser that recursed without a limit could run out of stack here.
    std::string deep_multipart;
    for (int i = 0; i < 5000; i++)
        deep_multipart += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
                          std::to_string(i) + "\n";
    deep_multipart += "\ndeepest\n";
    // 200000 openings that look like encoded words and a single ending after them all, over 1 MB
    // in total. Searching for the end anew from each opening would take quadratic time.
    std::string false_starts;
    for (int i = 0; i < 200000; i++)
        false_starts += "=?*?B?";
    // The same depth through attached messages, where each level has its own header. Its outermost
    // and innermost subjects differ, which the checks at the end make use of.
    std::string deep_message;
    for (int i = 0; i < 5000; i++)
        deep_message += "Subject: level\nContent-Type: message/rfc822\n\n";
    deep_message += "Subject: bottom\n\nbottom text\n";

    const std::string inputs[] = {
        "",
        "\n",
        "\n\n\n",
        std::string(100, '\0'),
        "Subject: " + std::string(1 << 20, 'x') + "\n\nbody\n",
        "Content-Type: multipart/mixed; boundary=\"\"\n\n--\n\nx\n----\n",
        "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: multipart/mixed; "
        "boundary=b\n\n--b\n--b--\n",
        "Content-Type: text/html\n\n<title><title><script><style",
        "Content-Type: text/html\n\n<meta http-equiv=content-type content=charset>x",
        "Subject: =?" + std::string(5000, 'A') + "?Q?x?=\n\nx\n",
        "Subject: =?UTF-8?B?" + std::string(100000, '=') + "?=\n\nx\n",
        "Subject: " + false_starts + "?=\n\nx\n",
        "Content-Type: text/html\n\n" + std::string(1 << 20, '&'),
        deep_multipart,
        deep_message,
    };
    // The checks are deliberately loose: a document has to come back and @size must be the full
    // input length, also for the empty message and for input nested beyond the cap. What text
    // remains is left open.
    for (const std::string &input : inputs) {
        auto doc = from_mime(input);
        ASSERT_NE(doc, nullptr);
        EXPECT_EQ(attr(*doc, "@size"), std::to_string(input.size()));
    }
    // The nesting cap drops the deepest text but keeps the outer header.
    auto doc = from_mime(deep_message);
    // Each level but the last has the subject "level", so "bottom" here would mean that an inner
    // header had replaced the outer title.
    EXPECT_EQ(attr(*doc, "@title"), "level");
    // The input has 5000 levels; fewer than 100 texts show that the descent stopped early.
    EXPECT_TRUE(doc->texts().size() < 100);
}

TEST(Html, TitleLangParagraphs)
{
    // The title becomes both the @title attribute and a hidden text, so it can be found without
    // appearing among the visible texts. The paragraphs stay separate entries.
    auto doc = from_html("<html lang=\"en\"><head><title>News</title></head>"
                         "<body><p>One</p><p>Two</p></body></html>");
    EXPECT_EQ(attr(*doc, "@lang"), "en");
    EXPECT_EQ(attr(*doc, "@title"), "News");
    EXPECT_EQ(doc->hidden_texts(), Texts{"News"});
    EXPECT_EQ(doc->texts(), (Texts{"One", "Two"}));
    EXPECT_EQ(attr(*doc, "@type"), "text/html");
}

TEST(Html, ScriptStyleMetaAndLineBreaks)
{
    // The script holds a bare "<" that opens no tag; its code must not leak into the texts. Line
    // breaks in the title shrink to single blanks.
    auto doc = from_html("<html><head><title>\n  Multi\n  line\n</title>"
                         "<meta name=\"Author\" content=\"Ann\">"
                         "<meta name=\"_private\" content=\"secret\">"
                         "<meta name=\"Description\" content=\"a &amp; b\">"
                         "<script>if (a < b) hidden();</script><style>p { x }</style>"
                         "</head><body>visible<li>item</body></html>");
    EXPECT_EQ(attr(*doc, "@title"), "Multi line");
    EXPECT_EQ(attr(*doc, "@author"), "Ann");
    // The author is stored twice, under the name of the meta tag in lower case and as @author. A
    // name that begins with an underscore is ignored, as in mail headers.
    EXPECT_EQ(attr(*doc, "author"), "Ann");
    EXPECT_EQ(attr(*doc, "_private"), "<unset>");
    EXPECT_EQ(attr(*doc, "description"), "a & b");
    EXPECT_EQ(doc->texts(), (Texts{"visible", "item"}));
}

TEST(Html, DeclaredCharsetAgainstGuess)
{
    // Wraps a body in a page that declares Shift_JIS, whatever the bytes really are. The cases
    // below can so put the declaration against recoded, 7-bit or Latin-1 content.
    auto page = [](const std::string &body) {
        return "<html><head><meta http-equiv=\"Content-Type\" "
               "content=\"text/html; charset=Shift_JIS\"></head><body>" +
               body + "</body></html>";
    };
    EXPECT_EQ(from_html(recode(page("本日は晴天なり。こんにちは。"), "SHIFT_JIS"))->texts(),
              Texts{"本日は晴天なり。こんにちは。"});
    // A 7-bit body is never converted, whatever it declares.
    EXPECT_EQ(from_html(page("plain &amp; simple"))->texts(), Texts{"plain & simple"});
    // A given encoding goes before the declaration.
    EXPECT_EQ(from_html(page("caf\xe9"), "ISO-8859-1")->texts(), Texts{"caf\xc3\xa9"});
    // UTF-16 by its byte order mark.
    std::string utf16 = recode("<p>hi</p>", "UTF-16");
    // The NUL bytes of UTF-16 text must not end the page early or make it look empty.
    EXPECT_EQ(from_html(utf16)->texts(), Texts{"hi"});
}

TEST(HtmlRawText, References)
{
    struct Case {
        // Named references are case-sensitive and need their semicolon: "&AMP;" and "&amp" without
        // one stay as written. Numeric references are more lenient and may end at a blank, a line
        // break or the end of the text, so "&#65 B" gives "A B" with the blank kept. The decimal
        // 128512 is 1F600 in hexadecimal, hence the same character twice.
        const char *html;
        std::string text;
    } cases[] = {
        {"Tom &amp; Jerry", "Tom & Jerry"},
        {"Tom &AMP; Jerry", "Tom &AMP; Jerry"},
        {"Tom &amp Jerry", "Tom &amp Jerry"},
        {"&#233;&#xE9;&#Xe9;", "\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"&#65 B", "A B"},
        {"&#65", "A"},
        {"&nbsp;", "\xc2\xa0"},
        {"&apos;&quot;&lt;&gt;", "'\"<>"},
        {"&shy;&ensp;&emsp;&thinsp;", "\xc2\xad\xe2\x80\x82\xe2\x80\x83\xe2\x80\x89"},
        {"&zwnj;&zwj;&lrm;&rlm;", "\xe2\x80\x8c\xe2\x80\x8d\xe2\x80\x8e\xe2\x80\x8f"},
        {"&lang;&rang;&euro;&Omega;&yuml;", "\xe2\x8c\xa9\xe2\x8c\xaa\xe2\x82\xac\xce\xa9\xc3\xbf"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
        {"&#128512;!", "\xf0\x9f\x98\x80!"},
        // Surrogates, zero and values beyond Unicode name no character.
        {"a&#xD800;b&#0;c&#x110000;d&#-5;e&#99999999999999999999;f", "abcdef"},
        {"&#x41\nnext", "A\nnext"},
        {"&", "&"},
        {"&#", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(est_html_raw_text(c.html), c.text) << c.html;
}

TEST(Text, ParagraphsEncodingAndNul)
{
    // The line with only a tab and CR counts as blank and splits the paragraphs. Unlike in mail,
    // the quote mark is kept.
    std::string text = "  first\n> kept\n\t\r\nsecond\n";
    static const char nul_text[] = "one\ntwo\0three\n";
    // Less one for the terminator of the literal, so the string has 14 bytes with the NUL in the
    // middle.
    std::string with_nul(nul_text, sizeof nul_text - 1);
    auto doc = est_doc_new_from_text(with_nul.data(), static_cast<int>(with_nul.size()), nullptr,
                                     est::LANGEN, false);
    EXPECT_EQ(doc->texts(), Texts{"one two"});
    EXPECT_EQ(attr(*doc, "@type"), "text/plain");
    // The size counts all 14 input bytes, although the text after the NUL was dropped.
    EXPECT_EQ(attr(*doc, "@size"), "14");

    auto quoted = est_doc_new_from_text(text.data(), static_cast<int>(text.size()), nullptr,
                                        est::LANGEN, false);
    EXPECT_EQ(quoted->texts(), (Texts{"first > kept", "second"}));

    std::string euc = recode("日本語の文章を書きます。", "EUC-JP");
    // This call gives the Japanese hint, where the others in this test use English or zero.
    auto guessed = est_doc_new_from_text(euc.data(), static_cast<int>(euc.size()), nullptr,
                                         est::LANGJA, false);
    EXPECT_EQ(guessed->texts(), Texts{"日本語の文章を書きます。"});

    // 39 bytes, enough for the binary check. Since it is switched on, both converters refuse the
    // input and return null instead of an empty document.
    std::string pdf = "%PDF-1.4 and enough bytes to be checked";
    EXPECT_EQ(est_doc_new_from_text(pdf.data(), static_cast<int>(pdf.size()), nullptr, 0, true),
              nullptr);
    EXPECT_EQ(est_doc_new_from_html(pdf.data(), static_cast<int>(pdf.size()), nullptr, 0, true),
              nullptr);
}

// Bytes that no encoding reads keep everything but their invalid sequences.
TEST(Text, InvalidSequencesBecomeReplacementCharacters)
{
    const std::string ok =
        "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen und sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e";
    struct Case {
        // One U+FFFD stands for one invalid sequence, not for one byte: E2 82 cut short gives a
        // single one, as does the overlong C0 AF, but two stray 80 bytes give two. An ordinary
        // letter after a broken sequence is kept.
        const char *bad;
        const char *replaced;
    } cases[] = {
        {"\xff", "\xef\xbf\xbd"},
        {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe2\x82", "\xef\xbf\xbd"},             // cut short
        {"\xe2\x82x", "\xef\xbf\xbdx"},
        {"\xc0\xaf", "\xef\xbf\xbd"},             // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd"},         // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd"},     // beyond U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}, // valid, kept
    };
    for (const Case &c : cases) {
        // Valid text on both sides shows that reading goes on after the bad bytes and that
        // accented letters before and after them survive.
        std::string text = ok + " " + c.bad + " " + ok;
        auto doc = est_doc_new_from_text(text.data(), static_cast<int>(text.size()), "UTF-8",
                                         est::LANGEN, false);
        EXPECT_EQ(doc->texts(), Texts{ok + " " + c.replaced + " " + ok})
            << testing::PrintToString(std::string(c.bad));
    }
}

// The encoding of a large body is guessed from its text that is not ASCII,
// wherever that lies, and a valid UTF-8 body stays as it is.
TEST(Mime, LargeBodiesAreReadInTheEncodingOfTheirLaterText)
{
    const std::string ascii(2 << 20, 'a');
    std::string utf8_run;
    while (utf8_run.size() < (3 << 20) / 2)
        utf8_run += "\xe2\x82\xac\xc3\xa9";
    struct Case {
        std::string body;
        std::string last_text;
    } cases[] = {
        {ascii + "\n\ncaf\xe9 cr\xe8me\n", "caf\xc3\xa9 cr\xc3\xa8me"},
        {ascii + "\n\n" + utf8_run + "\n", utf8_run},
    };
    for (const Case &c : cases) {
        auto doc = from_mime("Subject: s\n\n" + c.body);
        ASSERT_FALSE(doc->texts().empty());
        EXPECT_EQ(doc->texts().back(), c.last_text);
    }
}

TEST(Mime, BinaryBodiesGiveNoText)
{
    // Bytes of every value, as in an image or a compressed file.
    std::string random;
    uint32_t x = 12345;
    for (int i = 0; i < 100000; i++) {
        x = x * 1103515245 + 12345;
        random += static_cast<char>(x >> 24);
    }
    std::string overstruck;
    for (int i = 0; i < 200; i++)
        overstruck += "N\bNA\bAM\bME\bE\n";
    struct Case {
        std::string headers;
        std::string body;
        bool text;
    } cases[] = {
        {"", random, false},
        {"Content-Type: text/html\n", random, false},
        {"Content-Type: text/x-log\n", random, false},
        {"", std::string(100000, '\0'), false},
        // Console text with its backspaces, form feeds and an ISO-2022 escape.
        {"", overstruck + "\f\x1b(Bpage two\n", true},
        {"Content-Type: text/plain; charset=UTF-16BE\n",
         recode("wide text holds a NUL byte in every other place", "UTF-16BE"), true},
    };
    for (const Case &c : cases) {
        auto doc = from_mime("Subject: s\n" + c.headers + "\n" + c.body);
        EXPECT_EQ(!doc->texts().empty(), c.text) << c.headers << c.body.substr(0, 40);
    }
}

TEST(CheckBinary, Signatures)
{
    // Sets the sample to an exact length by padding it with the fill character, so a row controls
    // both its signature and its size.
    auto with = [](std::string head, std::size_t size, char fill = 'a') {
        head.resize(size, fill);
        return head;
    };
    // Every second byte of this text is NUL, yet it has to count as text; NUL bytes alone are not
    // enough to call data binary.
    std::string utf16 = recode("plain text written in UTF-16 big-endian", "UTF-16BE");
    struct Case {
        std::string bytes;
        // The PDF rows of 31 and 32 bytes mark the smallest size that is judged. A PNG signature
        // with NUL bytes right after it is binary, but the one whose only NUL comes at offset 300
        // is not, so how near the start the NUL lies makes a difference.
        bool binary;
    } cases[] = {
        {with("%PDF-", 31), false},
        {with("%PDF-", 32), true},
        {with("%!PS-Adobe-3.0", 40), true},
        {with(std::string(5, '\0'), 40), true},
        {utf16, false},
        {with(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 64), true},
        {with(std::string("GIF89a\0", 7), 40), true},
        {with(std::string("PK\x03\x04\0", 5), 40), true},
        {with(std::string("\x7f" "ELF\0", 5), 40), true},
        {with("text without signature\0", 40), false},
        {with(std::string("\x89PNG", 4), 300) + std::string(1, '\0') + "tail", false},
        {with("plain text", 300), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(est_check_binary(c.bytes.data(), static_cast<int>(c.bytes.size())), c.binary)
            << testing::PrintToString(c.bytes.substr(0, 16));
}

// Checks everything a converter can fill with text: attribute names, attribute values, texts and
// hidden texts. One invalid string makes the whole document fail.
bool holds_only_utf8(const est::Document &doc)
{
    auto valid = [](const std::string &s) { return est::is_utf8(s.data(), s.size()); };
    for (const auto &[name, value] : doc.attrs())
        if (!valid(name) || !valid(value))
            return false;
    return std::all_of(doc.texts().begin(), doc.texts().end(), valid) &&
           std::all_of(doc.hidden_texts().begin(), doc.hidden_texts().end(), valid);
}

// Every message of the shared corpus converts to valid UTF-8; under the
// sanitizers this also shows that none reads out of bounds or leaks.
TEST(Corpus, EveryMimeMessageConverts)
{
    // The archive is optional: if it is absent the test is skipped and not failed.
    std::filesystem::path tarball = std::filesystem::path(SKERRY_SHARED_DIR) / "corpus" / "mime.tar.xz";
    if (!std::filesystem::exists(tarball))
        GTEST_SKIP() << tarball << " is absent";
    std::string dir_template = (std::filesystem::temp_directory_path() / "estdraft-corpus-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the string holds the real directory name only
    // after this call.
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
    std::filesystem::path dir = dir_template;
    // The quotes keep paths with blanks in one piece for the shell that std::system starts.
    std::string command = "tar -C '" + dir.string() + "' -xJf '" + tarball.string() + "'";
    // A status other than zero covers a missing tar, a missing xz and a damaged archive.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    int converted = 0, invalid = 0;
    std::size_t text_bytes = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Tables with the extension .tsv lie next to the messages and are not messages themselves.
        if (!entry.is_regular_file() || entry.path().extension() == ".tsv")
            continue;
        std::string message = read_file(entry.path());
        auto doc = from_mime(message);
        ASSERT_NE(doc, nullptr) << entry.path();
        EXPECT_EQ(attr(*doc, "@size"), std::to_string(message.size()));
        // Not fatal, so the loop goes through the whole corpus and the count below covers all
        // invalid documents. A null document does stop the test, because the following lines
        // dereference it.
        EXPECT_TRUE(holds_only_utf8(*doc)) << entry.path();
        invalid += !holds_only_utf8(*doc);
        for (const std::string &text : doc->texts())
            text_bytes += text.size();
        converted++;
    }
    // Runs only after the loop has finished, since the iterator reads this directory and a failure
    // leaves the files in place to look at.
    std::filesystem::remove_all(dir);
    std::printf("mime corpus: %d messages converted, %zu bytes of text, %d with invalid UTF-8\n",
                converted, text_bytes, invalid);
    // Guards against passing on nothing: an archive that unpacks to few or no messages would
    // satisfy all the checks in the loop.
    EXPECT_GT(converted, 800);
}

} // namespace
