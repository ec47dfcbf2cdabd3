/*
 * Turns attribute and order expressions into AttrExpr and OrderExpr values, and tests stored
 * attributes against them. parse_attr_expr() does the work that needs doing once: it splits the
 * text, folds case, compiles the regular expression and converts numeric operands.
 * AttrExpr::matches() then fetches each named attribute through the caller's lookup and passes it
 * to number_matches() or string_matches(). Numeric operands and stored values both go through
 * read_number(), so a date compares with a date or with plain epoch seconds. That function tries
 * an integer and then three date grammars, each of which must consume the whole value. Failed
 * parses come back as nullopt, failed number reads as -1.
 */
#include "est/attrexpr.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>

#include "est/blanks.h"
#include "est/tokenizer.h"

namespace est {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A small cursor for the date grammars.
struct Scan {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    // The NUL at the end of input lets callers test the next character without a bounds check, and
    // makes eat() fail there for the characters the grammars ask for.
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char c)
    {
        if (peek() != c)
            return false;
        i++;
        return true;
    }
    void blanks()
    {
        while (!done() && is_blank(s[i]))
            i++;
    }
    // Exactly n digits when n > 0, else one or more.
    bool digits(int n, long long *out)
    {
        std::size_t start = i;
        long long v = 0;
        while (!done() && std::isdigit(static_cast<unsigned char>(s[i])) &&
               (n == 0 || static_cast<int>(i - start) < n)) {
            v = v * 10 + (s[i] - '0');
            i++;
            // Stopping here keeps v below about 10^13, so neither this loop nor the epoch
            // arithmetic on the results can overflow.
            if (v > 1'000'000'000'000LL)
                return false;
        }
        if (i == start || (n > 0 && static_cast<int>(i - start) != n))
            return false;
        *out = v;
        return true;
    }
    std::string_view alpha()
    {
        std::size_t start = i;
        while (!done() && std::isalpha(static_cast<unsigned char>(s[i])))
            i++;
        return s.substr(start, i - start);
    }
};

