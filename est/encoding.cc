#include "est/encoding.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <strings.h>
#include <type_traits>

#include <uchardet/uchardet.h>
#include <xapian.h>

namespace est {

namespace {

const unsigned char *bytes(const char *buf) { return reinterpret_cast<const unsigned char *>(buf); }

bool is_7bit(const char *buf, std::size_t size)
{
    for (std::size_t i = 0; i < size; i++)
        if (bytes(buf)[i] >= 0x80)
            return false;
    return true;
}

// The ISO-2022 variant whose designations occur in 7-bit text, or null when
// there are none (a stray ESC, such as a terminal colour code, is not one).
const char *iso2022_name(const char *buf, std::size_t size)
{
    bool jp = false, jp2 = false, jp3 = false, kr = false, cn = false;
    std::string_view s(buf, size);
    for (std::size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
        std::string_view seq = s.substr(i + 1, 3);
        auto is = [&](std::string_view d) { return seq.substr(0, d.size()) == d; };
        if (is("$B") || is("$@") || is("(J") || is("(B"))
            jp = true;
        else if (is("$(D") || is("$A") || is("$(C") || is(".A") || is(".F"))
            jp2 = true;
        else if (is("(I") || is("$(O") || is("$(Q") || is("$(P"))
            jp3 = true;
        else if (is("$)C"))
            kr = true;
        else if (is("$)A") || is("$)G") || is("$*H"))
            cn = true;
    }
    if (kr)
        return "ISO-2022-KR";
    if (cn)
        return "ISO-2022-CN";
    if (jp2)
        return "ISO-2022-JP-2";
    if (jp3)
        return "ISO-2022-JP-3";
    return jp ? "ISO-2022-JP" : nullptr;
}

// UTF-16 without a byte order mark shows itself by the NUL high bytes of
// its Latin characters, all on the same side of each pair.
const char *utf16_name(const char *buf, std::size_t size)
{
    if (size >= 2) {
        unsigned char b0 = bytes(buf)[0], b1 = bytes(buf)[1];
        if ((b0 == 0xFE && b1 == 0xFF) || (b0 == 0xFF && b1 == 0xFE))
            return "UTF-16";
    }
    std::size_t pairs = std::min<std::size_t>(size, 4096) / 2;
    std::size_t even = 0, odd = 0;
    for (std::size_t i = 0; i < pairs; i++) {
        even += bytes(buf)[2 * i] == 0;
        odd += bytes(buf)[2 * i + 1] == 0;
    }
    if (pairs == 0)
        return nullptr;
    if (even * 3 > pairs && odd * 8 <= even)
        return "UTF-16BE";
    if (odd * 3 > pairs && even * 8 <= odd)
        return "UTF-16LE";
    return nullptr;
}

bool converts(const char *buf, std::size_t size, const char *from)
{
    return iconv(buf, size, from, "UTF-8").has_value();
}

struct UchardetDelete {
    void operator()(uchardet_t ud) const { uchardet_delete(ud); }
};

// The detector's answer in the spelling iconv and our callers use; null
// when it has none.
const char *detected_name(const char *buf, std::size_t size)
{
    std::unique_ptr<uchardet, UchardetDelete> ud(uchardet_new());
    if (!ud || uchardet_handle_data(ud.get(), buf, size) != 0)
        return nullptr;
    uchardet_data_end(ud.get());
    const char *name = uchardet_get_charset(ud.get());
    // Bytes that reach the detector are not 7-bit, whatever it may answer.
    // An answer of UTF-8 means UTF-8 with a few bad bytes, which reading
    // them in another encoding would not mend.
    if (!name || !*name || strcasecmp(name, "ASCII") == 0)
        return nullptr;
    static constexpr struct {
        const char *detected, *name;
    } spellings[] = {
        {"UTF-8", "UTF-8"},            {"SHIFT_JIS", "Shift_JIS"},
        {"EUC-JP", "EUC-JP"},
        {"ISO-2022-JP", "ISO-2022-JP"}, {"ISO-2022-KR", "ISO-2022-KR"},
        {"ISO-2022-CN", "ISO-2022-CN"}, {"GB18030", "GB18030"},
        {"BIG5", "BIG5"},              {"EUC-KR", "EUC-KR"},
        {"UHC", "UHC"},                {"EUC-TW", "EUC-TW"},
        {"UTF-16", "UTF-16"},          {"UTF-16BE", "UTF-16BE"},
        {"UTF-16LE", "UTF-16LE"},      {"ISO-8859-1", "ISO-8859-1"},
        {"WINDOWS-1252", "WINDOWS-1252"},
    };
    for (const auto &s : spellings)
        if (strcasecmp(name, s.detected) == 0)
            return s.name;
    // Any other answer is a single-byte encoding that iconv knows by the
    // same name. The detector knows a few dozen names; keeping each once
    // gives the caller a pointer that stays valid.
    static std::mutex mutex;
    static std::set<std::string, std::less<>> names;
    std::lock_guard lock(mutex);
    return names.emplace(name).first->c_str();
}

// Encodings to try, in order, when the detector is unsure.
const char *const *preferred_encodings(int language)
{
    static const char *const ja[] = {"EUC-JP", "Shift_JIS", nullptr};
    static const char *const zh[] = {"GB18030", "BIG5", nullptr};
    static const char *const ko[] = {"EUC-KR", "UHC", nullptr};
    static const char *const none[] = {nullptr};
    switch (language) {
    case LANGJA:
        return ja;
    case LANGZH:
        return zh;
    case LANGKO:
        return ko;
    default:
        return none;
    }
}

bool listed(const char *const *names, const char *name)
{
    for (; *names; names++)
        if (std::strcmp(*names, name) == 0)
            return true;
    return false;
}

const char *first_converting(const char *buf, std::size_t size, const char *const *names)
{
    for (; *names; names++)
        if (converts(buf, size, *names))
            return *names;
    return nullptr;
}

bool valid_encoding_name(const char *name)
{
    // An empty name would mean the locale's encoding to iconv, and a "/"
    // would add conversion options such as skipping invalid input.
    return name && *name && !std::strchr(name, '/');
}

struct IconvClose {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};
using IconvPtr = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvClose>;

std::optional<std::string> convert(const char *buf, std::size_t size, const char *from,
                                   const char *to)
{
    IconvPtr cd(::iconv_open(to, from));
    if (cd.get() == reinterpret_cast<iconv_t>(-1)) {
        cd.release();
        return std::nullopt;
    }
    std::string out(size + size / 2 + 16, '\0');
    std::size_t used = 0;
    auto run = [&](char **in, std::size_t *in_left) {
        for (;;) {
            char *o = out.data() + used;
            std::size_t o_left = out.size() - used;
            std::size_t rc = ::iconv(cd.get(), in, in_left, &o, &o_left);
            used = out.size() - o_left;
            if (rc != static_cast<std::size_t>(-1))
                return true;
            if (errno != E2BIG)
                return false;
            out.resize(out.size() * 2);
        }
    };
    char *in = const_cast<char *>(buf);
    std::size_t in_left = size;
    // The call without input writes the shift sequence that returns a
    // stateful encoding to its initial state.
    if (!run(&in, &in_left) || !run(nullptr, nullptr))
        return std::nullopt;
    out.resize(used);
    return out;
}

bool is_one_of(const char *name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (strcasecmp(name, n) == 0)
            return true;
    return false;
}

// ISO-2022-JP rewritten as EUC-JP, byte for byte, so that the vendor rows
// that the standard tables lack can be read through EUC-JP's vendor form.
// Null on anything that is not ISO-2022-JP.
std::optional<std::string> iso2022jp_to_eucjp(const char *buf, std::size_t size)
{
    enum { ASCII, JIS0208, KANA } mode = ASCII;
    std::string out;
    out.reserve(size);
    std::string_view s(buf, size);
    for (std::size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0x1B) {
            std::string_view seq = s.substr(i + 1, 2);
            if (seq == "(B" || seq == "(J")
                mode = ASCII;
            else if (seq == "$B" || seq == "$@")
                mode = JIS0208;
            else if (seq == "(I")
                mode = KANA;
            else
                return std::nullopt;
            i += 2;
        } else if (c >= 0x80) {
            return std::nullopt;
        } else if (c <= 0x20 || mode == ASCII) {
            out.push_back(static_cast<char>(c));
        } else if (mode == KANA) {
            out.push_back('\x8E');
            out.push_back(static_cast<char>(c | 0x80));
        } else {
            if (i + 1 >= s.size())
                return std::nullopt;
            out.push_back(static_cast<char>(c | 0x80));
            out.push_back(static_cast<char>(s[++i] | 0x80));
        }
    }
    return out;
}

// East Asian mail labelled with a standard name is often written in the
// vendor superset of that standard (circled digits, NEC and IBM rows, GBK,
// Hong Kong characters); glibc's standard tables refuse the extra
// characters, its superset tables read them.
std::optional<std::string> convert_superset(const char *buf, std::size_t size, const char *from,
                                            const char *to)
{
    if (is_one_of(from, {"GB2312", "EUC-CN", "GBK", "x-gbk", "CP936"}))
        return convert(buf, size, "GB18030", to);
    if (is_one_of(from, {"BIG5", "BIG-5"}))
        return convert(buf, size, "BIG5-HKSCS", to);
    if (is_one_of(from, {"Shift_JIS", "SHIFT-JIS", "SJIS", "x-sjis", "MS_Kanji"}))
        return convert(buf, size, "CP932", to);
    if (is_one_of(from, {"EUC-JP", "EUCJP", "x-euc-jp"}))
        return convert(buf, size, "EUCJP-MS", to);
    if (is_one_of(from, {"ISO-2022-JP", "csISO2022JP"})) {
        auto euc = iso2022jp_to_eucjp(buf, size);
        return euc ? convert(euc->data(), euc->size(), "EUCJP-MS", to) : std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool is_utf8(const char *buf, std::size_t size)
{
    const unsigned char *p = bytes(buf);
    std::size_t i = 0;
    while (i < size) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            return false;
        }
        if (size - i < len || p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < len; k++)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += len;
    }
    return true;
}

const char *enc_name(const char *buf, std::size_t size, int language)
{
    if (const char *name = utf16_name(buf, size))
        return name;
    if (is_7bit(buf, size)) {
        const char *name = iso2022_name(buf, size);
        return name ? name : "US-ASCII";
    }
    if (is_utf8(buf, size))
        return "UTF-8";
    const char *const *preferred = preferred_encodings(language);
    const char *detected = detected_name(buf, size);
    if (detected &&
        (!*preferred || listed(preferred, detected) || std::strcmp(detected, "UTF-8") == 0))
        return detected;
    // The language hint overrides a guess outside its own encodings, or the
    // lack of one, when the bytes read cleanly in one of them.
    if (const char *name = first_converting(buf, size, preferred))
        return name;
    if (detected)
        return detected;
    static const char *const fallback[] = {"EUC-JP", "Shift_JIS", "GB18030", "WINDOWS-1252",
                                           nullptr};
    if (const char *name = first_converting(buf, size, fallback))
        return name;
    return "ISO-8859-1";
}

std::optional<std::string> iconv(const char *buf, std::size_t size, const char *from,
                                 const char *to)
{
    if (!valid_encoding_name(from) || !valid_encoding_name(to))
        return std::nullopt;
    if (auto out = convert(buf, size, from, to))
        return out;
    return convert_superset(buf, size, from, to);
}


std::optional<std::string> uconv_out(const char *utf16be, std::size_t size)
{
    if (size % 2 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(size * 3 / 2);
    const unsigned char *p = bytes(utf16be);
    for (std::size_t i = 0; i < size; i += 2) {
        char32_t c = static_cast<char32_t>(p[i] << 8 | p[i + 1]);
        if (c >= 0xDC00 && c <= 0xDFFF)
            return std::nullopt;
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (size - i < 4)
                return std::nullopt;
            char32_t low = static_cast<char32_t>(p[i + 2] << 8 | p[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF)
                return std::nullopt;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        append_utf8(out, static_cast<unsigned>(c));
    }
    return out;
}

void append_utf8(std::string &out, unsigned ch) { Xapian::Unicode::append_utf8(out, ch); }

} // namespace est
