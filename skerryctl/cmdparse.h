// The control tool's command words, parsed by walking a graph of token
// tables: each table lists what may come next and which table follows.
#ifndef SKERRYCTL_CMDPARSE_H
#define SKERRYCTL_CMDPARSE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "skerryd/protocol.h"

enum ctl_token_type : int {
    ARG_CR = 0,        // the end of the words, or an empty word
    ARG_TABLE_END = 1, // ends a table
    ARG_FOLDER = 2,
    ARG_KEYWORD = 3, // matched by any prefix of the keyword
    ARG_FLAG = 4,
    ARG_FLAG_VALUE = 5, // a flag whose value is the next word
    ARG_MAX = 6,
    ARG_ORDER = 7,
    ARG_IC = 8,
    ARG_ATTR = 9,
    ARG_PHRASE = 10,
    ARG_MSGID = 11,
    // A keyword matched by its whole word only: a command added later must
    // not make an abbreviation of an older one ambiguous ("sta" is start).
    ARG_COMMAND = 12,
    // Every word that is left; the command reads them itself.
    ARG_WORDS = 13,
};

// A command's action. One that sends a request is known by the request's
// code (its word is the request's, ctl_requests); the tool's own commands,
// which send no request or another one, follow the codes.
enum ctl_action : int {
    ACT_NONE = CTL_NOOP,
    ACT_DEBUG_INC = CTL_DEBUG_INC,
    ACT_DEBUG_DEC = CTL_DEBUG_DEC,
    ACT_STOP = CTL_STOP,
    ACT_UPDATE = CTL_UPDATE,
    ACT_SUSPEND = CTL_SUSPEND,
    ACT_RESUME = CTL_RESUME,
    ACT_CSEARCH = CTL_SEARCH,
    ACT_SMEW = CTL_SMEW,
    ACT_STATUS = CTL_STATUS,
    ACT_START = 256,
    ACT_RESTART,
    ACT_MESSAGE_ID,
    ACT_PARENT_ID,
    ACT_SEARCH,
};
static_assert(std::size(ctl_requests) < ACT_START, "the tool's own commands come after every code");

enum ctl_flag : uint8_t {
    FLAG_VU = 1,
    FLAG_IC = 2,
    FLAG_MAX = 4,
    FLAG_ORD = 8,
    FLAG_ATTR = 16,
    FLAG_JSON = 32,
};

struct ctl_token {
    int type;
    const char *keyword; // ARG_KEYWORD, ARG_COMMAND, ARG_FLAG, ARG_FLAG_VALUE; "" otherwise
    int value;           // the action of a keyword, the bit of a flag
    const ctl_token *next; // null: the command is complete
};

// An unset string is empty: no table accepts an empty word as a value.
struct ctl_parse_result {
    int action = ACT_NONE;
    std::string folder;
    std::string msgid;
    uint8_t flags = 0;
    int max = 0;
    std::string order;
    std::string ic;
    std::vector<std::string> attrs;
    std::string phrase;
    std::vector<std::string> words;
};

// Parses the command words (argv[0] is the first word; argv[argc] must be
// null). On a refusal the reasons and the words valid at that point have been
// printed on err and nothing is returned.
std::optional<ctl_parse_result> ctl_parse_args(int argc, char *const *argv, FILE *err = stderr);

// Matches one word (null: the end of the words) against a table, recording
// into result; null after a message on err.
const ctl_token *ctl_match_token(const char *word, const ctl_token *table, ctl_parse_result &result,
                                 FILE *err = stderr);

// Prints the help lines of one table, leaving out flags already seen.
void ctl_show_valid_args(const ctl_token *table, const ctl_parse_result &result, FILE *err = stderr);

#endif
