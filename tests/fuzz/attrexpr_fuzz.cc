// Parses the first line of every input as an attribute expression and
// matches it against attributes taken from the following lines ("name=value");
// the first line is also read as an order expression and as a number.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "est/attrexpr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t eol = input.find('\n');
    std::string_view expr = input.substr(0, eol);

    est::read_number(expr);
    est::parse_order_expr(expr);
    std::optional<est::AttrExpr> parsed = est::parse_attr_expr(expr);
    if (!parsed)
        return 0;

    std::map<std::string, std::string, std::less<>> attrs;
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 1;
        eol = input.find('\n', start);
        std::string_view line = input.substr(start, eol == std::string_view::npos ? eol : eol - start);
        std::size_t eq = line.find('=');
        if (eq != std::string_view::npos)
            attrs[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    // A few common names always carry a value, so that short inputs match something.
    attrs.emplace("@title", "Re: meeting at 10:00");
    attrs.emplace("@cdate", "2026-12-18T17:00:00Z");
    attrs.emplace("@size", "4096");
    parsed->matches([&](std::string_view name) -> const std::string * {
        auto it = attrs.find(name);
        return it == attrs.end() ? nullptr : &it->second;
    });
    return 0;
}
