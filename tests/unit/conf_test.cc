/*
 * Loads small configuration texts through skerryd_conf_load() and checks both outcomes: the
 * settings it returns and the lines it reports on stderr. The cases sit in one table; a single
 * parameterized test writes the files of a case into a directory of its own, loads one path and
 * compares. Settings are reduced to a string of the fields that differ from their defaults, so a
 * case states only what its text changes, and an unexpected change in a listed field shows up too.
 * HOME and the mail directory are fixed so that resolved paths can be spelled out.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "skerryd/conf.h"

using namespace std::string_literals;

namespace {

// One file to create before the load. The name may contain a directory, as in "dir/x", which is
// also how a case gets a directory to load or include.
struct conf_text {
    std::string name; // under the test's directory
    std::string text; // "@D" stands for the test's directory
};

// One row of the table. Rows use designated initializers, which must follow the order of these
// members; a row that leaves out reports expects silence, and one that leaves out path loads
// skerryd.conf.
struct conf_case {
    const char *name;
    std::vector<conf_text> files;
    // The fields that differ from the defaults, or "FAIL" for a null result.
    std::string record;
    // Lines expected on stderr, in order and without the program name. They are compared for
    // successful loads too, so a case that loads but prints something fails.
    std::vector<std::string> reports = {};
    // Joined to the test's directory with the path operator, where an absolute right side replaces
    // the left: "dir" gives a path under the directory, but "/dev/zero" stays "/dev/zero".
    std::string path = "skerryd.conf";
};

// A relative maildir is resolved against this: "maildir Other" gives /home/u/Other.
constexpr const char *kHome = "/home/u";
// Passed to the loader as the mail directory, and used by differences() as the base of the default
// paths. Both must use the same value, or every case would show changed paths.
constexpr const char *kMaildir = "/home/u/Mail";

// Brackets keep the items apart even when they hold blanks: the items "b" and "c" give [b][c],
// while the single item "b c" gives [b c]. That is how MacroRedefined shows that its value was
// split.
std::string list_text(const std::vector<std::string> &list)
{
    std::string out;
    for (const std::string &item : list)
        out += "[" + item + "]";
    return out;
}

// Names every field that is not at its default for the mail directory /home/u/Mail.
std::string differences(const skerryd_conf &c)
{
    // A field is checked only if it has a line below. For a new setting, add one with its default,
    // otherwise no case can notice a change to it.
    std::vector<std::string> out;
    // The s suffix makes "=" a std::string, since two plain character pointers cannot be added.
    auto add = [&out](const char *key, const std::string &value) { out.push_back(key + "="s + value); };
    // Taking both numbers as int64_t lets flags, counts and sizes share one helper, and keeps a
    // delay of 9223372036854775807 whole.
    auto add_int = [&add](const char *key, int64_t value, int64_t fallback) {
        if (value != fallback)
            add(key, std::to_string(value));
    };
    auto add_path = [&add](const char *key, const std::string &value, const std::string &fallback) {
        if (value != fallback)
            add(key, value);
    };
    // The expected paths start from the fixed mail directory and not from c.maildir. A text that
    // moves the mail directory therefore lists socket, log, db and maildir together, as
    // RelativeMaildirIsUnderHome does.
    std::string maildir = kMaildir;
    // The order of these calls is the order of the fields in the expected records, whatever the
    // order of the statements in the configuration text. Moving a line here breaks the records
    // that hold both fields.
    add_int("debug", c.debug_level, 0);
    add_path("socket", c.sock_path, maildir + "/.skerry.sock");
    add_path("log", c.log_path, maildir + "/skerryd.log");
    add_int("rotate_size", c.log_rotate_size, 30720);
    add_int("rotate_count", c.log_rotate_count, 8);
    add_int("trim", c.trim_size, 0);
    add_path("db", c.db_path, maildir + "/casket");
    add_int("tasks", c.tasks, 32);
    add_int("shards", c.db_shards, 0);
    // The default is 256 * 1048576 = 268435456 bytes.
    add_int("message_size", c.message_size, int64_t{256} << 20);
    add_path("maildir", c.maildir, maildir);
    // This list and the remote one are empty by default, so any content is a difference. The
    // folder list has a default of three exclusions and is compared with that instead.
    if (!c.suffixes.empty())
        add("suffixes", list_text(c.suffixes));
    if (c.folders != std::vector<std::string>{"!trash", "!casket", "!casket_replica"})
        add("folders", list_text(c.folders));
    if (!c.db_remote.empty())
        add("remote", list_text(c.db_remote));
    // The default is on, so only a text that ends with monitoring off shows monitor=0. "monitor
    // disable" followed by "monitor" leaves no trace in the record.
    add_int("monitor", c.monitor, 1);
    add_int("delay", c.monitor_delay, 1500);
    add_int("guess_parid", c.guess_parid, 0);
    add_int("update_on_start", c.update_on_start, 1);

    std::string joined;
    // The separator goes in front of each item but the first, so a configuration with only
    // defaults gives an empty string, which is what the cases with an empty record expect.
    for (const std::string &s : out)
        joined += (joined.empty() ? "" : " ") + s;
    return joined;
}

// Expands the directory mark, so with the directory /t/a the text "@D/c1.conf" becomes
// "/t/a/c1.conf". Text without the mark comes back unchanged.
std::string with_dir(std::string text, const std::string &dir)
{
    // The search goes on after the inserted text. If the directory's own name held "@D", starting
    // again at the same place would replace it over and over and never end.
    for (std::size_t at = 0; (at = text.find("@D", at)) != std::string::npos; at += dir.size())
        text.replace(at, 2, dir);
    return text;
}

// Before the daemon detaches every log line is "program: message" on stderr.
std::vector<std::string> report_lines(const std::string &captured)
{
    std::vector<std::string> lines;
    std::istringstream in(captured);
    // program_invocation_short_name is the GNU C library's name of the running program without its
    // directory, so the prefix follows the test binary's name.
    std::string prefix = program_invocation_short_name + ": "s;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.starts_with(prefix) ? line.substr(prefix.size()) : line);
    return lines;
}

// A chain of files, each including the next: skerryd.conf, c1.conf, ... c<n>.conf.
std::vector<conf_text> include_chain(int n)
{
    // Gives n + 1 files joined by n includes. With n = 1, skerryd.conf includes c1.conf, which
    // holds only "tasks 1".
    std::vector<conf_text> files;
    for (int i = 0; i <= n; i++) {
        // The first file has the name that cases load by default, so the rows using this helper
        // need no path of their own.
        std::string name = i == 0 ? "skerryd.conf" : "c" + std::to_string(i) + ".conf";
        std::string text = i < n ? "include \"@D/c" + std::to_string(i + 1) + ".conf\"\n" : "tasks 1\n";
        files.push_back({name, text});
    }
    return files;
}

// The longest bare word that is accepted. WordTooLong adds one more character, making 8096, and
// expects "string too long". These strings are defined above the table because objects in one
// source file are initialized in order, and the table copies them.
const std::string kLongWord(8095, 'w');
// With the slash in front this makes a path of 1101 characters, and the default socket, log and
// database paths below it are longer still. The record expects each of them uncut.
const std::string kLongDir(1100, 'd');
// The longest quoted string that is accepted, one character shorter than the longest bare word.
// QuotedStringTooLong adds one more, making 8095.
const std::string kLongQuoted(8094, 'q');

const conf_case kCases[] = {
    // Files and defaults.
    {.name = "MissingFileGivesDefaults", .files = {}, .record = ""},
    {.name = "EmptyFile", .files = {{"skerryd.conf", ""}}, .record = ""},
    {.name = "FileThatCannotBeExamined",
     .files = {{"plain", ""}},
     .record = "FAIL",
     .reports = {"open(@D/plain/skerryd.conf): Not a directory"},
     .path = "plain/skerryd.conf"},
    {.name = "DirectoryIsNoConfiguration",
     .files = {{"dir/x", ""}},
     .record = "FAIL",
     .reports = {"@D/dir: not a regular file"},
     .path = "dir"},
    {.name = "DeviceIsNoConfiguration",
     .files = {},
     .record = "FAIL",
     .reports = {"/dev/zero: not a regular file"},
     .path = "/dev/zero"},

    // Statements.
    {.name = "EveryStatement",
     .files = {{"skerryd.conf", "maildir \"/var/mail/u\"\n"
                                "socket s.sock\n"
                                "tasks 4\n"
                                "trim-size 1000\n"
                                "suffixes \".mh\" \".txt\"\n"
                                "folders inbox \"+work\" \"!trash\"\n"
                                "log path x.log rotate size 100000 count 3\n"
                                "database path a path b\n"
                                "debug level 2\n"
                                "guess-parid\n"
                                "monitor disable delay 300\n"}},
     .record = "debug=2 socket=/var/mail/u/s.sock log=/var/mail/u/x.log rotate_size=100000 "
               "rotate_count=3 trim=1000 db=/var/mail/u/b tasks=4 maildir=/var/mail/u "
               "suffixes=[.mh][.txt] folders=[inbox][+work][!trash] monitor=0 delay=300 "
               "guess_parid=1"},
    {.name = "LaterStatementsOverride",
     .files = {{"skerryd.conf", "tasks 1\ntasks 2\nfolders a b\nfolders c\nsuffixes x\n"
                                "monitor disable\nmonitor\n"}},
     .record = "tasks=2 suffixes=[x] folders=[c]"},
    {.name = "LogOptionsInAnyOrder",
     .files = {{"skerryd.conf", "log rotate size 100000 count 3 path x.log\n"}},
     .record = "log=/home/u/Mail/x.log rotate_size=100000 rotate_count=3"},
    {.name = "LogAloneAndLogRotateAlone",
     .files = {{"skerryd.conf", "log\nlog rotate\nlog path\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:2: syntax error",
                 "@D/skerryd.conf:3: syntax error"}},
    {.name = "MonitorDelayKeepsMonitoringOn",
     .files = {{"skerryd.conf", "monitor delay 300\n"}},
     .record = "delay=300"},
    {.name = "MonitorDisableAndDelay",
     .files = {{"skerryd.conf", "monitor delay 1 disable delay 300\n"}},
     .record = "monitor=0 delay=300"},
    {.name = "MonitorTurnsItOnAgain",
     .files = {{"skerryd.conf", "monitor disable\nmonitor\n"}},
     .record = ""},
    {.name = "MonitorDelayNeedsANumber",
     .files = {{"skerryd.conf", "monitor delay\nmonitor enable\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:2: syntax error"}},
    {.name = "UpdateOnStartDisable",
     .files = {{"skerryd.conf", "update-on-start disable\n"}},
     .record = "update_on_start=0"},
    {.name = "UpdateOnStartTurnsItOnAgain",
     .files = {{"skerryd.conf", "update-on-start disable\nupdate-on-start\n"}},
     .record = ""},
    {.name = "ErrorsOnLines3And7",
     .files = {{"skerryd.conf", "tasks 1\n\nbogus\ntasks 2\n# fine\n\ntasks two\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:3: syntax error", "@D/skerryd.conf:7: syntax error"}},

    // Paths.
    {.name = "RelativeMaildirIsUnderHome",
     .files = {{"skerryd.conf", "maildir Other\n"}},
     .record = "socket=/home/u/Other/.skerry.sock log=/home/u/Other/skerryd.log "
               "db=/home/u/Other/casket maildir=/home/u/Other"},
    {.name = "RelativeAndAbsolutePaths",
     .files = {{"skerryd.conf",
                "database path db/index\nlog path \"/var/log/s.log\"\nsocket \"/tmp/s.sock\"\n"}},
     .record = "socket=/tmp/s.sock log=/var/log/s.log db=/home/u/Mail/db/index"},
    // Resolved paths are never cut; start-up refuses what it cannot hold.
    {.name = "LongPathsAreResolvedWhole",
     .files = {{"skerryd.conf", "maildir \"/" + kLongDir + "\"\n"}},
     .record = "socket=/" + kLongDir + "/.skerry.sock log=/" + kLongDir + "/skerryd.log db=/" + kLongDir +
               "/casket maildir=/" + kLongDir},
    {.name = "SlashBangAndPlusCannotStartAWord",
     .files = {{"skerryd.conf", "maildir /var/mail\nfolders !trash\nfolders +inbox\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:2: syntax error",
                 "@D/skerryd.conf:3: syntax error"}},

    // Lines, blanks, quotes and comments.
    {.name = "LastLineWithoutNewline", .files = {{"skerryd.conf", "tasks 7"}}, .record = "tasks=7"},
    {.name = "ContinuationJoinsLines",
     .files = {{"skerryd.conf", "folders a \\\n  b\ntasks\t\t 3\n"}},
     .record = "tasks=3 folders=[a][b]"},
    {.name = "ContinuationStillCountsLines",
     .files = {{"skerryd.conf", "folders a \\\n b\nbogus\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:3: syntax error"}},
    {.name = "BackslashBeforeOrdinaryCharacter",
     .files = {{"skerryd.conf", "folders a\\b\n"}},
     .record = "folders=[ab]"},
    {.name = "QuotedBlanksStayNewlinesGo",
     .files = {{"skerryd.conf", "folders \"a \t b\" 'c\nd'\n"}},
     .record = "folders=[a \t b][cd]"},
    {.name = "NewlineInQuotesIsCounted",
     .files = {{"skerryd.conf", "folders 'c\nd'\nbogus\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:3: syntax error"}},
    {.name = "QuoteEscapes",
     .files = {{"skerryd.conf", "folders \"x\\\"y\" 'a\\b' \"c\\\nd\" 'it''s'\n"}},
     .record = "folders=[x\"y][a\\b][cd][it][s]"},
    {.name = "CommentsAndQuotedHashAndDollar",
     .files = {{"skerryd.conf", "# comment\ntasks 3 # trailing\nfolders 'a#b' \"$x\"\n#end"}},
     .record = "tasks=3 folders=[a#b][$x]"},
    {.name = "KeywordValueMustBeQuoted",
     .files = {{"skerryd.conf", "folders \"log\"\nfolders log\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:2: syntax error"}},
    {.name = "QuoteRunsToEndOfFile",
     .files = {{"skerryd.conf", "tasks 1\nfolders \"abc\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:2: reached end of file while parsing quoted string",
                 "@D/skerryd.conf:2: syntax error"}},
    {.name = "NulOutsideQuotesIsAnError",
     .files = {{"skerryd.conf", "tasks 1\0\nfolders a\nbogus\n"s}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:3: syntax error"}},
    {.name = "NulInQuotesSkipsTheNextLine",
     .files = {{"skerryd.conf", "folders \"a\0b\"\nbogus\nbogus\n"s}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:1: syntax error",
                 "@D/skerryd.conf:3: syntax error"}},
    {.name = "LongestWordAndQuotedString",
     .files = {{"skerryd.conf", "folders " + kLongWord + " \"" + kLongQuoted + "\"\n"}},
     .record = "folders=[" + kLongWord + "][" + kLongQuoted + "]"},
    {.name = "WordTooLong",
     .files = {{"skerryd.conf", "folders " + kLongWord + "w\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: string too long", "@D/skerryd.conf:1: syntax error"}},
    {.name = "QuotedStringTooLong",
     .files = {{"skerryd.conf", "folders '" + kLongQuoted + "q'\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: string too long", "@D/skerryd.conf:1: syntax error"}},

    // Numbers.
    {.name = "NumbersAtTheLimits",
     .files = {{"skerryd.conf", "monitor delay 9223372036854775807\ntasks 65536\n"
                                "trim-size -9223372036854775808\ndebug level 4294967298\n"}},
     .record = "debug=2 tasks=65536 delay=9223372036854775807"},
    // Creating the parse slots of a larger number only exhausts memory.
    {.name = "TasksAboveTheLimit",
     .files = {{"skerryd.conf", "tasks 65537\ntasks 2000000000\ntasks 9223372036854775807\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: tasks 65537 is too many (at most 65536)",
                 "@D/skerryd.conf:2: tasks 2000000000 is too many (at most 65536)",
                 "@D/skerryd.conf:3: tasks 9223372036854775807 is too many (at most 65536)"}},
    {.name = "DatabaseShardsInAndOutOfRange",
     .files = {{"skerryd.conf", "database shards 1\ndatabase path \"/x\" shards 64\ndatabase shards 0\n"
                                "database shards 65\ndatabase shards -1\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:3: database shards 0 is out of range (1 to 64)",
                 "@D/skerryd.conf:4: database shards 65 is out of range (1 to 64)",
                 "@D/skerryd.conf:5: database shards -1 is out of range (1 to 64)"}},
    {.name = "DatabaseShards",
     .files = {{"skerryd.conf", "database shards 3\n"}},
     .record = "shards=3"},
    {.name = "DatabaseRemoteShards",
     .files = {{"skerryd.conf", "database remote \"127.0.0.1:7001\" \"[::1]:7002\" path \"/x\"\n"}},
     .record = "db=/x remote=[127.0.0.1:7001][[::1]:7002]"},
    {.name = "DatabaseRemoteNamesHostAndPortOnly",
     .files = {{"skerryd.conf", "database remote \"host:7001\" \"/tmp/db\" \":xapian-progsrv /tmp/db\"\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: database remote \"/tmp/db\" is not HOST:PORT",
                 "@D/skerryd.conf:1: database remote \":xapian-progsrv /tmp/db\" is not HOST:PORT"}},
    {.name = "MessageSizeWithinItsRange",
     .files = {{"skerryd.conf", "message-size 1\nmessage-size 2147483646\n"}},
     .record = "message_size=2147483646"},
    {.name = "MessageSizeOutOfItsRange",
     .files = {{"skerryd.conf", "message-size 0\nmessage-size 2147483647\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: message-size 0 is out of range (1 to 2147483646)",
                 "@D/skerryd.conf:2: message-size 2147483647 is out of range (1 to 2147483646)"}},
    {.name = "NumbersOutOfRange",
     .files = {{"skerryd.conf", "tasks 9223372036854775808\nbogus\ntasks -9223372036854775809\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: \"9223372036854775808\" invalid number: too large",
                 "@D/skerryd.conf:1: syntax error",
                 "@D/skerryd.conf:3: \"-9223372036854775809\" invalid number: too small",
                 "@D/skerryd.conf:3: syntax error"}},
    {.name = "NegativeAndZeroNumbers",
     .files = {{"skerryd.conf", "tasks -5\ndebug level -1\ntrim-size 0\n"}},
     .record = "debug=-1 tasks=-5"},
    {.name = "LoneMinusAndTrailingComma",
     .files = {{"skerryd.conf", "tasks -\ntasks 12,\ntasks 12ab\nfolders -x1\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error", "@D/skerryd.conf:2: syntax error",
                 "@D/skerryd.conf:3: syntax error", "@D/skerryd.conf:4: syntax error"}},
    {.name = "DigitsFollowedByLettersAreAWord",
     .files = {{"skerryd.conf", "v = 12ab\nfolders $v 10k\n"}},
     .record = "folders=[12ab][10k]"},
    {.name = "NumberAsFolderNeedsQuotes",
     .files = {{"skerryd.conf", "folders inbox 2019\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error"}},
    {.name = "QuotedNumberIsAFolder",
     .files = {{"skerryd.conf", "folders inbox \"2019\"\n"}},
     .record = "folders=[inbox][2019]"},

    // Macros.
    {.name = "MacroDefinedAndUsed",
     .files = {{"skerryd.conf", "n = inbox\nfolders $n \"$n\"\n"}},
     .record = "folders=[inbox][$n]"},
    {.name = "MacroRedefined",
     .files = {{"skerryd.conf", "n = a\nn = \"b c\"\nfolders $n\n"}},
     .record = "folders=[b][c]"},
    {.name = "MacroUndefinedSkipsTwoLines",
     .files = {{"skerryd.conf", "folders $nodir\nbogus\nbogus\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: macro 'nodir' not defined", "@D/skerryd.conf:1: syntax error",
                 "@D/skerryd.conf:3: syntax error"}},
    {.name = "MacroUsedBeforeItsDefinition",
     .files = {{"skerryd.conf", "folders $n\nn = x\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: macro 'n' not defined", "@D/skerryd.conf:1: syntax error"}},
    {.name = "MacroValueMustBeAString",
     .files = {{"skerryd.conf", "t = 10\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: syntax error"}},
    {.name = "QuotedMacroValueIsLexedAgain",
     .files = {{"skerryd.conf", "t = \"10\"\ntasks $t\n"}},
     .record = "tasks=10"},
    {.name = "MacroWithQuotedPathLosesItsQuotes",
     .files = {{"skerryd.conf", "dir = \"/var/mail\"\nmaildir $dir\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:2: syntax error"}},
    {.name = "EscapedQuotesKeepAMacroQuoted",
     .files = {{"skerryd.conf", "dir = \"\\\"/var/mail\\\"\"\nmaildir $dir\n"}},
     .record = "socket=/var/mail/.skerry.sock log=/var/mail/skerryd.log db=/var/mail/casket "
               "maildir=/var/mail"},
    {.name = "DollarStartingAMacroValue",
     .files = {{"skerryd.conf", "d = \"$x\"\nx = y\nfolders $d\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:3: syntax error"}},
    {.name = "DollarInsideAWord",
     .files = {{"skerryd.conf", "d = \"a$b\"\nfolders $d a$b\n"}},
     .record = "folders=[a$b][a$b]"},
    {.name = "MacroNameWithWhitespace",
     .files = {{"skerryd.conf", "\"a b\" = c\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: macro name cannot contain whitespace"}},
    {.name = "MacroBlanksDoNotEatAQuotedString",
     .files = {{"skerryd.conf", "v = \"a \"\nfolders $v\"  c\"\n"}},
     .record = "folders=[a][  c]"},

    // Includes.
    {.name = "IncludeReadsTheFileInPlace",
     .files = {{"skerryd.conf", "n = x\ntasks 1\ninclude \"@D/inc.conf\"\ntrim-size 5\n"},
               {"inc.conf", "tasks 3\nfolders $n"}},
     .record = "trim=5 tasks=3 folders=[x]"},
    {.name = "IncludeMissing",
     .files = {{"skerryd.conf", "include \"@D/none.conf\"\ntasks 3\n"}},
     .record = "FAIL",
     .reports = {"@D/none.conf: No such file or directory",
                 "@D/skerryd.conf:1: failed to include file @D/none.conf"}},
    {.name = "IncludedDirectoryCannotBeRead",
     .files = {{"skerryd.conf", "include \"@D/dir\"\ntasks 3\n"}, {"dir/x", ""}},
     .record = "FAIL",
     .reports = {"@D/dir: not a regular file", "@D/skerryd.conf:1: failed to include file @D/dir"}},
    // Neither has an end: reading one would never finish.
    {.name = "IncludedDevicesAreRefused",
     .files = {{"skerryd.conf", "include \"/dev/zero\"\ninclude \"/dev/urandom\"\ntasks 3\n"}},
     .record = "FAIL",
     .reports = {"/dev/zero: not a regular file", "@D/skerryd.conf:1: failed to include file /dev/zero",
                 "/dev/urandom: not a regular file",
                 "@D/skerryd.conf:2: failed to include file /dev/urandom"}},
    {.name = "IncludedFileReportsItsOwnLines",
     .files = {{"skerryd.conf", "tasks 1\ninclude \"@D/inc.conf\"\nbogus\n"},
               {"inc.conf", "\ntasks x\n"}},
     .record = "FAIL",
     .reports = {"@D/inc.conf:2: syntax error", "@D/skerryd.conf:3: syntax error"}},
    {.name = "QuoteRunsToEndOfIncludedFile",
     .files = {{"skerryd.conf", "include \"@D/inc.conf\"\ntasks 5\nbogus\n"},
               {"inc.conf", "\nfolders \"abc"}},
     .record = "FAIL",
     .reports = {"@D/inc.conf:2: reached end of file while parsing quoted string",
                 "@D/skerryd.conf:3: syntax error"}},
    {.name = "FileIncludingItself",
     .files = {{"skerryd.conf", "include \"@D/skerryd.conf\"\ninclude \"@D/skerryd.conf\"\n"}},
     .record = "FAIL",
     .reports = {"@D/skerryd.conf:1: include cycle: @D/skerryd.conf is already being read",
                 "@D/skerryd.conf:2: include cycle: @D/skerryd.conf is already being read"}},
    {.name = "IncludeCycleThroughAnotherFile",
     .files = {{"skerryd.conf", "include \"@D/inc.conf\"\n"},
               {"inc.conf", "tasks 1\ninclude \"@D/skerryd.conf\"\n"}},
     .record = "FAIL",
     .reports = {"@D/inc.conf:2: include cycle: @D/skerryd.conf is already being read"}},
    {.name = "SixteenNestedIncludes", .files = include_chain(16), .record = "tasks=1"},
    {.name = "SeventeenNestedIncludes",
     .files = include_chain(17),
     .record = "FAIL",
     .reports = {"@D/c16.conf:1: includes nested more than 16 deep: @D/c17.conf"}},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// conf_case. It makes failure messages show the case's name instead of the raw bytes of the
// struct.
void PrintTo(const conf_case &c, std::ostream *out)
{
    *out << c.name;
}

// Gives each case an empty directory and a known HOME. The files are written by the test body,
// since their text needs the final directory name.
class ConfLoad : public testing::TestWithParam<conf_case> {
protected:
    void SetUp() override
    {
        // The last argument replaces a HOME that is already set; otherwise relative mail
        // directories would depend on who runs the test.
        setenv("HOME", kHome, 1);
        // The process id and the case name keep test processes that run at the same time, and
        // cases within one process, out of each other's files.
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("conf_test." + std::to_string(getpid()) + "." + GetParam().name);
        // Clears what an earlier run with the same process id may have left. A directory that does
        // not exist is no error here.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_P(ConfLoad, GivesRecordOrReports)
{
    const conf_case &c = GetParam();
    // One string serves for both the file contents and the expected reports, so the two name the
    // directory in exactly the same way.
    const std::string dir = dir_.string();
    for (const conf_text &file : c.files) {
        std::filesystem::path path = dir_ / file.name;
        // Needed for names such as "dir/x": an output file stream does not create missing
        // directories.
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the load. Writing a std::string in binary mode keeps NUL bytes and
        // newlines as they are.
        std::ofstream(path, std::ios::binary) << with_dir(file.text, dir);
    }

    // Capturing covers the load alone, and it has to end before the first check so that
    // GoogleTest's own output is not swallowed.
    testing::internal::CaptureStderr();
    std::unique_ptr<skerryd_conf> conf = skerryd_conf_load((dir_ / c.path).c_str(), kMaildir);
    std::vector<std::string> reports = report_lines(testing::internal::GetCapturedStderr());

    std::vector<std::string> expected;
    // Reports name files under the directory, so they need the same expansion as the texts. The
    // record is compared as it stands and can name only fixed paths, such as those under /home/u.
    for (const std::string &line : c.reports)
        expected.push_back(with_dir(line, dir));
    EXPECT_EQ(reports, expected);
    // FAIL is no setting but a mark for a null result. Since the reports were compared first and
    // without stopping, a failing case shows both differences at once.
    if (c.record == "FAIL") {
        EXPECT_EQ(conf, nullptr);
    } else {
        // This one must stop the test, because the next line dereferences the pointer.
        ASSERT_NE(conf, nullptr);
        EXPECT_EQ(differences(*conf), c.record);
    }
}

// Case names become part of the test names, as in Texts/ConfLoad.GivesRecordOrReports/EmptyFile.
// GoogleTest accepts only letters, digits and underscores there and wants each name once, so a new
// row needs a unique name of that form.
INSTANTIATE_TEST_SUITE_P(Texts, ConfLoad, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<conf_case> &info) { return info.param.name; });

} // namespace
