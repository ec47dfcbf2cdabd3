/*
 * Turns a query text into a JSON tree, and such a tree into an est::FieldQuery. On the first path
 * the lexer cuts the text into tokens, the parser descends through them with one method per level
 * of precedence, and the date reader resolves date values against a single "now". Any of the three
 * gives up by throwing query_error, which search_query_parse turns into an error text. The second
 * path, fields_of, shares no state with the first: it checks the shape of each node itself and
 * answers nullopt instead of throwing.
 */
#include "skerryd/search_query.h"

#include <cctype>
#include <cstring>
#include <fnmatch.h>
#include <vector>

#include "est/tokenizer.h"

using nlohmann::json;

namespace {

struct query_error {
    std::string why;
};

// Two terms side by side get no token between them; the parser takes that as "and". NOT stands for
// both the word and a leading "-".
enum class tok_kind { TERM, LPAREN, RPAREN, OR, AND, NOT, END };

struct token {
    tok_kind kind = tok_kind::END;
    std::string field; // lower case; empty for words and phrases
    // For NOT this holds the spelling used, "NOT" or "-", so that an error can quote it.
    std::string value;
    bool quoted = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Letters only, so "12:30" and ":x" stay ordinary words instead of becoming field terms.
bool is_field_name(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isalpha(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class lexer {
  public:
    explicit lexer(std::string_view text) : text_(text) {}

    std::vector<token> run()
    {
        std::vector<token> out;
        for (;;) {
            // Blanks are skipped before the end is tested, so next() can count on a character at
            // pos_.
            while (pos_ < text_.size() && is_blank(text_[pos_]))
                pos_++;
            if (pos_ == text_.size())
                break;
            out.push_back(next());
        }
        // The closing END token lets the parser look at the next token without a bounds check.
        out.push_back({});
        return out;
    }

  private:
    token next()
    {
        char c = text_[pos_];
        if (c == '(' || c == ')') {
            pos_++;
            return {c == '(' ? tok_kind::LPAREN : tok_kind::RPAREN, "", "", false};
        }
        if (c == '"')
            return {tok_kind::TERM, "", quoted(), true};
        // Only a "-" that starts a token negates. Inside a word bare() keeps it, so "e-mail" is
        // one term.
        if (c == '-') {
            pos_++;
            if (pos_ == text_.size() || is_blank(text_[pos_]) || text_[pos_] == ')')
                throw query_error{"\"-\" needs a term after it"};
            return {tok_kind::NOT, "", "-", false};
        }
        // Never empty here: blanks, parentheses and quotes were dealt with above, so each call
        // moves pos_ forward.
        std::string_view word = bare();
        // Upper case only: "or" is a word to search for, and so is "OR" within quotes.
        if (word == "OR" || word == "AND" || word == "NOT")
            return {word == "OR" ? tok_kind::OR : word == "AND" ? tok_kind::AND : tok_kind::NOT, "",
                    std::string(word), false};
        // The first colon splits, so subject:re:x has the value "re:x".
        std::size_t colon = word.find(':');
        if (colon == std::string_view::npos || !is_field_name(word.substr(0, colon)))
            return {tok_kind::TERM, "", std::string(word), false};
        token t{tok_kind::TERM, lower(word.substr(0, colon)), std::string(word.substr(colon + 1)), false};
        // In subject:"two words" bare() stops at the quote, which leaves the value empty and pos_
        // on the quote.
        if (t.value.empty() && pos_ < text_.size() && text_[pos_] == '"') {
            t.value = quoted();
            t.quoted = true;
        }
        if (t.value.empty())
            throw query_error{t.field + ": needs a value"};
        return t;
    }

    // A run of characters up to a blank, a parenthesis or a quote.
    std::string_view bare()
    {
        std::size_t start = pos_;
        while (pos_ < text_.size() && !is_blank(text_[pos_]) && text_[pos_] != '(' && text_[pos_] != ')' &&
               text_[pos_] != '"')
            pos_++;
        return text_.substr(start, pos_ - start);
    }

    // Expects pos_ on the opening quote and leaves it after the closing one. There is no escape
    // for a quote within a phrase.
    std::string quoted()
    {
        std::size_t end = text_.find('"', pos_ + 1);
        if (end == std::string_view::npos)
            throw query_error{"unclosed quote"};
        std::string value(text_.substr(pos_ + 1, end - pos_ - 1));
        pos_ = end + 1;
        return value;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Dates: a year, a month or a day (the whole of it, in local time), a span
// back from now ("30d", "12w", "6m", "1y"), or a range "A..B" of those with
// either end left out.
class date_reader {
  public:
    date_reader(std::time_t now) : now_(now) {}

    // Gives [since, until] in seconds, with null for an open end.
    json read(std::string_view value) const
    {
        std::size_t dots = value.find("..");
        if (dots == std::string_view::npos) {
            auto [since, until] = period(value);
            return json::array({since, until ? json(*until) : json(nullptr)});
        }
        std::string_view a = value.substr(0, dots), b = value.substr(dots + 2);
        if (a.empty() && b.empty())
            throw bad(value);
        json since = a.empty() ? json(nullptr) : json(period(a).first);
        json until = nullptr;
        if (!b.empty()) {
            auto [start, end] = period(b);
            // The last period counts whole: "2023..2024" ends where 2025 starts. A span back has
            // no end, so its start is taken: "30d..7d" runs from 30 days ago to 7 days ago.
            until = end ? *end : start;
        }
        return json::array({since, until});
    }

  private:
    static query_error bad(std::string_view value)
    {
        return {"bad date \"" + std::string(value) + "\" (YYYY, YYYY-MM, YYYY-MM-DD, A..B, or 30d, 12w, 6m, 1y)"};
    }

    // The start of the period and its end (none for a span back from now).
    std::pair<long long, std::optional<long long>> period(std::string_view v) const
    {
        if (v.size() >= 2 && std::strchr("dwmy", v.back()) != nullptr && digits(v.substr(0, v.size() - 1)))
            return {ago(v), std::nullopt};
        int year = 0, month = 0, day = 0;
        char unit = 'y';
        if (v.size() == 4 && digits(v)) {
            year = number(v);
        } else if (v.size() == 7 && v[4] == '-' && digits(v.substr(0, 4)) && digits(v.substr(5))) {
            year = number(v.substr(0, 4));
            month = number(v.substr(5));
            unit = 'm';
        } else if (v.size() == 10 && v[4] == '-' && v[7] == '-' && digits(v.substr(0, 4)) &&
                   digits(v.substr(5, 2)) && digits(v.substr(8))) {
            year = number(v.substr(0, 4));
            month = number(v.substr(5, 2));
            day = number(v.substr(8));
            unit = 'd';
        } else {
            throw bad(v);
        }
        // The month is tested before the day, because days_in uses it as an index into its table.
        if (year < 1900 || (unit != 'y' && (month < 1 || month > 12)) ||
            (unit == 'd' && (day < 1 || day > days_in(year, month))))
            throw bad(v);
        int m = unit == 'y' ? 1 : month, d = unit == 'd' ? day : 1;
        long long start = local(year, m, d);
        // Month 13 or day 32 may be passed here, and mktime carries it over: the end of 2024-12
        // comes out as 1 January 2025. Adding 86400 seconds for a day would go wrong where the
        // clocks change.
        long long end = unit == 'y' ? local(year + 1, 1, 1) : unit == 'm' ? local(year, m + 1, 1) : local(year, m, d + 1);
        return {start, end};
    }

    // Counts back on the calendar and keeps the time of day. mktime settles dates that do not
    // exist: "6m" on 31 August gives 31 February, which becomes 2 or 3 March.
    long long ago(std::string_view v) const
    {
        // At most five digits and the unit, so that even 7 * 99999 fits an int.
        if (v.size() > 6)
            throw bad(v);
        int n = number(v.substr(0, v.size() - 1));
        std::tm tm{};
        localtime_r(&now_, &tm);
        switch (v.back()) {
        case 'd':
            tm.tm_mday -= n;
            break;
        case 'w':
            tm.tm_mday -= 7 * n;
            break;
        case 'm':
            tm.tm_mon -= n;
            break;
        default:
            tm.tm_year -= n;
            break;
        }
        // The flag from localtime_r is that of now; kept, it would shift the result by an hour
        // across a change of clocks.
        tm.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&tm));
    }

    static long long local(int year, int month, int day)
    {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&tm));
    }

    static int days_in(int year, int month)
    {
        static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        return month == 2 && leap ? 29 : days[month - 1];
    }

    static bool digits(std::string_view s)
    {
        if (s.empty())
            return false;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        return true;
    }

    // The caller has checked that s is all digits, and at most five of them, so n cannot overflow.
    static int number(std::string_view s)
    {
        int n = 0;
        for (char c : s)
            n = n * 10 + (c - '0');
        return n;
    }

    std::time_t now_;
};

bool has_words(std::string_view text) { return !est::tokenize(text, true).empty(); }

// "and" binds tighter than "or": for "a b OR c", any_of collects two parts, the first being the
// "and" of a and b that all_of built.
class parser {
  public:
    parser(std::vector<token> tokens, std::time_t now) : toks_(std::move(tokens)), dates_(now) {}

