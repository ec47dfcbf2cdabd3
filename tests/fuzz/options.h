// The conversion options the daemon and skerry-index may pass, picked by the
// first byte of a fuzz input: an encoding hint, a language, the binary check.
#ifndef TESTS_FUZZ_OPTIONS_H
#define TESTS_FUZZ_OPTIONS_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct convert_options {
    const char *encoding;
    int language;
    bool check_binary;
};

inline convert_options take_options(const std::uint8_t *&data, std::size_t &size)
{
    static const char *const encodings[] = {nullptr,  "UTF-8",       "ISO-8859-1", "Shift_JIS",
                                            "EUC-JP", "ISO-2022-JP", "UTF-16",     "x-unknown"};
    if (size == 0)
        return {nullptr, 0, false};
    std::uint8_t b = *data++;
    size--;
    // Languages run from English (0) to "other" (4).
    return {encodings[b & 7], (b >> 3) % 5, (b & 0x80) != 0};
}

} // namespace fuzz

#endif
