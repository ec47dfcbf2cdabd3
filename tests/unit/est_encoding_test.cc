/*
 * Checks how bytes in some encoding are named and converted: enc_name guesses a name, iconv
 * converts a whole buffer between named encodings, uconv_out turns UTF-16BE into UTF-8 and is_utf8
 * validates. The conversions return an optional, and bad input has to give nullopt instead of a
 * partial result. The helper to makes encoded samples with est::iconv itself, so the tests of the
 * guesser also depend on the converter.
 */
#include <gtest/gtest.h>

#include <string>

#include "est/encoding.h"

namespace {

// A failed conversion is reported with the encoding's name and yields an empty string, because an
// ASSERT macro cannot be used in a function that returns a value.
std::string to(const std::string &utf8, const char *encoding)
{
    auto out = est::iconv(utf8.data(), utf8.size(), "UTF-8", encoding);
    EXPECT_TRUE(out) << encoding;
    return out.value_or("");
}

const char *guess(const std::string &bytes, int language = est::LANGEN)
{
    return est::enc_name(bytes.data(), bytes.size(), language);
}

TEST(EncName, NamesTheEncodingsConvertersTestFor)
{
    const std::string japanese = "日本語のテキストです。こんにちは世界、今日は良い天気ですね。";
    struct Case {
        // Rows with NUL bytes pass an explicit length, since a plain literal would be cut at the
        // first NUL. The two with a byte order mark are named UTF-16, those without it by their
        // byte order.
        std::string bytes;
        const char *name;
    } cases[] = {
        {"", "US-ASCII"},
        {"plain text\n", "US-ASCII"},
        {"colour \x1b[31mred\x1b[0m", "US-ASCII"},
        {"caf\xc3\xa9", "UTF-8"},
        {std::string("\xfe\xff\0h\0i", 6), "UTF-16"},
        {std::string("\xff\xfeh\0i\0", 6), "UTF-16"},
        {std::string("\0h\0e\0l\0l\0o", 10), "UTF-16BE"},
        {std::string("h\0e\0l\0l\0o\0", 10), "UTF-16LE"},
        {to(japanese, "ISO-2022-JP"), "ISO-2022-JP"},
        {to(japanese, "EUC-JP"), "EUC-JP"},
        {to(japanese, "SHIFT_JIS"), "Shift_JIS"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(guess(c.bytes), c.name) << c.bytes;
}

TEST(EncName, LanguageHintDecidesShortJapanese)
{
    // Too short for the detector to be sure of anything.
    EXPECT_STREQ(guess(to("山田太郎", "SHIFT_JIS"), est::LANGJA), "Shift_JIS");
    EXPECT_STREQ(guess(to("山田太郎", "EUC-JP"), est::LANGJA), "EUC-JP");
    // Without the hint, bytes of an unknown encoding still get a name that converts.
    std::string euc = to("山田太郎", "EUC-JP");
    // Only convertibility is checked here: the name may be wrong for the text, but converting from
    // it must succeed.
    EXPECT_TRUE(est::iconv(euc.data(), euc.size(), guess(euc), "UTF-8"));
}

TEST(Iconv, ConvertsWholeBufferOrFails)
{
    std::string latin1 = "caf\xe9";
    EXPECT_EQ(est::iconv(latin1.data(), latin1.size(), "ISO-8859-1", "UTF-8"), "caf\xc3\xa9");
    // Invalid and incomplete sequences give nothing partial.
    std::string bad = "ok \xff";
    // The three good characters before FF are not returned either.
    EXPECT_FALSE(est::iconv(bad.data(), bad.size(), "UTF-8", "UTF-16BE"));
    // C3 opens a two-byte sequence and the input ends there.
    std::string cut = "caf\xc3";
    EXPECT_FALSE(est::iconv(cut.data(), cut.size(), "UTF-8", "ISO-8859-1"));
    EXPECT_FALSE(est::iconv(latin1.data(), latin1.size(), "NO-SUCH-ENCODING", "UTF-8"));
    // Neither the locale's encoding nor conversion options can be asked for.
    EXPECT_FALSE(est::iconv(latin1.data(), latin1.size(), "", "UTF-8"));
    // The input is invalid on purpose: if the option were honoured, the conversion would succeed
    // by dropping FF.
    EXPECT_FALSE(est::iconv(bad.data(), bad.size(), "UTF-8//IGNORE", "UTF-16BE"));
    EXPECT_EQ(est::iconv("", 0, "UTF-8", "UTF-8"), "");
}

TEST(Iconv, VendorSupersetsOfEastAsianStandards)
{
    // NUMERO SIGN and CIRCLED DIGIT ONE from the NEC row, as mailers write them.
    struct Case {
        std::string bytes;
        const char *from;
    } cases[] = {
        {"\x1b$B-b-!\x1b(B No.", "ISO-2022-JP"},
        {"\x87\x82\x87\x40 No.", "Shift_JIS"},
        {"\xad\xe2\xad\xa1 No.", "EUC-JP"},
    };
    // The JIS bytes 2D 62 and 2D 21 with the high bit set are the EUC-JP bytes AD E2 and AD A1, so
    // the rows spell the same two characters.
    for (const Case &c : cases)
        EXPECT_EQ(est::iconv(c.bytes.data(), c.bytes.size(), c.from, "UTF-8"), "№① No.") << c.from;
    // GBK beyond GB2312 (U+4E02).
    std::string gbk = "\x81\x40";
    EXPECT_EQ(est::iconv(gbk.data(), gbk.size(), "GB2312", "UTF-8"), "\xe4\xb8\x82");
    // A valid character followed by an escape sequence that ISO-2022-JP does not define: the whole
    // conversion fails.
    std::string stray = "\x1b$B-b\x1b$(Z";
    EXPECT_FALSE(est::iconv(stray.data(), stray.size(), "ISO-2022-JP", "UTF-8"));
}

TEST(Iconv, StatefulOutputEndsInInitialState)
{
    std::string jis = to("日本", "ISO-2022-JP");
    EXPECT_EQ(jis.substr(0, 3), "\x1b$B");
    // Without the closing ESC ( B, ASCII appended later would be read as two-byte characters.
    EXPECT_EQ(jis.substr(jis.size() - 3), "\x1b(B");
}

TEST(Iconv, GrowsForLargeExpansion)
{
    // E9 takes two bytes in UTF-8, so the output is twice the input and outgrows a buffer of the
    // input's size.
    std::string latin1(100000, '\xe9');
    auto utf8 = est::iconv(latin1.data(), latin1.size(), "ISO-8859-1", "UTF-8");
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->size(), 200000u);
}

TEST(UconvOut, Utf16beToUtf8)
{
    struct Case {
        // For U+1F600 the pair is D83D DE00: 10000 + (3D << 10) + 200 = 1F600, in hexadecimal. The
        // three nullopt rows are two broken pairs and an odd byte count.
        std::string utf16be;
        std::optional<std::string> utf8;
    } cases[] = {
        {std::string("\0A", 2), "A"},
        {std::string("\0\xe9", 2), "\xc3\xa9"},
        {"\x20\xac", "\xe2\x82\xac"},
        {std::string("\xd8\x3d\xde\0", 4), "\xf0\x9f\x98\x80"}, // U+1F600
        {std::string("\0\0", 2), std::string("\0", 1)},
        {"\xd8\x3d", std::nullopt},        // high surrogate alone
        {std::string("\xde\0\0A", 4), std::nullopt}, // low surrogate first
        {std::string("\0A\0", 3), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(est::uconv_out(c.utf16be.data(), c.utf16be.size()), c.utf8);
}

TEST(IsUtf8, RejectsMalformedForms)
{
    // EF BF BD is U+FFFD and F4 8F BF BF is U+10FFFF, the last code point there is.
    for (std::string ok : {"", "abc", "\xc3\xa9", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf"})
        EXPECT_TRUE(est::is_utf8(ok.data(), ok.size())) << ok;
    // In order: two overlong forms of the slash, the surrogate U+D800, U+110000, a lead byte
    // alone, a byte UTF-8 does not use, and a continuation byte alone.
    for (std::string bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3",
                            "\xff", "\x80"})
        EXPECT_FALSE(est::is_utf8(bad.data(), bad.size())) << bad;
}

} // namespace