    json run()
    {
        if (peek().kind == tok_kind::END)
            throw query_error{"no query"};
        json q = any_of();
        // any_of stops only at the end or at a ")", and a ")" seen here has no group to close.
        if (peek().kind == tok_kind::RPAREN)
            throw query_error{"\")\" without \"(\""};
        return q;
    }

  private:
    const token &peek() const { return toks_[at_]; }
    // END is taken only where an error follows at once, so at_ does not run past the tokens.
    const token &take() { return toks_[at_++]; }
    bool ends_group() const
    {
        tok_kind k = peek().kind;
        return k == tok_kind::END || k == tok_kind::RPAREN || k == tok_kind::OR;
    }

    json any_of()
    {
        json parts = json::array({all_of()});
        while (peek().kind == tok_kind::OR) {
            take();
            if (ends_group())
                throw query_error{"\"OR\" needs a term on each side"};
            parts.push_back(all_of());
        }
        // A single part is returned bare, so one word gives {"words": ...} with no "or" or "and"
        // around it.
        return parts.size() == 1 ? parts[0] : json{{"or", parts}};
    }

    json all_of()
    {
        if (ends_group())
            throw query_error{peek().kind == tok_kind::OR ? "\"OR\" needs a term on each side"
                                                          : "empty parentheses"};
        json parts = json::array();
        while (!ends_group()) {
            // A written AND adds nothing to the tree; it is only checked for a term before and
            // after it.
            if (peek().kind == tok_kind::AND) {
                take();
                if (parts.empty() || ends_group())
                    throw query_error{"\"AND\" needs a term on each side"};
                continue;
            }
            json q = one();
            // A word without content is dropped: "alice & bob" searches for alice and bob.
            if (!q.is_null())
                parts.push_back(std::move(q));
        }
        // When everything was dropped, an empty "and" would be left, so the query is refused.
        if (parts.empty())
            throw query_error{"no words to search for"};
        return parts.size() == 1 ? parts[0] : json{{"and", parts}};
    }

