// Character encodings: guessing the encoding of a byte string, converting
// between encodings, and UTF-16BE to UTF-8.
#ifndef EST_ENCODING_H
#define EST_ENCODING_H

#include <cstddef>
#include <optional>
#include <string>

namespace est {

// Language hints for enc_name.
constexpr int LANGEN = 0;
constexpr int LANGJA = 1;
constexpr int LANGZH = 2;
constexpr int LANGKO = 3;
constexpr int LANGMISC = 4;

// The name under which iconv knows the encoding that the bytes most likely
// use: exactly "US-ASCII" for 7-bit text without ISO-2022 escapes, "UTF-8"
// for valid UTF-8 (and for UTF-8 with a few bad bytes, which no other
// reading mends), "UTF-16" (byte order mark), "UTF-16BE" or "UTF-16LE",
// "ISO-2022-JP", "Shift_JIS", "EUC-JP", ... The language hint decides among
// the multibyte encodings of Japanese, Chinese and Korean when the guess is
// unsure. Never null; the string is static.
const char *enc_name(const char *buf, std::size_t size, int language);

// Converts the whole buffer; nullopt when an encoding is unknown or the
// input holds an invalid or incomplete sequence (nothing partial is given).
// Text labelled Shift_JIS, EUC-JP, ISO-2022-JP, GB2312 or Big5 that the
// standard tables refuse is read in the vendor superset mailers write.
std::optional<std::string> iconv(const char *buf, std::size_t size, const char *from,
                                 const char *to);

// UTF-16BE to UTF-8; nullopt on an odd size or an unpaired surrogate.
std::optional<std::string> uconv_out(const char *utf16be, std::size_t size);

// Appends the UTF-8 form of the code point ch, the one encoder for every
// part of the system.
void append_utf8(std::string &out, unsigned ch);

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_utf8(const char *buf, std::size_t size);

} // namespace est

#endif