// Days from 1970-01-01 in the Gregorian calendar, negative before it. For 1970-01-01 the year
// becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
long long days_from_civil(long long y, long long m, long long d)
{
    // Years are counted from March, so that a leap day falls at the end of a year and the month
    // formula needs no leap case.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down and keep
    // yoe within 0 to 399.
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Needs no lower bound on the time fields, as Scan::digits() yields no negatives. Hour 24 and
// second 60 pass, and epoch() carries them over: 24:00 becomes 00:00 of the next day.
bool valid_time(long long mo, long long d, long long h, long long mi, long long s)
{
    return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 24 && mi <= 59 && s <= 60;
}

long long epoch(long long y, long long mo, long long d, long long h, long long mi, long long s)
{
    return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// "+hh:mm", "+hhmm", "Z" and nothing (UTC); seconds east of UTC.
bool zone_offset(Scan &sc, bool colon, long long *off)
{
    *off = 0;
    if (sc.done() || sc.eat('Z') || sc.eat('z'))
        return true;
    // The result is what callers subtract from local time: "-0330" gives -(3 * 3600 + 30 * 60) =
    // -12600, which moves the time later in UTC.
    int sign = sc.peek() == '-' ? -1 : sc.peek() == '+' ? 1 : 0;
    if (sign == 0)
        return false;
    sc.i++;
    long long h, m = 0;
    if (!sc.digits(2, &h))
        return false;
    // The colon is optional even where it is allowed. Without this step, as for RFC 822 dates,
    // "+09:00" fails at the minutes.
    if (colon)
        sc.eat(':');
    // Minutes may be left out only at the end of the input, so "+09" is nine hours.
    if (!sc.done() && !sc.digits(2, &m))
        return false;
    *off = sign * (h * 3600 + m * 60);
    return true;
}

// Each nested level adds one more precision, and parts left out keep their defaults: "2024-03" is
// midnight UTC on 1 March. "1970-01-01T09:00+09:00" gives 32400 - 32400 = 0.
std::optional<long long> read_w3c(std::string_view v)
{
    Scan sc{v};
    long long y, mo = 1, d = 1, h = 0, mi = 0, s = 0, off = 0;
    if (!sc.digits(4, &y))
        return std::nullopt;
    if (sc.eat('-')) {
        if (!sc.digits(2, &mo))
            return std::nullopt;
        if (sc.eat('-')) {
            if (!sc.digits(2, &d))
                return std::nullopt;
            if (sc.eat('T') || sc.eat('t')) {
                if (!sc.digits(2, &h) || !sc.eat(':') || !sc.digits(2, &mi))
                    return std::nullopt;
                if (sc.eat(':') && !sc.digits(2, &s))
                    return std::nullopt;
                // Fractions of a second must be digits but are dropped, since results are whole
                // seconds.
                if (sc.eat('.')) {
                    long long frac;
                    if (!sc.digits(0, &frac))
                        return std::nullopt;
                }
                if (!zone_offset(sc, true, &off))
                    return std::nullopt;
            }
        }
    }
    // Text that no level consumed is still there, so a time without a day, as in "2024-03T10:00",
    // is refused here.
    if (!sc.done() || !valid_time(mo, d, h, mi, s))
        return std::nullopt;
    return epoch(y, mo, d, h, mi, s) - off;
}

// Takes three-letter names in either case and returns 1 to 12, or 0 for everything else, full
// names such as "March" included.
int month_number(std::string_view name)
{
    static const std::array<std::string_view, 12> months = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    if (name.size() < 3)
        return 0;
    for (std::size_t i = 0; i < months.size(); i++) {
        bool same = true;
        for (std::size_t k = 0; k < 3; k++)
            same = same && std::tolower(static_cast<unsigned char>(name[k])) == months[i][k];
        if (same && name.size() == 3)
            return static_cast<int>(i + 1);
    }
    return 0;
}

bool named_zone(std::string_view name, long long *off)
{
    static const struct {
        const char *name;
        int hours;
    } zones[] = {{"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"Z", 0},    {"EST", -5}, {"EDT", -4},
                 {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
    std::string up;
    for (char c : name)
        up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    for (const auto &z : zones)
        if (up == z.name) {
            *off = z.hours * 3600;
            return true;
        }
    // Military letters carry no reliable meaning and read as UTC.
    if (up.size() == 1 && up[0] != 'J') {
        *off = 0;
        return true;
    }
    return false;
}

// Reads "Sun, 06 Nov 1994 08:49:37 GMT" and looser forms: the weekday, its comma, the seconds and
// the zone may be missing, and dashes may join the date as in "06-Nov-94". The time of day is
// required.
std::optional<long long> read_rfc822(std::string_view v)
{
    Scan sc{v};
    sc.blanks();
    std::size_t save = sc.i;
    std::string_view word = sc.alpha();
    // Any run of letters passes as the weekday; it is not compared with the date.
    if (!word.empty()) {
        if (!sc.eat(','))
            sc.blanks();
    } else {
        sc.i = save;
    }
    sc.blanks();
    long long d, y, h, mi, s = 0, off = 0;
    if (!sc.digits(0, &d))
        return std::nullopt;
    sc.blanks();
    sc.eat('-');
    int mo = month_number(sc.alpha());
    if (mo == 0)
        return std::nullopt;
    sc.blanks();
    sc.eat('-');
    std::size_t ystart = sc.i;
    if (!sc.digits(0, &y) || y > 9999)
        return std::nullopt;
    // The count of digits written decides, not the value: "94" is 1994, "49" is 2049, "104" is
    // 2004, while "0099" stays the year 99.
    if (sc.i - ystart <= 2)
        y += y < 50 ? 2000 : 1900;
    else if (sc.i - ystart == 3)
        y += 1900;
    sc.blanks();
    if (!sc.digits(0, &h) || !sc.eat(':') || !sc.digits(0, &mi))
        return std::nullopt;
    if (sc.eat(':') && !sc.digits(0, &s))
        return std::nullopt;
    sc.blanks();
    // With no zone at all, peek() gives a NUL or "(", neither branch is taken, and the time counts
    // as UTC.
    if (sc.peek() == '+' || sc.peek() == '-') {
        if (!zone_offset(sc, false, &off))
            return std::nullopt;
    } else if (std::isalpha(static_cast<unsigned char>(sc.peek()))) {
        if (!named_zone(sc.alpha(), &off))
            return std::nullopt;
    }
    sc.blanks();
    if (sc.eat('(')) {
        // A trailing comment such as "(JST)" says nothing the offset did not.
        while (!sc.done() && sc.peek() != ')')
            sc.i++;
        if (!sc.eat(')'))
            return std::nullopt;
        sc.blanks();
    }
    if (!sc.done() || !valid_time(mo, d, h, mi, s))
        return std::nullopt;
    return epoch(y, mo, d, h, mi, s) - off;
}

// Month, day and time fields may have a single digit, and no zone is accepted: "1970/1/2 0:01"
// gives 86400 + 60 = 86460.
std::optional<long long> read_slashed(std::string_view v)
{
    Scan sc{v};
    long long y, mo, d, h = 0, mi = 0, s = 0;
    if (!sc.digits(4, &y) || !sc.eat('/') || !sc.digits(0, &mo) || !sc.eat('/') ||
        !sc.digits(0, &d))
        return std::nullopt;
    sc.blanks();
    if (!sc.done()) {
        if (!sc.digits(0, &h) || !sc.eat(':') || !sc.digits(0, &mi))
            return std::nullopt;
        if (sc.eat(':') && !sc.digits(0, &s))
            return std::nullopt;
    }
    if (!sc.done() || !valid_time(mo, d, h, mi, s))
        return std::nullopt;
    return epoch(y, mo, d, h, mi, s);
}

// nullopt means "not an integer", which lets read_number() go on to the date grammars; a number
// too large returns -1 as its final value instead.
std::optional<long long> read_integer(std::string_view v)
{
    bool neg = false;
    std::string_view digits = v;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // Hexadecimal takes no sign: "0x1F" is 1 * 16 + 15 = 31, but "-0x1F" stays in base 10 and
    // fails at the x.
    if (!neg && v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        digits = v.substr(2);
    }
    if (digits.empty())
        return std::nullopt;
    unsigned long long n = 0;
    for (char c : digits) {
        int dv;
        if (c >= '0' && c <= '9')
            dv = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            dv = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return std::nullopt;
        // Tested before multiplying, so that n * base + dv never exceeds LLONG_MAX and the casts
        // below keep its value.
        if (n > (static_cast<unsigned long long>(LLONG_MAX) - dv) / base)
            return -1;
        n = n * base + dv;
    }
    return neg ? -static_cast<long long>(n) : static_cast<long long>(n);
}

// The words as they stand once parse_attr_expr() has removed "!" and "I". EXISTS has no word,
// being what a bare name means.
const struct {
    const char *word;
    AttrOp op;
} operators[] = {
    {"STREQ", AttrOp::STREQ},   {"STRNE", AttrOp::STRNE},     {"STRINC", AttrOp::STRINC},
    {"STRBW", AttrOp::STRBW},   {"STREW", AttrOp::STREW},     {"STRAND", AttrOp::STRAND},
    {"STROR", AttrOp::STROR},   {"STROREQ", AttrOp::STROREQ}, {"STRRX", AttrOp::STRRX},
    {"NUMEQ", AttrOp::NUMEQ},   {"NUMNE", AttrOp::NUMNE},     {"NUMGT", AttrOp::NUMGT},
    {"NUMGE", AttrOp::NUMGE},   {"NUMLT", AttrOp::NUMLT},     {"NUMLE", AttrOp::NUMLE},
    {"NUMBT", AttrOp::NUMBT},
};

// Expects an expression from parse_attr_expr(): the operand is already folded under icase, and
// regex is set for STRRX. An empty operand matches every value under STRINC, STRBW, STREW and
// STRAND, but none under STROR or STROREQ.
bool string_matches(const AttrExpr &e, std::string_view value)
{
    // Declared out here because value becomes a view into it and is used until the function
    // returns.
    std::string folded;
    if (e.icase && e.op != AttrOp::STRRX) {
        folded = fold(value);
        value = folded;
    }
    auto contains = [&](std::string_view needle) { return value.find(needle) != std::string_view::npos; };
    switch (e.op) {
    case AttrOp::STREQ:
        return value == e.operand;
    case AttrOp::STRNE:
        return value != e.operand;
    case AttrOp::STRINC:
        return contains(e.operand);
    case AttrOp::STRBW:
        return value.substr(0, e.operand.size()) == e.operand;
    case AttrOp::STREW:
        // The size test must come first: with a shorter value the subtraction would wrap round and
        // substr() would throw.
        return value.size() >= e.operand.size() &&
               value.substr(value.size() - e.operand.size()) == e.operand;
    case AttrOp::STRAND:
        return std::all_of(e.operands.begin(), e.operands.end(), contains);
    case AttrOp::STROR:
        return std::any_of(e.operands.begin(), e.operands.end(), contains);
    case AttrOp::STROREQ:
        // The operands are single words, so a value containing a blank never equals one.
        return std::any_of(e.operands.begin(), e.operands.end(),
                           [&](const std::string &t) { return value == t; });
    case AttrOp::STRRX:
        // The pattern may match anywhere in the value; one meant for the whole value needs its own
        // ^ and $.
        return RE2::PartialMatch(re2::StringPiece(value.data(), value.size()), *e.regex);
    default:
        return false;
    }
}

// A value that is no number takes part as -1, so "NUMLT 0" matches it. NUMBT includes both bounds
// and matches nothing when they are reversed. number_filter() in database.cc expresses the same
// operators as slot ranges, so the two must change together.
bool number_matches(const AttrExpr &e, std::string_view value)
{
    long long n = read_number(value);
    switch (e.op) {
    case AttrOp::NUMEQ:
        return n == e.num;
    case AttrOp::NUMNE:
        return n != e.num;
    case AttrOp::NUMGT:
        return n > e.num;
    case AttrOp::NUMGE:
        return n >= e.num;
    case AttrOp::NUMLT:
        return n < e.num;
    case AttrOp::NUMLE:
        return n <= e.num;
    case AttrOp::NUMBT:
        return n >= e.num && n <= e.num2;
    default:
        return false;
    }
}

} // namespace

// The integer reading goes first, so "2024" is the number 2024 and not a year. Callers cannot tell
// a stored "-1" from a value that failed to read.
long long read_number(std::string_view value)
{
    value = trim(value);
    if (auto n = read_integer(value))
        return *n;
    if (auto n = read_w3c(value))
        return *n;
    if (auto n = read_rfc822(value))
        return *n;
    if (auto n = read_slashed(value))
        return *n;
    return -1;
}

bool AttrExpr::matches(const AttrLookup &lookup) const
{
    bool present = false;
    for (const std::string &name : names) {
        // The pointer is used up before the next lookup, because a lookup may hand out the same
        // buffer again, as the one in ResidualDecider does.
        const std::string *value = lookup(name);
        if (!value)
            continue;
        present = true;
        if (op == AttrOp::EXISTS)
            return true;
        // is_numeric() relies on the NUM operators being the last in AttrOp.
        bool hit = is_numeric() ? number_matches(*this, *value) : string_matches(*this, *value);
        // The first hit settles the result. For "a,b !STREQ x" with a = "y" and b = "x", b hits
        // and the document is refused; with no hit, it matches if a or b is present.
        if (hit)
            return !negated;
    }
    return present && negated;
}

std::optional<AttrExpr> parse_attr_expr(std::string_view expr)
{
    std::string_view s = expr;
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    std::size_t end = 0;
    while (end < s.size() && !is_blank(s[end]))
        end++;
    AttrExpr e;
    std::string_view names = s.substr(0, end);
    std::size_t from = 0;
    // Empty parts are skipped, so "a,,b" gives two names. The list ends at the first blank, so in
    // "a, b" the b is taken for the operator.
    while (from <= names.size()) {
        std::size_t comma = names.find(',', from);
        if (comma == std::string_view::npos)
            comma = names.size();
        if (comma > from)
            e.names.emplace_back(names.substr(from, comma - from));
        from = comma + 1;
    }
    if (e.names.empty())
        return std::nullopt;
    s.remove_prefix(end);
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    if (s.empty())
        return e;
    end = 0;
    while (end < s.size() && !is_blank(s[end]))
        end++;
    std::string_view word = s.substr(0, end);
    // Only the one blank after the operator is dropped; further blanks, leading or trailing,
    // belong to the operand and count in string comparisons.
    std::string_view operand = end < s.size() ? s.substr(end + 1) : std::string_view();
    // The order of prefixes is fixed: "!ISTREQ" is read, "I!STREQ" is an unknown operator.
    if (!word.empty() && word[0] == '!') {
        e.negated = true;
        word.remove_prefix(1);
    }
    if (word.size() > 1 && word[0] == 'I' && word.substr(1, 3) == "STR") {
        e.icase = true;
        word.remove_prefix(1);
    }
    auto known = std::find_if(std::begin(operators), std::end(operators),
                              [&](const auto &o) { return word == o.word; });
    if (known == std::end(operators))
        return std::nullopt;
    e.op = known->op;
    if (e.icase && (e.is_numeric()))
        return std::nullopt;
    // A regular expression keeps its case here, since folding would alter the pattern; RE2 ignores
    // case through its option below.
    e.operand = e.icase && e.op != AttrOp::STRRX ? fold(operand) : std::string(operand);
    e.operands = split_blanks(e.operand);
    if (e.op == AttrOp::STRRX) {
        RE2::Options opts;
        // POSIX syntax leaves out Perl classes, so a pattern with \d does not compile and the
        // expression is refused.
        opts.set_posix_syntax(true);
        opts.set_longest_match(true);
        opts.set_case_sensitive(!e.icase);
        // A bad pattern comes from the caller's expression and is reported by the null result, not
        // on the error log.
        opts.set_log_errors(false);
        e.regex = std::make_shared<RE2>(re2::StringPiece(e.operand.data(), e.operand.size()), opts);
        if (!e.regex->ok())
            return std::nullopt;
    } else if (e.op == AttrOp::NUMBT) {
        // Bounds are split at blanks, so a date used as one must contain none, such as
        // "2024-01-31". Words after the second are ignored.
        if (e.operands.size() < 2)
            return std::nullopt;
        e.num = read_number(e.operands[0]);
        e.num2 = read_number(e.operands[1]);
    } else if (e.is_numeric()) {
        // The whole operand is read here, so dates with blanks work. One that cannot be read
        // compares as -1 rather than failing the parse.
        e.num = read_number(e.operand);
    }
    return e;
}

// A blank expression is valid and leaves kind at NONE; null is kept for errors, which search()
// reports as ERRINVAL.
std::optional<OrderExpr> parse_order_expr(std::string_view expr)
{
    std::vector<std::string> parts = split_blanks(expr);
    OrderExpr o;
    if (parts.empty())
        return o;
    // Special only when it stands alone: "[SCA] NUMD" sorts by an attribute of that name.
    if (parts.size() == 1 && parts[0] == "[SCA]") {
        o.kind = OrderKind::SCORE_ASC;
        return o;
    }
    if (parts.size() > 2)
        return std::nullopt;
    o.name = parts[0];
    o.kind = OrderKind::STRA;
    if (parts.size() == 2) {
        static const struct {
            const char *word;
            OrderKind kind;
        } kinds[] = {{"STRA", OrderKind::STRA},
                     {"STRD", OrderKind::STRD},
                     {"NUMA", OrderKind::NUMA},
                     {"NUMD", OrderKind::NUMD}};
        auto k = std::find_if(std::begin(kinds), std::end(kinds),
                              [&](const auto &c) { return parts[1] == c.word; });
        if (k == std::end(kinds))
            return std::nullopt;
        o.kind = k->kind;
    }
    return o;
}

} // namespace est