    // A term, a group, or either negated; null for a word of no letters or
    // digits, which the index does not hold.
    json one()
    {
        // The reference stays good through the recursion below, since toks_ does not change once
        // parsing starts.
        const token &t = take();
        switch (t.kind) {
        case tok_kind::NOT: {
            if (ends_group() || peek().kind == tok_kind::AND)
                throw query_error{"\"" + t.value + "\" needs a term after it"};
            // Takes a single term or group: in "-a b" only a is negated.
            json q = one();
            // Dropping the word here, as all_of does, would silently lose the exclusion.
            if (q.is_null())
                throw query_error{"no words to search for after \"" + t.value + "\""};
            return {{"not", q}};
        }
        case tok_kind::LPAREN: {
            json q = any_of();
            if (take().kind != tok_kind::RPAREN)
                throw query_error{"unclosed parenthesis"};
            return q;
        }
        case tok_kind::TERM:
            return term(t);
        default:
            throw query_error{"unexpected \"" + t.value + "\""};
        }
    }

    json term(const token &t)
    {
        if (t.field.empty())
            return has_words(t.value) ? json{{"words", t.value}} : json(nullptr);
        if (t.field == "from" || t.field == "to" || t.field == "subject") {
            // Unlike a plain word, a field term without words is an error, not dropped.
            if (!has_words(t.value))
                throw query_error{t.field + ": \"" + t.value + "\" has no words"};
            return {{t.field, t.value}};
        }
        if (t.field == "id")
            return {{"id", t.value}};
        // "+lists" and "lists" name the same folder.
        if (t.field == "folder")
            return {{"folder", t.value.starts_with('+') ? t.value.substr(1) : t.value}};
        if (t.field == "date")
            return {{"date", dates_.read(t.value)}};
        // A new field needs its name in this list, a case above and one in fields_of.
        std::string known;
        for (const char *name : SEARCH_FIELD_NAMES)
            known += (known.empty() ? "" : ", ") + std::string(name);
        throw query_error{"unknown field \"" + t.field + ":\" (" + known + ")"};
    }

