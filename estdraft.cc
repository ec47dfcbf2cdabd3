#include "estdraft.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <cabin.h>
#include <zlib.h>

#include "est/encoding.h"

namespace {

struct CabinFree {
    void operator()(char *p) const { std::free(p); }
};
struct CabinMapClose {
    void operator()(CBMAP *map) const { cbmapclose(map); }
};
struct CabinListClose {
    void operator()(CBLIST *list) const { cblistclose(list); }
};
using CabinString = std::unique_ptr<char, CabinFree>;
using CabinMap = std::unique_ptr<CBMAP, CabinMapClose>;
using CabinList = std::unique_ptr<CBLIST, CabinListClose>;

// Parts and attached messages nest as deep as the message says; a hostile
// message could nest deep enough to exhaust the stack. Deeper levels
// contribute no text.
constexpr int MAX_NESTING = 32;

// A gzip or deflate body can expand a thousandfold, and an inflated body
// can hold further compressed messages; inflating stops where a message's
// bodies together would exceed this, and the body stays compressed.
constexpr std::size_t MAX_INFLATED_SIZE = 64 << 20;

// A multipart body contributes its first parts only.
constexpr int MAX_PARTS = 8;

struct Options {
    const char *encoding;
    int language;
    bool check_binary;
    // What inflating the message's bodies may still produce.
    std::size_t inflate_budget;
};

// Callers own these preconditions; breaking one is a programming error,
// caught in every build.
void require(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "estdraft: precondition failed: %s\n", what);
        std::abort();
    }
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
    return equals_nocase(s.substr(0, prefix.size()), prefix);
}

constexpr std::string_view BLANKS = " \t\r\n";

std::string_view trim_blanks(std::string_view s)
{
    std::size_t start = s.find_first_not_of(BLANKS);
    if (start == std::string_view::npos)
        return {};
    return s.substr(start, s.find_last_not_of(BLANKS) - start + 1);
}

bool begins_with_nocase(const char *str, std::string_view key)
{
    return str && starts_with_nocase(str, key);
}

const char *map_get(const CBMAP *map, const char *key)
{
    return cbmapget(map, key, -1, nullptr);
}

// The value of the first of the given attributes that the map has.
const char *first_present(const CBMAP *map, std::initializer_list<const char *> keys)
{
    for (const char *key : keys)
        if (const char *value = map_get(map, key))
            return value;
    return nullptr;
}

// What reaches a document is valid UTF-8: each invalid sequence becomes
// one U+FFFD and every other byte stays.
std::string valid_utf8(std::string_view s)
{
    if (est::is_utf8(s.data(), s.size()))
        return std::string(s);
    std::string out;
    out.reserve(s.size() + s.size() / 2);
    std::size_t i = 0;
    while (i < s.size()) {
        auto lead = static_cast<unsigned char>(s[i]);
        std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (len <= s.size() - i && est::is_utf8(s.data() + i, len)) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        out += "\xEF\xBF\xBD";
        // The continuation bytes that a broken sequence's first byte
        // claimed go with it.
        std::size_t end = std::min(i + len, s.size());
        for (i++; i < end && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;)
            i++;
    }
    return out;
}

// iconv's UTF-8 reader lets values beyond U+10FFFF through, so what it
// gives is checked like any other text.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const char *from)
{
    auto text = est::iconv(bytes.data(), bytes.size(), from, "UTF-8");
    if (text && !est::is_utf8(text->data(), text->size()))
        *text = valid_utf8(*text);
    return text;
}

// Bytes without a usable encoding label, to UTF-8: plain ASCII stays as it
// is, anything else is read in the guessed encoding. UTF-8 is guessed for
// UTF-8 with a few bad bytes too, which no other reading mends: only those
// bytes are replaced.
std::optional<std::string> from_guess(std::string_view bytes, const char *guess)
{
    std::string_view n = guess;
    if (n == "US-ASCII")
        return std::string(bytes);
    if (n == "UTF-8")
        return valid_utf8(bytes);
    return convert_to_utf8(bytes, guess);
}

std::optional<std::string> guessed_to_utf8(std::string_view bytes, int language)
{
    return from_guess(bytes, est::enc_name(bytes.data(), bytes.size(), language));
}

bool is_latin1_label(std::string_view name)
{
    for (std::string_view alias : {"ISO-8859-1", "ISO8859-1", "ISO_8859-1", "LATIN1"})
        if (equals_nocase(name, alias))
            return true;
    return false;
}

bool has_c1(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0x9F;
    });
}

// The bytes read in the named encoding. A label may claim UTF-8 for bytes
// that are not; and Windows mailers label their code page as Latin-1, whose
// range 0x80 to 0x9F (control characters) no mail means as such.
std::optional<std::string> read_as(std::string_view bytes, const char *name)
{
    if (equals_nocase(name, "UTF-8")) {
        if (est::is_utf8(bytes.data(), bytes.size()))
            return std::string(bytes);
        return std::nullopt;
    }
    if (is_latin1_label(name) && has_c1(bytes))
        if (auto text = convert_to_utf8(bytes, "WINDOWS-1252"))
            return text;
    return convert_to_utf8(bytes, name);
}

