// Attribute expressions ("name OP operand"), order expressions, and how
// values are read as numbers and dates.
#ifndef EST_ATTREXPR_H
#define EST_ATTREXPR_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace est {

// A value read as a number: a decimal integer (optional sign), "0x"
// hexadecimal, or a date (W3C-DTF at any precision, RFC 822/5322, or
// "YYYY/MM/DD [hh:mm[:ss]]" as UTC) as seconds since the epoch. Anything
// else, and a value out of range, reads as -1.
long long read_number(std::string_view value);

enum class AttrOp {
    EXISTS, // the bare name: the attribute is present
    STREQ, STRNE, STRINC, STRBW, STREW, STRAND, STROR, STROREQ, STRRX,
    NUMEQ, NUMNE, NUMGT, NUMGE, NUMLT, NUMLE, NUMBT,
};

// Looks up an attribute of a candidate document; null when it is absent.
using AttrLookup = std::function<const std::string *(std::string_view name)>;

struct AttrExpr {
    std::vector<std::string> names; // "a,b,c" gives three, any of which may match
    AttrOp op = AttrOp::EXISTS;
    bool negated = false;
    bool icase = false;
    std::string operand;               // the rest after the operator, case-folded under icase
    std::vector<std::string> operands; // blank-separated parts of operand
    long long num = 0, num2 = 0;       // numeric operands
    std::shared_ptr<re2::RE2> regex;

    bool is_numeric() const { return op >= AttrOp::NUMEQ; }
    // A document lacking every named attribute matches only nothing; the
    // negation covers all names together.
    bool matches(const AttrLookup &lookup) const;
};

// Null when the expression does not parse (unknown operator, NUMBT without
// two operands, a regular expression that does not compile, no name).
std::optional<AttrExpr> parse_attr_expr(std::string_view expr);

enum class OrderKind { NONE, SCORE_ASC, STRA, STRD, NUMA, NUMD };

struct OrderExpr {
    std::string name;
    OrderKind kind = OrderKind::NONE;
};

// "" gives NONE; "name" alone is STRA; "[SCA]" is ascending score. Null when
// the operator is unknown.
std::optional<OrderExpr> parse_order_expr(std::string_view expr);

} // namespace est

#endif