    std::vector<token> toks_;
    std::size_t at_ = 0;
    date_reader dates_;
};

// Whether the folder, or a folder that holds it, matches the pattern, as
// update takes folders.
bool folder_matches(const std::string &pattern, std::string_view folder)
{
    // Tries each leading part in turn: for "lists/c/2024" that is "lists", "lists/c", then the
    // whole, where end becomes npos and the loop stops. With no flags, "*" in fnmatch also matches
    // a slash.
    for (std::size_t end = 0; end != std::string_view::npos;) {
        end = folder.find('/', end + 1);
        std::string part(folder.substr(0, end));
        if (fnmatch(pattern.c_str(), part.c_str(), 0) == 0)
            return true;
    }
    return false;
}

// Recursive; one bad node anywhere makes the whole result nullopt.
std::optional<est::FieldQuery> fields_of(const json &tree, const std::string &maildir)
{
    if (!tree.is_object() || tree.size() != 1)
        return std::nullopt;
    const std::string &key = tree.begin().key();
    const json &value = tree.begin().value();
    using Kind = est::FieldQuery::Kind;
    est::FieldQuery q;
    if (key == "and" || key == "or" || key == "not") {
        q.kind = key == "and" ? Kind::AND : key == "or" ? Kind::OR : Kind::NOT;
        // The one child of "not" is wrapped in an array so that the loop below serves all three
        // kinds.
        json parts = key == "not" ? json::array({value}) : value;
        if (!parts.is_array())
            return std::nullopt;
        for (const json &p : parts) {
            std::optional<est::FieldQuery> part = fields_of(p, maildir);
            if (!part)
                return std::nullopt;
            q.parts.push_back(std::move(*part));
        }
        return q;
    }
    if (key == "date") {
        if (!value.is_array() || value.size() != 2)
            return std::nullopt;
        // Types are checked before get(), which would throw on a string or null.
        for (const json &end : value)
            if (!end.is_null() && !end.is_number_integer())
                return std::nullopt;
        q.kind = Kind::DATE;
        if (!value[0].is_null())
            q.since = value[0].get<long long>();
        if (!value[1].is_null())
            q.until = value[1].get<long long>();
        return q;
    }
    if (!value.is_string())
        return std::nullopt;
    q.text = value.get<std::string>();
    if (key == "words") {
        q.kind = Kind::WORDS;
    } else if (key == "folder") {
        q.kind = Kind::FOLDER;
        // The function owns copies of the pattern and the root, so it may outlive the tree and
        // maildir. The slash ending root keeps "/mail2" from counting as below "/mail".
        q.folder = [pattern = q.text, root = maildir + "/"](std::string_view dir) {
            return dir.starts_with(root) && folder_matches(pattern, dir.substr(root.size()));
        };
    } else {
        q.kind = Kind::FIELD;
        if (key == "from")
            q.field = est::Field::FROM;
        else if (key == "to")
            q.field = est::Field::TO;
        else if (key == "subject")
            q.field = est::Field::SUBJECT;
        else if (key == "id")
            q.field = est::Field::ID;
        else
            return std::nullopt;
    }
    return q;
}

} // namespace

// Either the tree is set and the error empty, or the tree is null and the error says why. Only
// query_error is caught; other exceptions pass through.
search_query_result search_query_parse(std::string_view query, std::time_t now)
{
    try {
        return {parser(lexer(query).run(), now).run(), ""};
    } catch (const query_error &e) {
        return {std::nullopt, e.why};
    }
}

std::optional<est::FieldQuery> search_query_fields(const nlohmann::json &tree, const std::string &maildir)
{
    return fields_of(tree, maildir);
}