bool has_8bit(std::string_view s)
{
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Whether reading the bytes in the named encoding gives them back as they
// are, so that a large body needs no converted copy.
bool reads_unchanged(std::string_view bytes, const char *name)
{
    if (equals_nocase(name, "UTF-8"))
        return est::is_utf8(bytes.data(), bytes.size());
    return (equals_nocase(name, "US-ASCII") || equals_nocase(name, "ASCII")) && !has_8bit(bytes);
}

// The guessed encoding of a body. The detector costs seconds for each
// hundred megabytes it reads, and a body shows its encoding within a
// megabyte of text that is not ASCII: of a large body that is not all
// ASCII, it reads the megabyte from the first 8-bit byte on.
const char *guess_encoding(std::string_view bytes, int language)
{
    constexpr std::size_t SAMPLE = 1 << 20;
    auto eight_bit = std::find_if(bytes.begin(), bytes.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (bytes.size() <= SAMPLE || eight_bit == bytes.end())
        return est::enc_name(bytes.data(), bytes.size(), language);
    std::size_t start = std::min(static_cast<std::size_t>(eight_bit - bytes.begin()),
                                 bytes.size() - SAMPLE);
    // Ending where a UTF-8 sequence begins (or with the body), the sample
    // of valid UTF-8 is.
    std::size_t size = SAMPLE;
    auto continues = [&](std::size_t end) {
        return end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80;
    };
    for (int back = 0; back < 3 && continues(start + size); back++)
        size--;
    return est::enc_name(bytes.data() + start, size, language);
}

// A body in UTF-8: in the first of the named encodings that reads it, else
// in the guessed one, else as it is with its invalid sequences replaced.
// The text is the bytes themselves when they need no conversion, else it
// lives in `converted`.
std::string_view utf8_text(std::string_view bytes, std::initializer_list<const char *> names,
                           int language, std::string &converted, const char *guess = nullptr)
{
    for (const char *name : names) {
        if (!name)
            continue;
        if (reads_unchanged(bytes, name))
            return bytes;
        if (auto text = read_as(bytes, name)) {
            converted = std::move(*text);
            return converted;
        }
    }
    if (!guess)
        guess = guess_encoding(bytes, language);
    if (std::string_view(guess) == "US-ASCII" || reads_unchanged(bytes, guess))
        return bytes;
    if (auto text = from_guess(bytes, guess))
        converted = std::move(*text);
    else
        converted = valid_utf8(bytes);
    return converted;
}

std::string text_to_utf8(std::string_view bytes, std::initializer_list<const char *> names,
                         int language, const char *guess = nullptr)
{
    std::string converted;
    std::string_view text = utf8_text(bytes, names, language, converted, guess);
    if (text.data() != converted.data())
        return std::string(text);
    return converted;
}

// Header text without encoded words: valid UTF-8 as it is; other 8-bit
// text in the message's own charset when it reads, else in the guessed one.
std::optional<std::string> unlabelled_to_utf8(std::string_view bytes, const char *charset,
                                              int language)
{
    if (charset && has_8bit(bytes) && !est::is_utf8(bytes.data(), bytes.size()))
        if (auto text = read_as(bytes, charset))
            return text;
    return guessed_to_utf8(bytes, language);
}

bool is_base64_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

void append_base64_chunk(std::string &out, std::string_view chunk)
{
    std::string group;
    group.reserve(chunk.size() + 3);
    std::copy_if(chunk.begin(), chunk.end(), std::back_inserter(group), is_base64_char);
    // A lone final character holds no whole byte.
    if (group.size() % 4 == 1)
        group.pop_back();
    group.append((4 - group.size() % 4) % 4, '=');
    int size = 0;
    CabinString bytes(cbbasedecode(group.c_str(), &size));
    out.append(bytes.get(), static_cast<std::size_t>(size));
}

// Where the chunks after the first padding end: at the first line that
// holds anything but base64 and padding, such as a footer a mailing list
// appended to the encoded body.
std::size_t further_chunks_end(std::string_view s, std::size_t pad)
{
    std::size_t end = pad;
    for (std::size_t pos = pad; pos < s.size();) {
        std::size_t eol = std::min(s.find('\n', pos), s.size());
        std::string_view line = trim_blanks(s.substr(pos, eol - pos));
        if (!std::all_of(line.begin(), line.end(),
                         [](char c) { return c == '=' || is_base64_char(c); }))
            break;
        end = eol;
        pos = eol + 1;
    }
    return end;
}

// Base64 as mailers write it: the padding is often left out, and some
// mailers join chunks encoded one by one, each with its own padding. The
// decoder stops at the first "=" and turns an unpadded final group into
// three wrong bytes, so anything but one complete chunk is decoded chunk by
// chunk with the padding restored.
CabinString base64_decode(const char *text, int *size)
{
    std::string_view s(text);
    std::size_t pad = s.find('=');
    if (pad == std::string_view::npos) {
        if (std::count_if(s.begin(), s.end(), is_base64_char) % 4 == 0)
            return CabinString(cbbasedecode(text, size));
    } else {
        s = s.substr(0, further_chunks_end(s, pad));
        if (std::none_of(s.begin() + static_cast<std::ptrdiff_t>(pad), s.end(), is_base64_char))
            return CabinString(cbbasedecode(text, size));
    }
    std::string out;
    for (std::size_t start = 0; start < s.size();) {
        std::size_t end = std::min(s.find('=', start), s.size());
        append_base64_chunk(out, s.substr(start, end - start));
        start = s.find_first_not_of('=', end);
    }
    *size = static_cast<int>(out.size());
    return CabinString(cbmemdup(out.data(), static_cast<int>(out.size())));
}

// ---------------------------------------------------------------------------
// Header values

// One MIME encoded word, "=?charset?B?text?=" or "=?charset?Q?text?=".
struct EncodedWord {
    std::string_view charset;
    char encoding;
    std::string_view text;
    std::size_t size; // of the whole word
};

// The cheap tests come before the search for the closing "?=", which
// then always succeeds: a value full of false starts costs one pass.
std::optional<EncodedWord> parse_encoded_word(std::string_view s)
{
    if (s.substr(0, 2) != "=?")
        return std::nullopt;
    std::size_t q1 = s.find('?', 2);
    if (q1 == std::string_view::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    std::string_view charset = s.substr(2, q1 - 2);
    if (charset.find_first_of(" \t\r\n") != std::string_view::npos)
        return std::nullopt;
    // A language suffix ("UTF-8*ja") is no part of the charset's name.
    charset = charset.substr(0, charset.find('*'));
    char encoding = static_cast<char>(s[q1 + 1] & ~0x20);
    if (charset.empty() || (encoding != 'B' && encoding != 'Q'))
        return std::nullopt;
    std::size_t end = s.find("?=", q1 + 3);
    if (end == std::string_view::npos)
        return std::nullopt;
    return EncodedWord{charset, encoding, s.substr(q1 + 3, end - q1 - 3), end + 2};
}

std::optional<std::string> decode_encoded_word(const EncodedWord &word, int language)
{
    std::string text(word.text);
    int size = 0;
    CabinString bytes;
    if (word.encoding == 'B') {
        bytes = base64_decode(text.c_str(), &size);
    } else {
        // In the Q encoding an underscore stands for a blank.
        for (char &c : text)
            if (c == '_')
                c = ' ';
        bytes.reset(cbquotedecode(text.c_str(), &size));
    }
    std::string_view decoded(bytes.get(), static_cast<std::size_t>(size));
    std::string charset(word.charset);
    if (auto utf8 = convert_to_utf8(decoded, charset.c_str()))
        return utf8;
    // A lying or unknown charset ("unknown-8bit") does not make the text
    // unreadable.
    return guessed_to_utf8(decoded, language);
}

bool is_linear_white(std::string_view s)
{
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Decodes every encoded word in its own charset; blanks between two
// adjacent encoded words go, since mailers split long texts into several
// words, and the text between words is read like a header without any.
std::optional<std::string> decode_header_value(std::string_view value, const char *charset,
                                               int language)
{
    std::string out;
    bool after_word = false;
    std::size_t plain = 0;
    std::size_t pos = 0;
    const std::size_t last_close = value.rfind("?=");
    auto add_plain = [&](std::string_view s) {
        if (s.empty() || (after_word && is_linear_white(s)))
            return true;
        auto utf8 = unlabelled_to_utf8(s, charset, language);
        if (!utf8)
            return false;
        out += *utf8;
        return true;
    };
    while ((pos = value.find("=?", pos)) != std::string_view::npos) {
        auto word = parse_encoded_word(value.substr(pos));
        if (!word) {
            // With no "?=" after this point no later word can close either.
            if (last_close == std::string_view::npos || last_close < pos + 2)
                break;
            pos += 2;
            continue;
        }
        if (!add_plain(value.substr(plain, pos - plain)))
            return std::nullopt;
        auto decoded = decode_encoded_word(*word, language);
        if (!decoded)
            return std::nullopt;
        out += *decoded;
        pos += word->size;
        plain = pos;
        after_word = true;
    }
    after_word = false;
    if (!add_plain(value.substr(plain)))
        return std::nullopt;
    // A line break or NUL decoded from a word would end the attribute's
    // line in the draft format and in every line-oriented answer.
    for (char &c : out)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return out;
}

// `charset` is the message's own, for header text written in it raw.
void add_attr_mime(est::Document &doc, std::string_view name, const char *value,
                   const char *charset, int language)
{
    if (auto decoded = decode_header_value(value, charset, language))
        doc.add_attr(name, *decoded);
}

// ---------------------------------------------------------------------------
// Markup

struct Entity {
    const char *name;
    const char *utf8;
};

// Searched in order; every name ends in ";", so none is a prefix of another.
constexpr Entity entities[] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
    // Latin-1
    {"&nbsp;", "\u00A0"}, {"&iexcl;", "\u00A1"}, {"&cent;", "\u00A2"}, {"&pound;", "\u00A3"},
    {"&curren;", "\u00A4"}, {"&yen;", "\u00A5"}, {"&brvbar;", "\u00A6"}, {"&sect;", "\u00A7"},
    {"&uml;", "\u00A8"}, {"&copy;", "\u00A9"}, {"&ordf;", "\u00AA"}, {"&laquo;", "\u00AB"},
    {"&not;", "\u00AC"}, {"&shy;", "\u00AD"}, {"&reg;", "\u00AE"}, {"&macr;", "\u00AF"},
    {"&deg;", "\u00B0"}, {"&plusmn;", "\u00B1"}, {"&sup2;", "\u00B2"}, {"&sup3;", "\u00B3"},
    {"&acute;", "\u00B4"}, {"&micro;", "\u00B5"}, {"&para;", "\u00B6"}, {"&middot;", "\u00B7"},
    {"&cedil;", "\u00B8"}, {"&sup1;", "\u00B9"}, {"&ordm;", "\u00BA"}, {"&raquo;", "\u00BB"},
    {"&frac14;", "\u00BC"}, {"&frac12;", "\u00BD"}, {"&frac34;", "\u00BE"}, {"&iquest;", "\u00BF"},
    {"&Agrave;", "\u00C0"}, {"&Aacute;", "\u00C1"}, {"&Acirc;", "\u00C2"}, {"&Atilde;", "\u00C3"},
    {"&Auml;", "\u00C4"}, {"&Aring;", "\u00C5"}, {"&AElig;", "\u00C6"}, {"&Ccedil;", "\u00C7"},
    {"&Egrave;", "\u00C8"}, {"&Eacute;", "\u00C9"}, {"&Ecirc;", "\u00CA"}, {"&Euml;", "\u00CB"},
    {"&Igrave;", "\u00CC"}, {"&Iacute;", "\u00CD"}, {"&Icirc;", "\u00CE"}, {"&Iuml;", "\u00CF"},
    {"&ETH;", "\u00D0"}, {"&Ntilde;", "\u00D1"}, {"&Ograve;", "\u00D2"}, {"&Oacute;", "\u00D3"},
    {"&Ocirc;", "\u00D4"}, {"&Otilde;", "\u00D5"}, {"&Ouml;", "\u00D6"}, {"&times;", "\u00D7"},
    {"&Oslash;", "\u00D8"}, {"&Ugrave;", "\u00D9"}, {"&Uacute;", "\u00DA"}, {"&Ucirc;", "\u00DB"},
    {"&Uuml;", "\u00DC"}, {"&Yacute;", "\u00DD"}, {"&THORN;", "\u00DE"}, {"&szlig;", "\u00DF"},
    {"&agrave;", "\u00E0"}, {"&aacute;", "\u00E1"}, {"&acirc;", "\u00E2"}, {"&atilde;", "\u00E3"},
    {"&auml;", "\u00E4"}, {"&aring;", "\u00E5"}, {"&aelig;", "\u00E6"}, {"&ccedil;", "\u00E7"},
    {"&egrave;", "\u00E8"}, {"&eacute;", "\u00E9"}, {"&ecirc;", "\u00EA"}, {"&euml;", "\u00EB"},
    {"&igrave;", "\u00EC"}, {"&iacute;", "\u00ED"}, {"&icirc;", "\u00EE"}, {"&iuml;", "\u00EF"},
    {"&eth;", "\u00F0"}, {"&ntilde;", "\u00F1"}, {"&ograve;", "\u00F2"}, {"&oacute;", "\u00F3"},
    {"&ocirc;", "\u00F4"}, {"&otilde;", "\u00F5"}, {"&ouml;", "\u00F6"}, {"&divide;", "\u00F7"},
    {"&oslash;", "\u00F8"}, {"&ugrave;", "\u00F9"}, {"&uacute;", "\u00FA"}, {"&ucirc;", "\u00FB"},
    {"&uuml;", "\u00FC"}, {"&yacute;", "\u00FD"}, {"&thorn;", "\u00FE"}, {"&yuml;", "\u00FF"},
    // Symbols, Greek letters, arrows and mathematical operators
    {"&fnof;", "\u0192"}, {"&Alpha;", "\u0391"}, {"&Beta;", "\u0392"}, {"&Gamma;", "\u0393"},
    {"&Delta;", "\u0394"}, {"&Epsilon;", "\u0395"}, {"&Zeta;", "\u0396"}, {"&Eta;", "\u0397"},
    {"&Theta;", "\u0398"}, {"&Iota;", "\u0399"}, {"&Kappa;", "\u039A"}, {"&Lambda;", "\u039B"},
    {"&Mu;", "\u039C"}, {"&Nu;", "\u039D"}, {"&Xi;", "\u039E"}, {"&Omicron;", "\u039F"},
    {"&Pi;", "\u03A0"}, {"&Rho;", "\u03A1"}, {"&Sigma;", "\u03A3"}, {"&Tau;", "\u03A4"},
    {"&Upsilon;", "\u03A5"}, {"&Phi;", "\u03A6"}, {"&Chi;", "\u03A7"}, {"&Psi;", "\u03A8"},
    {"&Omega;", "\u03A9"}, {"&alpha;", "\u03B1"}, {"&beta;", "\u03B2"}, {"&gamma;", "\u03B3"},
    {"&delta;", "\u03B4"}, {"&epsilon;", "\u03B5"}, {"&zeta;", "\u03B6"}, {"&eta;", "\u03B7"},
    {"&theta;", "\u03B8"}, {"&iota;", "\u03B9"}, {"&kappa;", "\u03BA"}, {"&lambda;", "\u03BB"},
    {"&mu;", "\u03BC"}, {"&nu;", "\u03BD"}, {"&xi;", "\u03BE"}, {"&omicron;", "\u03BF"},
    {"&pi;", "\u03C0"}, {"&rho;", "\u03C1"}, {"&sigmaf;", "\u03C2"}, {"&sigma;", "\u03C3"},
    {"&tau;", "\u03C4"}, {"&upsilon;", "\u03C5"}, {"&phi;", "\u03C6"}, {"&chi;", "\u03C7"},
    {"&psi;", "\u03C8"}, {"&omega;", "\u03C9"}, {"&thetasym;", "\u03D1"}, {"&upsih;", "\u03D2"},
    {"&piv;", "\u03D6"}, {"&bull;", "\u2022"}, {"&hellip;", "\u2026"}, {"&prime;", "\u2032"},
    {"&Prime;", "\u2033"}, {"&oline;", "\u203E"}, {"&frasl;", "\u2044"}, {"&weierp;", "\u2118"},
    {"&image;", "\u2111"}, {"&real;", "\u211C"}, {"&trade;", "\u2122"}, {"&alefsym;", "\u2135"},
    {"&larr;", "\u2190"}, {"&uarr;", "\u2191"}, {"&rarr;", "\u2192"}, {"&darr;", "\u2193"},
    {"&harr;", "\u2194"}, {"&crarr;", "\u21B5"}, {"&lArr;", "\u21D0"}, {"&uArr;", "\u21D1"},
    {"&rArr;", "\u21D2"}, {"&dArr;", "\u21D3"}, {"&hArr;", "\u21D4"}, {"&forall;", "\u2200"},
    {"&part;", "\u2202"}, {"&exist;", "\u2203"}, {"&empty;", "\u2205"}, {"&nabla;", "\u2207"},
    {"&isin;", "\u2208"}, {"&notin;", "\u2209"}, {"&ni;", "\u220B"}, {"&prod;", "\u220F"},
    {"&sum;", "\u2211"}, {"&minus;", "\u2212"}, {"&lowast;", "\u2217"}, {"&radic;", "\u221A"},
    {"&prop;", "\u221D"}, {"&infin;", "\u221E"}, {"&ang;", "\u2220"}, {"&and;", "\u2227"},
    {"&or;", "\u2228"}, {"&cap;", "\u2229"}, {"&cup;", "\u222A"}, {"&int;", "\u222B"},
    {"&there4;", "\u2234"}, {"&sim;", "\u223C"}, {"&cong;", "\u2245"}, {"&asymp;", "\u2248"},
    {"&ne;", "\u2260"}, {"&equiv;", "\u2261"}, {"&le;", "\u2264"}, {"&ge;", "\u2265"},
    {"&sub;", "\u2282"}, {"&sup;", "\u2283"}, {"&nsub;", "\u2284"}, {"&sube;", "\u2286"},
    {"&supe;", "\u2287"}, {"&oplus;", "\u2295"}, {"&otimes;", "\u2297"}, {"&perp;", "\u22A5"},
    {"&sdot;", "\u22C5"}, {"&lceil;", "\u2308"}, {"&rceil;", "\u2309"}, {"&lfloor;", "\u230A"},
    {"&rfloor;", "\u230B"}, {"&lang;", "\u2329"}, {"&rang;", "\u232A"}, {"&loz;", "\u25CA"},
    {"&spades;", "\u2660"}, {"&clubs;", "\u2663"}, {"&hearts;", "\u2665"}, {"&diams;", "\u2666"},
    // Special characters
    {"&OElig;", "\u0152"}, {"&oelig;", "\u0153"}, {"&Scaron;", "\u0160"}, {"&scaron;", "\u0161"},
    {"&Yuml;", "\u0178"}, {"&circ;", "\u02C6"}, {"&tilde;", "\u02DC"}, {"&ensp;", "\u2002"},
    {"&emsp;", "\u2003"}, {"&thinsp;", "\u2009"}, {"&zwnj;", "\u200C"}, {"&zwj;", "\u200D"},
    {"&lrm;", "\u200E"}, {"&rlm;", "\u200F"}, {"&ndash;", "\u2013"}, {"&mdash;", "\u2014"},
    {"&lsquo;", "\u2018"}, {"&rsquo;", "\u2019"}, {"&sbquo;", "\u201A"}, {"&ldquo;", "\u201C"},
    {"&rdquo;", "\u201D"}, {"&bdquo;", "\u201E"}, {"&dagger;", "\u2020"}, {"&Dagger;", "\u2021"},
    {"&permil;", "\u2030"}, {"&lsaquo;", "\u2039"}, {"&rsaquo;", "\u203A"}, {"&euro;", "\u20AC"},
};
static_assert(std::size(entities) == 253);

// The character of a numeric reference at p ("&#233;", "&#xE9;").
void append_numeric_reference(std::string &out, const char *p)
{
    long value = (p[2] == 'x' || p[2] == 'X') ? std::strtol(p + 3, nullptr, 16)
                                              : std::strtol(p + 2, nullptr, 10);
    // Zero, surrogates and values outside Unicode name no character.
    if (value <= 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return;
    est::append_utf8(out, static_cast<unsigned>(value));
}

std::string raw_text_if_referenced(std::string_view text)
{
    if (text.find('&') == std::string_view::npos)
        return std::string(text);
    return est_html_raw_text(std::string(text).c_str());
}

// Attribute values from markup: the line breaks and indentation of the
// source are no part of a title or a meta value.
std::string markup_attr_value(std::string_view text)
{
    return est::squeeze_text(raw_text_if_referenced(text));
}

CabinMap tag_attrs(const char *tag) { return CabinMap(cbxmlattrs(tag)); }

// The encoding that a Content-Type meta tag declares, if any.
std::optional<std::string> declared_charset(const std::string &markup)
{
    CabinList tokens(cbxmlbreak(markup.c_str(), 1));
    for (int i = 0; i < cblistnum(tokens.get()); i++) {
        const char *token = cblistval(tokens.get(), i, nullptr);
        if (token[0] != '<' || !cbstrfwimatch(token, "<meta"))
            continue;
        CabinMap attrs = tag_attrs(token);
        const char *equiv =
            first_present(attrs.get(), {"http-equiv", "HTTP-EQUIV", "Http-Equiv", "Http-equiv"});
        const char *content = first_present(attrs.get(), {"content", "Content", "CONTENT"});
        if (!equiv || cbstricmp(equiv, "Content-Type") != 0 || !content)
            continue;
        const char *word = nullptr;
        for (const char *spelling : {"charset", "Charset", "CHARSET"})
            if ((word = std::strstr(content, spelling)))
                break;
        if (!word)
            continue;
        // The name follows the word and its "="; a content that ends at
        // the word declares an empty name.
        std::string_view name(word + std::strlen("charset"));
        name.remove_prefix(name.empty() ? 0 : 1);
        std::size_t cut = name.find(';');
        for (char c : {'\r', '\n', ' '})
            if (cut == std::string_view::npos)
                cut = name.find(c);
        return std::string(name.substr(0, cut));
    }
    return std::nullopt;
}

bool is_utf16(std::string_view name)
{
    return name == "UTF-16" || name == "UTF-16BE" || name == "UTF-16LE";
}

// The markup in UTF-8: UTF-16 by its guess, 7-bit text as it is, anything
// else by the encoding given, or by the part's charset (the transport's
// label goes before the markup's own) and then the markup's declaration;
// by the guess when none of them reads it.
std::string html_to_utf8(const char *buf, int size, const char *encoding, const char *charset,
                         int language)
{
    std::size_t n = static_cast<std::size_t>(size);
    std::string_view raw(buf, n);
    const char *guess = est::enc_name(buf, n, language);
    if (is_utf16(guess)) {
        if (auto text = convert_to_utf8(raw, guess))
            return std::move(*text);
        return valid_utf8(raw);
    }
    if (std::string_view(guess) == "US-ASCII")
        return std::string(raw);
    if (encoding)
        return text_to_utf8(raw, {encoding}, language, guess);
    if (charset)
        if (auto text = read_as(raw, charset))
            return std::move(*text);
    std::optional<std::string> declared = declared_charset(std::string(raw));
    return text_to_utf8(raw, {declared ? declared->c_str() : nullptr}, language, guess);
}

bool breaks_paragraph(const char *tag)
{
    for (const char *t : {"<h1", "<h2", "<h3", "<h4", "<h5", "<h6", "<p>", "<p ", "<div", "<hr",
                          "<ul", "<ol", "<dl", "<li", "<dt", "<dd", "<th", "<td", "<pre"})
        if (cbstrfwimatch(tag, t))
            return true;
    return false;
}

void set_html_lang(est::Document &doc, const char *tag)
{
    CabinMap attrs = tag_attrs(tag);
    const char *lang = first_present(attrs.get(), {"lang", "Lang", "LANG", "xml:lang"});
    if (lang && *lang)
        doc.add_attr("@lang", markup_attr_value(lang));
}

void set_html_meta(est::Document &doc, const char *tag)
{
    CabinMap attrs = tag_attrs(tag);
    const char *name = first_present(
        attrs.get(),
        {"name", "Name", "NAME", "http-equiv", "Http-equiv", "Http-Equiv", "HTTP-EQUIV"});
    const char *content = first_present(attrs.get(), {"content", "Content", "CONTENT"});
    if (!name || !content)
        return;
    CabinString key(cbmemdup(name, -1));
    cbstrsqzspc(cbstrtolower(key.get()));
    std::string value = markup_attr_value(content);
    if (std::strcmp(key.get(), "author") == 0)
        doc.add_attr("@author", value);
    // An empty name cannot be stored; "@" and "_" names are the system's.
    if (name[0] != '@' && name[0] != '_' && key.get()[0] != '\0')
        doc.add_attr(key.get(), value);
}

// Skips a script or style body: the index of the first later token that is
// a tag, or the token count when there is none.
int skip_script(const CBLIST *tokens, int j)
{
    int n = cblistnum(tokens);
    for (j++; j < n; j++) {
        const char *token = cblistval(tokens, j, nullptr);
        if (token[0] == '<' && token[1] != ' ' && token[1] != '!' && token[1] != '=')
            break;
    }
    return j;
}

// The markup's paragraphs, title and meta attributes; `charset` is the
// label a message part carried.
std::unique_ptr<est::Document> html_document(const char *buf, int size, const char *encoding,
                                             const char *charset, int language)
{
    auto doc = std::make_unique<est::Document>();
    std::string text = html_to_utf8(buf, size, encoding, charset, language);
    CabinList tokens(cbxmlbreak(text.c_str(), 1));
    int n = cblistnum(tokens.get());
    std::string paragraph;
    auto add_paragraph_raw = [&] {
        doc->add_text(raw_text_if_referenced(paragraph));
        paragraph.clear();
    };
    for (int j = 0; j < n;) {
        int token_size;
        const char *token = cblistval(tokens.get(), j, &token_size);
        const char *next = j + 1 < n ? cblistval(tokens.get(), j + 1, nullptr) : "";
        if (token[0] != '<') {
            paragraph += ' ';
            paragraph.append(token, static_cast<std::size_t>(token_size));
        } else if (cbstrfwimatch(token, "<html")) {
            set_html_lang(*doc, token);
        } else if (cbstrfwimatch(token, "<meta")) {
            set_html_meta(*doc, token);
        } else if (cbstrfwimatch(token, "<title") && next[0] != '\0' && next[0] != '<') {
            std::string title = markup_attr_value(next);
            doc->add_attr("@title", title);
            doc->add_hidden_text(title);
            j += 2;
            continue;
        } else if (cbstrfwimatch(token, "<style") || cbstrfwimatch(token, "<script")) {
            j = skip_script(tokens.get(), j);
            continue;
        } else if (breaks_paragraph(token)) {
            add_paragraph_raw();
        }
        j++;
    }
    add_paragraph_raw();
    doc->add_attr("@type", "text/html");
    doc->add_attr("@size", std::to_string(size));
    return doc;
}

// ---------------------------------------------------------------------------
// Messages

void add_paragraph(est::Document &doc, std::string &paragraph)
{
    doc.add_text(paragraph);
    paragraph.clear();
}

void add_texts_of(est::Document &doc, const est::Document &from)
{
    for (const std::string &text : from.texts())
        doc.add_text(text);
}

// A converted body (an HTML part, an attached message) joins the message:
// its title and author become the message's when it has none, and texts.
void merge_body(est::Document &doc, const est::Document &body)
{
    for (const char *name : {"@title", "@author"}) {
        const std::string *value = body.attr(name);
        if (!value)
            continue;
        if (!doc.attr(name))
            doc.add_attr(name, *value);
        doc.add_text(*value);
    }
    add_texts_of(doc, body);
}

bool is_wide_encoding(const char *name)
{
    return name && (starts_with_nocase(name, "UTF-16") || starts_with_nocase(name, "UTF-32") ||
                    starts_with_nocase(name, "UCS-"));
}

// Whether the body is in an encoding of two or four bytes a character, by
// its labels or, wide text being told by its first bytes, by its guess.
bool is_wide_text(std::string_view body, const char *charset, const Options &opts)
{
    constexpr std::size_t WIDE_SAMPLE = 4096;
    return is_wide_encoding(opts.encoding) || is_wide_encoding(charset) ||
           is_wide_encoding(
               est::enc_name(body.data(), std::min(body.size(), WIDE_SAMPLE), opts.language));
}

// NUL and the other control characters but blanks, line breaks, the
// backspace of overstruck console text and the escape of ISO-2022: bytes
// that text in no encoding but the wide ones holds more than a few of.
bool is_control_byte(char c)
{
    auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\b' && b != '\t' && b != '\n' && b != '\v' && b != '\f' &&
            b != '\r' && b != 0x1B) ||
           b == 0x7F;
}

// A body of which more than one byte in twenty is a control byte is binary
// (an image or a program sent as text, a file of NUL bytes) and gives no
// text: read as words a large one would be millions of distinct ones, more
// than the index can hold for one document. A stray control byte in a
// short text does not make it binary.
bool is_binary_text(std::string_view body, const char *charset, const Options &opts)
{
    constexpr std::size_t FEW_CONTROLS = 64;
    std::size_t controls = static_cast<std::size_t>(
        std::count_if(body.begin(), body.end(), is_control_byte));
    return controls > FEW_CONTROLS && controls * 20 > body.size() &&
           !is_wide_text(body, charset, opts);
}

// Of each line only what comes before its first NUL byte is text. In every
// encoding but the wide ones a NUL byte is a NUL character, so the rest can
// go before the body is converted, which keeps a body of binary or of NULs
// from costing a converted copy of itself.
std::string_view cut_lines_at_nul(std::string_view body, std::string &cut)
{
    auto each_kept = [body](auto &&keep) {
        for (std::size_t pos = 0; pos < body.size();) {
            std::size_t eol = std::min(body.find('\n', pos), body.size());
            std::string_view line = body.substr(pos, eol - pos);
            keep(line.substr(0, line.find('\0')), eol < body.size());
            pos = eol + 1;
        }
    };
    std::size_t size = 0;
    each_kept([&size](std::string_view text, bool nl) { size += text.size() + nl; });
    cut.reserve(size);
    each_kept([&cut](std::string_view text, bool nl) {
        cut += text;
        if (nl)
            cut += '\n';
    });
    return cut;
}

// What a line gives to its paragraph, without the quote marks and the
// indentation that lead it; nothing for a blank line.
std::optional<std::string_view> quoted_line_text(std::string_view line)
{
    std::size_t start = line.find_first_not_of("\t\r >|");
    if (start == std::string_view::npos)
        return std::nullopt;
    line.remove_prefix(start);
    return line.substr(0, line.find('\0'));
}

std::string_view next_line(std::string_view &text)
{
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    return line;
}

void add_plain_text(est::Document &doc, std::string_view body, const char *charset,
                    const Options &opts)
{
    if (body.empty() ||
        (opts.check_binary && est_check_binary(body.data(), static_cast<int>(body.size()))))
        return;
    std::string cut;
    if (body.find('\0') != std::string_view::npos && !is_wide_text(body, charset, opts))
        body = cut_lines_at_nul(body, cut);
    // A body without a usable label is read in its guessed encoding rather
    // than indexed as bytes that are not UTF-8.
    std::string converted;
    std::string_view text = utf8_text(body, {opts.encoding, charset}, opts.language, converted);
    if (!converted.empty())
        std::string().swap(cut);

    // Each paragraph is sized before it is built: a body of one huge
    // paragraph then costs its size once, not the slack of a growing string.
    std::string paragraph;
    while (!text.empty()) {
        std::size_t size = 0;
        for (std::string_view scan = text; !scan.empty();) {
            std::optional<std::string_view> part = quoted_line_text(next_line(scan));
            if (!part)
                break;
            size += 1 + part->size();
        }
        paragraph.reserve(size);
        while (!text.empty()) {
            std::optional<std::string_view> part = quoted_line_text(next_line(text));
            if (!part)
                break;
            paragraph += ' ';
            paragraph += *part;
        }
        add_paragraph(doc, paragraph);
    }
}

// Where the header of a message ends: the blank line that separates it
// from the body. A message without one is all header.
struct HeaderSplit {
    std::string_view header;
    std::string_view body;
};

HeaderSplit split_header(std::string_view message)
{
    for (std::size_t pos = 0; pos < message.size();) {
        if (message[pos] == '\n')
            return {message.substr(0, pos), message.substr(pos + 1)};
        if (message.substr(pos, 2) == "\r\n")
            return {message.substr(0, pos), message.substr(pos + 2)};
        std::size_t eol = message.find('\n', pos);
        if (eol == std::string_view::npos)
            break;
        pos = eol + 1;
    }
    return {message, message.substr(message.size())};
}

// Headers of real mail run to some tens of kilobytes; what a longer one
// holds past this is not read, so that a file of one huge line costs
// the header parser no more than this.
constexpr std::size_t MAX_HEADER_SIZE = 1 << 20;

// Splits a message into its header fields and its body, which is a part of
// the message. Lines before the first blank one that hold no header field
// at all are no header: that message (a part that begins at once with its
// text, or with the blank line) is all body.
HeaderSplit break_message(std::string_view message, CBMAP *header)
{
    HeaderSplit split = split_header(message);
    if (split.header.empty())
        return split;
    std::string_view read = split.header;
    if (read.size() > MAX_HEADER_SIZE) {
        read = read.substr(0, MAX_HEADER_SIZE);
        read = read.substr(0, read.rfind('\n') + 1);
    }
    std::string block(read);
    // The header parser would take every NUL byte for a line of its own.
    std::replace(block.begin(), block.end(), '\0', ' ');
    block += "\n\n";
    int body_size = 0;
    CabinString rest(cbmimebreak(block.data(), static_cast<int>(block.size()), header, &body_size));
    if (cbmaprnum(header) == 0)
        return {{}, message};
    return split;
}

// What a Content-Type value says, read as the header syntax allows it:
// blanks before and after the ";" and the "=", parameters on folded lines
// (which the header parser has joined), quoted values holding ";" or
// blanks. Only the parameters the converter uses are kept.
struct MediaType {
    std::string_view type;
    std::optional<std::string> charset;
    std::optional<std::string> boundary;
};

// A parameter value at pos (after the "=" and its blanks): a quoted string
// with its escapes undone, or a token; pos ends at the next ";".
std::string parameter_value(std::string_view s, std::size_t &pos)
{
    std::string value;
    if (s[pos] == '"') {
        for (pos++; pos < s.size() && s[pos] != '"'; pos++) {
            if (s[pos] == '\\' && pos + 1 < s.size())
                pos++;
            value += s[pos];
        }
    } else {
        value = s.substr(pos, s.find_first_of(" \t\r\n(;", pos) - pos);
    }
    pos = s.find(';', pos);
    return value;
}

MediaType parse_media_type(const char *content_type)
{
    MediaType media;
    if (!content_type)
        return media;
    std::string_view s(content_type);
    std::size_t pos = s.find(';');
    media.type = trim_blanks(s.substr(0, pos));
    while (pos != std::string_view::npos) {
        std::size_t eq = s.find_first_of("=;", pos + 1);
        if (eq == std::string_view::npos || s[eq] == ';') {
            pos = eq;
            continue;
        }
        std::string_view name = trim_blanks(s.substr(pos + 1, eq - pos - 1));
        pos = s.find_first_not_of(BLANKS, eq + 1);
        if (pos == std::string_view::npos)
            break;
        std::string value = parameter_value(s, pos);
        std::optional<std::string> *slot = equals_nocase(name, "charset")    ? &media.charset
                                           : equals_nocase(name, "boundary") ? &media.boundary
                                                                             : nullptr;
        // Of a parameter given twice the last counts, as the header
        // parser has it. An empty boundary is kept: a body it cannot split
        // is read as text, where one without a boundary gives none.
        if (slot && (!value.empty() || slot == &media.boundary))
            *slot = std::move(value);
    }
    return media;
}

// What a body of each type gives: plain text, markup, an attached message,
// other text, or nothing.
enum class BodyKind { plain, html, message, text, none };

// Media type prefixes, tested in order.
constexpr std::pair<std::string_view, BodyKind> body_kinds[] = {
    {"text/plain", BodyKind::plain},
    // Delivery and read reports: lines of fields naming the address and the
    // error, which a user searches a bounce for.
    {"text/rfc822-headers", BodyKind::plain},
    {"message/delivery-status", BodyKind::plain},
    {"message/disposition-notification", BodyKind::plain},
    {"text/html", BodyKind::html},
    {"application/xhtml+xml", BodyKind::html},
    {"message/rfc822", BodyKind::message},
    {"message/news", BodyKind::message},
    {"text/", BodyKind::text},
};

BodyKind body_kind(std::string_view type)
{
    // No type at all, or "text" without a subtype, is plain text.
    if (type.empty() || equals_nocase(type, "text"))
        return BodyKind::plain;
    for (const auto &[prefix, kind] : body_kinds)
        if (starts_with_nocase(type, prefix))
            return kind;
    return BodyKind::none;
}

// Fields a message carries once. Archives add their own copy after the
// real one (a second Message-ID) and the header parser keeps the last, so
// the first is read again.
constexpr std::string_view single_fields[] = {"message-id", "in-reply-to", "subject", "from",
                                              "date"};

// The end of the header field that starts at pos: the end of its last
// continuation line.
std::size_t field_end(std::string_view message, std::size_t pos)
{
    for (;;) {
        std::size_t eol = message.find('\n', pos);
        if (eol == std::string_view::npos)
            return message.size();
        pos = eol + 1;
        if (pos == message.size() || (message[pos] != ' ' && message[pos] != '\t'))
            return pos;
    }
}

void keep_first_occurrences(std::string_view message, CBMAP *header)
{
    constexpr std::size_t n = std::size(single_fields);
    std::size_t first[n] = {};
    int count[n] = {};
    bool repeated = false;
    for (std::size_t pos = 0; pos < message.size();) {
        std::size_t eol = message.find('\n', pos);
        std::string_view line = message.substr(pos, eol - pos);
        if (line.empty() || line == "\r")
            break;
        std::size_t colon = line.find(':');
        if (line[0] != ' ' && line[0] != '\t' && colon != std::string_view::npos) {
            std::string_view name = line.substr(0, colon);
            for (std::size_t i = 0; i < n; i++)
                if (equals_nocase(name, single_fields[i])) {
                    if (count[i]++ == 0)
                        first[i] = pos;
                    else
                        repeated = true;
                    break;
                }
        }
        if (eol == std::string_view::npos)
            break;
        pos = eol + 1;
    }
    if (!repeated)
        return;
    for (std::size_t i = 0; i < n; i++) {
        if (count[i] < 2)
            continue;
        // The first field alone, read by the header parser as a header of
        // its own, so it is unfolded and trimmed as every other field is.
        std::string field(message.substr(first[i], field_end(message, first[i]) - first[i]));
        field += "\n\n";
        CabinMap one(cbmapopenex(1));
        int body_size;
        CabinString body(
            cbmimebreak(field.data(), static_cast<int>(field.size()), one.get(), &body_size));
        std::string key(single_fields[i]);
        if (const char *value = map_get(one.get(), key.c_str()))
            cbmapput(header, key.data(), static_cast<int>(key.size()), value, -1, 1);
    }
}

// Where the next delimiter line begins at or after pos: "--" and the
// boundary at the start of a line, whatever follows on that line.
std::size_t find_delimiter(std::string_view body, std::string_view delimiter, std::size_t pos)
{
    while ((pos = body.find(delimiter, pos)) != std::string_view::npos) {
        if (pos == 0 || body[pos - 1] == '\n')
            return pos;
        pos++;
    }
    return pos;
}

// The parts of a multipart body; "--" right after the boundary closes it.
// The line break before a delimiter belongs to the delimiter. A body cut
// short keeps the part it ends in.
std::vector<std::string_view> split_parts(std::string_view body, std::string_view boundary,
                                          std::size_t max)
{
    std::string delimiter = "--";
    delimiter += boundary;
    std::vector<std::string_view> parts;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t part = none;
    for (std::size_t pos = 0; (pos = find_delimiter(body, delimiter, pos)) != none;) {
        if (part != none) {
            std::size_t end = pos;
            if (end > part && body[end - 1] == '\n')
                end--;
            if (end > part && body[end - 1] == '\r')
                end--;
            parts.push_back(body.substr(part, end - part));
            if (parts.size() == max)
                return parts;
        }
        std::size_t eol = body.find('\n', pos);
        if (body.substr(pos + delimiter.size(), 2) == "--" || eol == none)
            return parts;
        part = pos = eol + 1;
    }
    if (part != none && body.find_first_not_of(BLANKS, part) != none)
        parts.push_back(body.substr(part));
    return parts;
}

// A boundary cannot end in a blank, yet mailers quote ones that do, and
// then write their delimiter lines with the blanks or without them.
std::string_view boundary_in_use(std::string_view body, std::string_view boundary)
{
    std::string_view stripped = boundary.substr(0, boundary.find_last_not_of(" \t") + 1);
    if (stripped.size() == boundary.size())
        return boundary;
    std::string delimiter = "--";
    delimiter += boundary;
    if (find_delimiter(body, delimiter, 0) != std::string_view::npos)
        return boundary;
    return stripped;
}

std::unique_ptr<est::Document> convert_message(std::string_view message, Options &opts,
                                               int depth);

// Converts the parts of a multipart body; false when the body has no
// parts to split, as when its boundary is empty or never begins a line,
// which leaves the body to be read as text.
bool add_multipart(est::Document &doc, std::string_view body, const MediaType &media,
                   Options &opts, int depth)
{
    if (!media.boundary || depth >= MAX_NESTING)
        return true;
    std::string_view boundary = boundary_in_use(body, *media.boundary);
    if (boundary.empty() ||
        find_delimiter(body, "--" + std::string(boundary), 0) == std::string_view::npos)
        return false;
    bool related = starts_with_nocase(media.type, "multipart/related");
    for (std::string_view part : split_parts(body, boundary, MAX_PARTS)) {
        std::unique_ptr<est::Document> part_doc = convert_message(part, opts, depth + 1);
        if (related) {
            for (const char *name : {"@title", "@author"})
                if (const std::string *value = part_doc->attr(name))
                    doc.add_attr(name, *value);
        }
        add_texts_of(doc, *part_doc);
    }
    return true;
}

constexpr int ZLIB_WINDOW = 15;
constexpr int GZIP_WINDOW = 15 + 16;

// Whether the compressed bytes inflate to at most limit bytes; a stream
// that is broken early is left for the decoder to refuse.
bool inflates_within(const char *buf, int size, int window_bits, std::size_t limit)
{
    z_stream z{};
    if (inflateInit2(&z, window_bits) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(buf));
    z.avail_in = static_cast<uInt>(size);
    static thread_local char scratch[1 << 16];
    std::size_t total = 0;
    int rc;
    do {
        z.next_out = reinterpret_cast<Bytef *>(scratch);
        z.avail_out = sizeof scratch;
        rc = inflate(&z, Z_NO_FLUSH);
        total += sizeof scratch - z.avail_out;
    } while (rc == Z_OK && total <= limit);
    inflateEnd(&z);
    return total <= limit;
}

// Undoes the transfer encoding, then the content encoding; a decoder that
// fails leaves the body as it was. The body is then a part of the message
// or of `decoded`.
std::string_view decode_body(std::string_view body, CabinString &decoded, const CBMAP *header,
                             Options &opts)
{
    int size = 0;
    auto take = [&](char *bytes) {
        if (!bytes)
            return false;
        decoded.reset(bytes);
        body = std::string_view(bytes, static_cast<std::size_t>(size));
        return true;
    };
    const char *transfer = map_get(header, "content-transfer-encoding");
    bool base64 = begins_with_nocase(transfer, "base64");
    if (base64 || begins_with_nocase(transfer, "quoted-printable")) {
        // The decoders read a string.
        std::string text(body);
        take(base64 ? base64_decode(text.c_str(), &size).release()
                    : cbquotedecode(text.c_str(), &size));
    }
    const char *content = map_get(header, "content-encoding");
    if (body.empty())
        return body;
    const char *bytes = body.data();
    int body_size = static_cast<int>(body.size());
    bool inflated = false;
    if (begins_with_nocase(content, "x-gzip") || begins_with_nocase(content, "gzip")) {
        inflated = inflates_within(bytes, body_size, GZIP_WINDOW, opts.inflate_budget) &&
                   take(cbgzdecode(bytes, body_size, &size));
    } else if (begins_with_nocase(content, "x-deflate") || begins_with_nocase(content, "deflate")) {
        inflated = inflates_within(bytes, body_size, ZLIB_WINDOW, opts.inflate_budget) &&
                   take(cbinflate(bytes, body_size, &size));
    }
    if (inflated)
        opts.inflate_budget -= std::min(opts.inflate_budget, body.size());
    return body;
}

void add_body(est::Document &doc, std::string_view body, const MediaType &media, Options &opts,
              int depth)
{
    const char *bytes = body.empty() ? "" : body.data();
    int size = static_cast<int>(body.size());
    const char *charset = media.charset ? media.charset->c_str() : nullptr;
    // A part's charset is the encoding it was sent in; only the caller's
    // choice goes before it.
    const char *declared = opts.encoding ? opts.encoding : charset;
    std::unique_ptr<est::Document> converted;
    BodyKind kind = body_kind(media.type);
    if (kind != BodyKind::message && kind != BodyKind::none &&
        is_binary_text(body, declared, opts))
        return;
    switch (kind) {
    case BodyKind::plain:
        add_plain_text(doc, body, charset, opts);
        break;
    case BodyKind::html:
        if (!opts.check_binary || !est_check_binary(bytes, size))
            merge_body(doc, *html_document(bytes, size, opts.encoding, charset, opts.language));
        break;
    case BodyKind::message:
        if (depth < MAX_NESTING)
            merge_body(doc, *convert_message(body, opts, depth + 1));
        break;
    case BodyKind::text:
        converted = est_doc_new_from_text(bytes, size, declared, opts.language, opts.check_binary);
        if (converted)
            add_texts_of(doc, *converted);
        break;
    case BodyKind::none:
        break;
    }
}

void add_header_attrs(est::Document &doc, CBMAP *header, int size, const char *charset,
                      int language)
{
    if (const char *subject = map_get(header, "subject")) {
        add_attr_mime(doc, "@title", subject, charset, language);
        if (const std::string *title = doc.attr("@title"))
            doc.add_hidden_text(*title);
    }
    if (const char *from = map_get(header, "from"))
        add_attr_mime(doc, "@author", from, charset, language);
    if (const char *date = map_get(header, "date")) {
        add_attr_mime(doc, "@cdate", date, charset, language);
        add_attr_mime(doc, "@mdate", date, charset, language);
    }
    doc.add_attr("@type", "message/rfc822");
    doc.add_attr("@size", std::to_string(size));
    // Upper-case keys are the parser's parameters, "@" and "_" names the
    // system's; an empty name cannot be stored.
    cbmapiterinit(header);
    while (const char *key = cbmapiternext(header, nullptr)) {
        char first = key[0];
        if (first == '\0' || (first >= '@' && first <= 'Z') || first == '_')
            continue;
        add_attr_mime(doc, valid_utf8(key), cbmapiterval(key, nullptr), charset, language);
    }
}

// Parts and bodies are read where they lie in the message; only a body
// that had to be decoded is a copy, which lives while its parts convert.
std::unique_ptr<est::Document> convert_message(std::string_view message, Options &opts,
                                               int depth)
{
    auto doc = std::make_unique<est::Document>();
    CabinMap header(cbmapopenex(31));
    auto [head, body] = break_message(message, header.get());
    keep_first_occurrences(head, header.get());
    MediaType media = parse_media_type(map_get(header.get(), "content-type"));
    const char *charset = media.charset ? media.charset->c_str() : nullptr;
    add_header_attrs(*doc, header.get(), static_cast<int>(message.size()), charset,
                     opts.language);
    if (starts_with_nocase(media.type, "multipart/")) {
        if (add_multipart(*doc, body, media, opts, depth))
            return doc;
        media.type = "text/plain";
    }
    CabinString decoded;
    body = decode_body(body, decoded, header.get(), opts);
    add_body(*doc, body, media, opts, depth);
    return doc;
}

} // namespace

std::unique_ptr<est::Document> est_doc_new_from_mime(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary)
{
    require(buf && size >= 0, "buf && size >= 0");
    Options opts{encoding, language, check_binary, MAX_INFLATED_SIZE};
    return convert_message(std::string_view(buf, static_cast<std::size_t>(size)), opts, 0);
}

void est_doc_add_attr_mime(est::Document &doc, const char *name, const char *value)
{
    require(name && value, "name && value");
    add_attr_mime(doc, name, value, nullptr, est::LANGEN);
}

std::unique_ptr<est::Document> est_doc_new_from_html(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary)
{
    require(buf && size >= 0, "buf && size >= 0");
    if (check_binary && est_check_binary(buf, size))
        return nullptr;
    return html_document(buf, size, encoding, nullptr, language);
}

std::unique_ptr<est::Document> est_doc_new_from_text(const char *buf, int size,
                                                     const char *encoding, int language,
                                                     bool check_binary)
{
    require(buf && size >= 0, "buf && size >= 0");
    if (check_binary && est_check_binary(buf, size))
        return nullptr;
    auto doc = std::make_unique<est::Document>();
    std::string converted =
        text_to_utf8(std::string_view(buf, static_cast<std::size_t>(size)), {encoding}, language);
    std::string_view text = converted;
    // The text ends at its first NUL byte.
    text = text.substr(0, text.find('\0'));
    std::string paragraph;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        std::size_t start = line.find_first_not_of("\t\r ");
        if (start == std::string_view::npos) {
            add_paragraph(*doc, paragraph);
            continue;
        }
        paragraph += ' ';
        paragraph += line.substr(start);
    }
    add_paragraph(*doc, paragraph);
    doc->add_attr("@type", "text/plain");
    doc->add_attr("@size", std::to_string(size));
    return doc;
}

std::string est_html_raw_text(const char *html)
{
    require(html, "html");
    std::string out;
    out.reserve(std::strlen(html));
    const char *p = html;
    while (*p) {
        if (*p != '&') {
            out += *p++;
            continue;
        }
        if (p[1] == '#') {
            append_numeric_reference(out, p);
            while (*p && *p != ';' && *p != ' ' && *p != '\n')
                p++;
            if (*p == ';')
                p++;
            continue;
        }
        const Entity *match = nullptr;
        for (const Entity &e : entities)
            if (e.name[1] == p[1] && cbstrfwmatch(p, e.name)) {
                match = &e;
                break;
            }
        if (!match) {
            out += *p++;
            continue;
        }
        out += match->utf8;
        p += std::strlen(match->name);
    }
    return out;
}

bool est_check_binary(const char *buf, int size)
{
    require(buf && size >= 0, "buf && size >= 0");
    if (size < 32)
        return false;
    std::string_view bytes(buf, static_cast<std::size_t>(size));
    if (bytes.starts_with("%PDF-") || bytes.starts_with("%!PS-Adobe"))
        return true;
    int scan = std::min(size - 5, 256);
    bool nul = false;
    for (int i = 0; i < scan; i++) {
        if (buf[i] != '\0')
            continue;
        if (bytes.substr(static_cast<std::size_t>(i) + 1, 4) == std::string_view("\0\0\0\0", 4))
            return true;
        nul = true;
    }
    if (!nul)
        return false;
    using namespace std::string_view_literals;
    static constexpr std::string_view signatures[] = {
        "\x89PNG"sv,
        "GIF87a"sv,
        "GIF89a"sv,
        "\xFF\xD8JFIF"sv,
        "MM\x00\x2A"sv,
        "II\x2A\x00"sv,
        "BM"sv,
        "\x1F\x8B\x08"sv,
        "BZh"sv,
        "PK\x03\x04"sv,
        "ID3"sv,
        "\xFF\xFA"sv,
        "\xFF\xFB"sv,
        "MThd"sv,
        "0x"sv,
        "!<arch>\ndebian"sv,
        "\x7F" "ELF"sv,
        "MZ"sv,
        "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv,
        "\xFE\x37\x00\x23"sv,
        "\xDB\xA5\x2D\x00\x00\x00"sv,
    };
    for (std::string_view sig : signatures)
        if (bytes.starts_with(sig))
            return true;
    return false;
}
