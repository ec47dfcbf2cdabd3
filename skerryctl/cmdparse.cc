#include "skerryctl/cmdparse.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <bsd/stdlib.h>

namespace {

// The tables refer to one another in cycles (an option leads to its value,
// the value back to the options), hence the declarations ahead.
extern const ctl_token csearch_args[];
extern const ctl_token csearch_max[];
extern const ctl_token csearch_ord[];
extern const ctl_token csearch_ic[];
extern const ctl_token csearch_attr[];
extern const ctl_token smew_args[];
extern const ctl_token folder_args[];
extern const ctl_token lookup_args[];
extern const ctl_token lookup_max[];
extern const ctl_token status_args[];
extern const ctl_token search_args[];

constexpr ctl_token table_end = {ARG_TABLE_END, "", 0, nullptr};

// The command that sends a request: the word is the request's own.
constexpr ctl_token request_command(ctl_command code, const ctl_token *next, int type = ARG_KEYWORD)
{
    return {type, ctl_request_of(code).word, static_cast<int>(code), next};
}

// The order of every table is the order of its help lines.
const ctl_token main_commands[] = {
    {ARG_KEYWORD, "start", ACT_START, nullptr},
    request_command(CTL_STOP, nullptr),
    {ARG_KEYWORD, "restart", ACT_RESTART, nullptr},
    request_command(CTL_SEARCH, csearch_args),
    request_command(CTL_SMEW, smew_args),
    {ARG_KEYWORD, "message-id", ACT_MESSAGE_ID, lookup_args},
    {ARG_KEYWORD, "parent-id", ACT_PARENT_ID, lookup_args},
    request_command(CTL_UPDATE, folder_args),
    request_command(CTL_SUSPEND, nullptr),
    request_command(CTL_RESUME, nullptr),
    request_command(CTL_DEBUG_INC, nullptr),
    request_command(CTL_DEBUG_DEC, nullptr),
    request_command(CTL_STATUS, status_args, ARG_COMMAND),
    {ARG_COMMAND, "search", ACT_SEARCH, search_args},
    table_end,
};

const ctl_token csearch_args[] = {
    {ARG_FLAG, "-vu", FLAG_VU, csearch_args},
    {ARG_FLAG_VALUE, "-max", FLAG_MAX, csearch_max},
    {ARG_FLAG_VALUE, "-ord", FLAG_ORD, csearch_ord},
    {ARG_FLAG_VALUE, "-ic", FLAG_IC, csearch_ic},
    {ARG_FLAG_VALUE, "-attr", FLAG_ATTR, csearch_attr},
    {ARG_PHRASE, "", 0, nullptr},
    table_end,
};

const ctl_token csearch_max[] = {{ARG_MAX, "", 0, csearch_args}, table_end};
const ctl_token csearch_ord[] = {{ARG_ORDER, "", 0, csearch_args}, table_end};
const ctl_token csearch_ic[] = {{ARG_IC, "", 0, csearch_args}, table_end};
const ctl_token csearch_attr[] = {{ARG_ATTR, "", 0, csearch_args}, table_end};

const ctl_token smew_args[] = {{ARG_MSGID, "", 0, folder_args}, table_end};

const ctl_token folder_args[] = {
    {ARG_CR, "", 0, nullptr},
    {ARG_FOLDER, "", 0, nullptr},
    table_end,
};

const ctl_token lookup_args[] = {
    {ARG_FLAG_VALUE, "-max", FLAG_MAX, lookup_max},
    {ARG_MSGID, "", 0, nullptr},
    table_end,
};

const ctl_token lookup_max[] = {{ARG_MAX, "", 0, lookup_args}, table_end};

const ctl_token status_args[] = {
    {ARG_CR, "", 0, nullptr},
    {ARG_FLAG, "-json", FLAG_JSON, nullptr},
    table_end,
};

const ctl_token search_args[] = {{ARG_WORDS, "", 0, nullptr}, table_end};

bool nonempty(const char *word)
{
    return word != nullptr && word[0] != '\0';
}

enum class value_match { no, yes, failed };

// The tokens other than keywords and <cr>: each takes the word only when no
// earlier entry of the table has, and may record it.
value_match match_value(const char *word, const ctl_token &t, ctl_parse_result &result, FILE *err)
{
    switch (t.type) {
    case ARG_FOLDER:
        if (!nonempty(word) || std::strncmp(word, "-h", 2) == 0)
            return value_match::no;
        result.folder = word;
        return value_match::yes;
    case ARG_FLAG:
    case ARG_FLAG_VALUE:
        if (word == nullptr || std::strcmp(word, t.keyword) != 0)
            return value_match::no;
        result.flags |= static_cast<uint8_t>(t.value);
        return value_match::yes;
    case ARG_MAX: {
        if (!nonempty(word))
            return value_match::no;
        const char *errstr = nullptr;
        long long n = strtonum(word, -1, INT_MAX, &errstr);
        if (errstr != nullptr) {
            std::fprintf(err, "%s: %s\n", errstr, word);
            return value_match::failed;
        }
        result.max = static_cast<int>(n);
        return value_match::yes;
    }
    case ARG_ORDER:
        if (!nonempty(word) || !result.order.empty())
            return value_match::no;
        result.order = word;
        return value_match::yes;
    case ARG_IC:
        if (!nonempty(word) || !result.ic.empty())
            return value_match::no;
        result.ic = word;
        return value_match::yes;
    case ARG_ATTR:
        if (!nonempty(word))
            return value_match::no;
        try {
            result.attrs.emplace_back(word);
        } catch (const std::bad_alloc &) {
            std::fprintf(err, "realloc_array(): %s", std::strerror(ENOMEM));
            return value_match::failed;
        }
        // -attr may be given again and keeps its help line.
        result.flags &= static_cast<uint8_t>(~FLAG_ATTR);
        return value_match::yes;
    case ARG_PHRASE:
        if (!nonempty(word) || !result.phrase.empty())
            return value_match::no;
        result.phrase = word;
        return value_match::yes;
    case ARG_MSGID:
        if (!nonempty(word))
            return value_match::no;
        result.msgid = word;
        return value_match::yes;
    case ARG_WORDS:
        if (word == nullptr)
            return value_match::no;
        result.words.emplace_back(word);
        return value_match::yes;
    default:
        return value_match::no;
    }
}

} // namespace

