// Blank-separated syntax shared by the phrase and attribute-expression readers.
#ifndef EST_BLANKS_H
#define EST_BLANKS_H

#include <string>
#include <string_view>
#include <vector>

namespace est {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The blank-separated words of s.
inline std::vector<std::string> split_blanks(std::string_view s)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_blank(s[i]))
            i++;
        std::size_t j = i;
        while (j < s.size() && !is_blank(s[j]))
            j++;
        if (j > i)
            out.emplace_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

} // namespace est

#endif