const ctl_token *ctl_match_token(const char *word, const ctl_token *table, ctl_parse_result &result,
                                 FILE *err)
{
    int count = 0;
    const ctl_token *match = nullptr;
    for (const ctl_token *t = table; t->type != ARG_TABLE_END; t++) {
        switch (t->type) {
        case ARG_CR:
            if (word == nullptr || word[0] == '\0') {
                count++;
                match = t;
            }
            break;
        case ARG_KEYWORD:
        case ARG_COMMAND:
            if (word != nullptr && (t->type == ARG_KEYWORD ? std::strncmp(t->keyword, word, std::strlen(word))
                                                           : std::strcmp(t->keyword, word)) == 0) {
                count++;
                match = t;
                if (t->value != ACT_NONE)
                    result.action = t->value;
            }
            break;
        default:
            if (count != 0)
                break;
            switch (match_value(word, *t, result, err)) {
            case value_match::failed:
                return nullptr;
            case value_match::yes:
                count = 1;
                match = t;
                break;
            case value_match::no:
                break;
            }
            break;
        }
    }
    if (count == 1)
        return match;
    if (word == nullptr)
        std::fputs("missing argument:\n", err);
    else if (count == 0)
        std::fprintf(err, "unknown argument: %s\n", word);
    else
        std::fprintf(err, "ambiguous argument: %s\n", word);
    return nullptr;
}

void ctl_show_valid_args(const ctl_token *table, const ctl_parse_result &result, FILE *err)
{
    for (const ctl_token *t = table; t->type != ARG_TABLE_END; t++) {
        switch (t->type) {
        case ARG_CR:
            std::fputs("  <cr>\n", err);
            break;
        case ARG_FOLDER:
            std::fputs("  <folder>\n", err);
            break;
        case ARG_KEYWORD:
        case ARG_COMMAND:
            std::fprintf(err, "  %s\n", t->keyword);
            break;
        case ARG_FLAG:
            if ((result.flags & t->value) == 0)
                std::fprintf(err, "  %s\n", t->keyword);
            break;
        case ARG_FLAG_VALUE:
            if ((result.flags & t->value) == 0)
                std::fprintf(err, "  %s <%s>\n", t->keyword, t->keyword + 1);
            break;
        case ARG_MAX:
            std::fputs("  <max>\n", err);
            break;
        case ARG_ORDER:
            std::fputs("  <order>\n", err);
            break;
        case ARG_IC:
            std::fputs("  <ic>\n", err);
            break;
        case ARG_ATTR:
            std::fputs("  <attr>\n", err);
            break;
        case ARG_PHRASE:
            std::fputs("  <phrase>\n", err);
            break;
        case ARG_MSGID:
            std::fputs("  <message-id>\n", err);
            break;
        case ARG_WORDS:
            std::fputs("  [options] <query>...\n", err);
            break;
        }
    }
}

std::optional<ctl_parse_result> ctl_parse_args(int argc, char *const *argv, FILE *err)
{
    ctl_parse_result result;
    const ctl_token *table = main_commands;
    // The null entry behind the last word is offered too: it is what <cr>
    // matches and what "missing argument" reports.
    for (int i = 0; i <= argc; i++) {
        const char *word = i < argc ? argv[i] : nullptr;
        const ctl_token *match = ctl_match_token(word, table, result, err);
        if (match == nullptr) {
            std::fputs("valid commands/args:\n", err);
            ctl_show_valid_args(table, result, err);
            return std::nullopt;
        }
        if (match->type == ARG_WORDS) {
            for (int j = i + 1; j < argc; j++)
                result.words.emplace_back(argv[j]);
            return result;
        }
        if (match->type == ARG_CR || match->next == nullptr) {
            if (i + 1 < argc) {
                std::fprintf(err, "superfluous argument: %s\n", argv[i + 1]);
                return std::nullopt;
            }
            return result;
        }
        table = match->next;
    }
    // Every path through the tables ends at <cr> or a table-less entry, and
    // the null word matches nothing else.
    return std::nullopt;
}
