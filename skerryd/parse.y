/*
 * The configuration grammar and its lexer: a stack of open files (the
 * configuration and what it includes), macros expanded by push-back, and
 * "file:line: message" reports.  Every error is counted and parsing goes on
 * at the next line, so one load reports every error of the file.
 */

%code requires {
#include <cstdint>
#include <vector>

// The strings of a "folders" or "suffixes" statement, each owned.
struct conf_list {
    std::vector<char *> items;
};
}

%code {
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <bsd/stdlib.h>

#include "est/database.h"
#include "skerryd/conf.h"
#include "skerryd/log.h"

namespace {

// Surround a macro's text in the push-back buffer; reading them toggles
// the expanding flag, so a macro's value cannot expand another macro.
constexpr int MACRO_BEGIN = 1;
constexpr int MACRO_END = 2;

// Room for a token's text; quoted strings and macro names keep two bytes
// less than words and numbers.
constexpr std::size_t TOKEN_BUF = 8096;
constexpr std::size_t QUOTED_MAX = TOKEN_BUF - 2;
constexpr std::size_t WORD_MAX = TOKEN_BUF - 1;

// Bounds a chain of includes even when every file in it is a different one.
constexpr int MAX_NESTED_INCLUDES = 16;

// Parse slots are small, but each holds a message in flight; beyond this
// the number only ever meant a typing error, and start-up would spend its
// time and memory creating them.
constexpr int64_t MAX_TASKS = 65536;
// The most shards the index layer makes a database of.
constexpr int64_t MAX_SHARDS = 64;
// The converter takes a message's size as an int.
constexpr int64_t MAX_MESSAGE_SIZE = 2147483646;

struct file_closer {
    void operator()(FILE *stream) const { fclose(stream); }
};

struct conf_file {
    std::unique_ptr<FILE, file_closer> stream;
    std::string name;
    std::string unget; // pushed-back characters, read back from the end
    bool end_seen = false;
    int line = 0;
    int errors = 0;
    bool read_failed = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The state of one load. Loading happens on the main thread before any
// other thread exists, and nothing of it outlives the load.
struct conf_load {
    std::list<conf_file> files; // the first file, then what it includes; the last is current
    bool expanding = false;
    int token_line = 0;
    std::map<std::string, std::string, std::less<>> macros;
    skerryd_conf *conf = nullptr;

    conf_file &current() { return files.back(); }
    bool at_first() const { return files.size() == 1; }
};

conf_load load;

int yylex(union YYSTYPE *lval);
// The parser's lookahead value starts zeroed: an optimising GCC otherwise
// warns that a token without a value copies an uninitialised one.
#define YY_INITIAL_VALUE(Value) Value
void yyerror(const char *format, ...) __attribute__((format(printf, 1, 2)));

bool conf_include(const char *path);
void macro_define(const char *name, const char *value);
void replace_string(std::string *field, char *value);
void replace_list(std::vector<std::string> *field, conf_list *list);
conf_list *list_append(conf_list *list, char *item);
void list_free(conf_list *list);

} // namespace
}

%define api.pure full

%union {
    int64_t number;
    char *string;
    conf_list *list;
}

%token TOK_COUNT TOK_DATABASE TOK_DEBUG TOK_DELAY TOK_DISABLE TOK_FOLDERS
%token TOK_GUESS_PARID TOK_INCLUDE TOK_LEVEL TOK_LOG TOK_MAILDIR TOK_MONITOR
%token TOK_PATH TOK_ROTATE TOK_SIZE TOK_SOCKET TOK_SUFFIXES TOK_TASKS
%token TOK_REMOTE
%token TOK_TRIM_SIZE TOK_SHARDS TOK_MESSAGE_SIZE TOK_UPDATE_ON_START TOK_ERROR
%token <string> TOK_STRING
%token <number> TOK_NUMBER
%type <list> strings

%destructor { free($$); } <string>
%destructor { list_free($$); } <list>

%%

grammar
    : %empty
    | grammar '\n'
    | grammar include '\n'
    | grammar definition '\n'
    | grammar statement '\n'
    /* Reset the error state so that a bad line right after another bad
       line is reported too. */
    | grammar error '\n' { yyerrok; }
    ;

include
    : TOK_INCLUDE TOK_STRING {
        bool included = conf_include($2);
        free($2);
        if (!included)
            YYERROR;
    }
    ;

definition
    : TOK_STRING '=' TOK_STRING {
        macro_define($1, $3);
        free($1);
        free($3);
    }
    ;

statement
    : TOK_MAILDIR TOK_STRING {
        replace_string(&load.conf->maildir, $2);
        const char *home = getenv("HOME");
        skerryd_conf_resolve(&load.conf->maildir, home != nullptr ? home : "");
    }
    | TOK_SOCKET TOK_STRING { replace_string(&load.conf->sock_path, $2); }
    | TOK_TASKS TOK_NUMBER {
        if ($2 > MAX_TASKS) {
            yyerror("tasks %lld is too many (at most %lld)", static_cast<long long>($2),
                    static_cast<long long>(MAX_TASKS));
            YYERROR;
        }
        load.conf->tasks = static_cast<int>($2);
    }
    | TOK_TRIM_SIZE TOK_NUMBER { load.conf->trim_size = static_cast<int>($2); }
    | TOK_MESSAGE_SIZE TOK_NUMBER {
        if ($2 < 1 || $2 > MAX_MESSAGE_SIZE) {
            yyerror("message-size %lld is out of range (1 to %lld)", static_cast<long long>($2),
                    static_cast<long long>(MAX_MESSAGE_SIZE));
            YYERROR;
        }
        load.conf->message_size = $2;
    }
    | TOK_SUFFIXES strings { replace_list(&load.conf->suffixes, $2); }
    | TOK_FOLDERS strings { replace_list(&load.conf->folders, $2); }
    | TOK_LOG log_options
    | TOK_DATABASE database_options
    | TOK_DEBUG TOK_LEVEL TOK_NUMBER { load.conf->debug_level = static_cast<int>($3); }
    | TOK_MONITOR { load.conf->monitor = true; }
    | TOK_MONITOR monitor_options
    | TOK_GUESS_PARID { load.conf->guess_parid = true; }
    | TOK_UPDATE_ON_START { load.conf->update_on_start = true; }
    | TOK_UPDATE_ON_START TOK_DISABLE { load.conf->update_on_start = false; }
    ;

strings
    : TOK_STRING { $$ = list_append(nullptr, $1); }
    | strings TOK_STRING { $$ = list_append($1, $2); }
    ;

log_options
    : log_option
    | log_options log_option
    ;

log_option
    : TOK_PATH TOK_STRING { replace_string(&load.conf->log_path, $2); }
    | TOK_ROTATE rotate_options
    ;

rotate_options
    : rotate_option
    | rotate_options rotate_option
    ;

rotate_option
    : TOK_COUNT TOK_NUMBER { load.conf->log_rotate_count = static_cast<int>($2); }
    | TOK_SIZE TOK_NUMBER { load.conf->log_rotate_size = static_cast<int>($2); }
    ;

database_options
    : database_option
    | database_options database_option
    ;

database_option
    : TOK_PATH TOK_STRING { replace_string(&load.conf->db_path, $2); }
    | TOK_REMOTE strings {
        bool valid = $2->items.size() <= static_cast<std::size_t>(MAX_SHARDS);
        for (const char *server : $2->items)
            if (!est::is_remote_server(server)) {
                yyerror("database remote \"%s\" is not HOST:PORT", server);
                valid = false;
            }
        if (!valid) {
            if ($2->items.size() > static_cast<std::size_t>(MAX_SHARDS))
                yyerror("database remote: more than %lld servers", static_cast<long long>(MAX_SHARDS));
            list_free($2);
            YYERROR;
        }
        replace_list(&load.conf->db_remote, $2);
    }
    | TOK_SHARDS TOK_NUMBER {
        if ($2 < 1 || $2 > MAX_SHARDS) {
            yyerror("database shards %lld is out of range (1 to %lld)", static_cast<long long>($2),
                    static_cast<long long>(MAX_SHARDS));
            YYERROR;
        }
        load.conf->db_shards = static_cast<int>($2);
    }
    ;

monitor_options
    : monitor_option
    | monitor_options monitor_option
    ;

monitor_option
    : TOK_DISABLE { load.conf->monitor = false; }
    | TOK_DELAY TOK_NUMBER { load.conf->monitor_delay = $2; }
    ;

%%

namespace {

// Character classes of the POSIX locale, independent of whatever locale
// the process runs in.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alnum(int c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_punct(int c) { return c > ' ' && c < 0x7f && !is_alnum(c); }

bool ends_number(int c)
{
    return is_space(c) || c == ')' || c == ',' || c == '/' || c == '}' || c == '=';
}

bool in_word(int c)
{
    return is_alnum(c) || (is_punct(c) && strchr("(){}!=#,", c) == nullptr);
}

struct keyword {
    const char *name;
    int token;
};

// Sorted for bsearch.
constexpr keyword keywords[] = {
    {"count", TOK_COUNT},
    {"database", TOK_DATABASE},
    {"debug", TOK_DEBUG},
    {"delay", TOK_DELAY},
    {"disable", TOK_DISABLE},
    {"folders", TOK_FOLDERS},
    {"guess-parid", TOK_GUESS_PARID},
    {"include", TOK_INCLUDE},
    {"level", TOK_LEVEL},
    {"log", TOK_LOG},
    {"maildir", TOK_MAILDIR},
    {"message-size", TOK_MESSAGE_SIZE},
    {"monitor", TOK_MONITOR},
    {"path", TOK_PATH},
    {"remote", TOK_REMOTE},
    {"rotate", TOK_ROTATE},
    {"shards", TOK_SHARDS},
    {"size", TOK_SIZE},
    {"socket", TOK_SOCKET},
    {"suffixes", TOK_SUFFIXES},
    {"tasks", TOK_TASKS},
    {"trim-size", TOK_TRIM_SIZE},
    {"update-on-start", TOK_UPDATE_ON_START},
};
static_assert(std::is_sorted(std::begin(keywords), std::end(keywords),
                             [](const keyword &a, const keyword &b) {
                                 return std::string_view(a.name) < std::string_view(b.name);
                             }));

int keyword_lookup(const char *word)
{
    auto compare = [](const void *k, const void *e) {
        return strcmp(static_cast<const char *>(k), static_cast<const keyword *>(e)->name);
    };
    const void *found = bsearch(word, keywords, std::size(keywords), sizeof(keywords[0]), compare);
    return found != nullptr ? static_cast<const keyword *>(found)->token : TOK_STRING;
}

void yyerror(const char *format, ...)
{
    load.current().errors++;
    va_list ap;
    va_start(ap, format);
    char *message;
    int n = vasprintf(&message, format, ap);
    va_end(ap);
    if (n == -1) {
        skerryd_log(LOG_CRIT, "yyerror vasprintf");
        abort();
    }
    skerryd_log(LOG_CRIT, "%s:%d: %s", load.current().name.c_str(), load.token_line, message);
    free(message);
}

// The token in progress ends on the line being left.
void count_line()
{
    load.token_line = load.current().line++;
}

int read_raw(conf_file &file)
{
    for (;;) {
        int c;
        if (!file.unget.empty()) {
            c = static_cast<unsigned char>(file.unget.back());
            file.unget.pop_back();
        } else {
            c = getc(file.stream.get());
            if (c == EOF && ferror(file.stream.get()) && !file.read_failed) {
                // A file that cannot be read must not pass for an empty one.
                int saved = errno;
                file.read_failed = true;
                load.token_line = file.line;
                yyerror("read error: %s", strerror(saved));
            }
        }
        if (c == MACRO_BEGIN)
            load.expanding = true;
        else if (c == MACRO_END)
            load.expanding = false;
        else
            return c;
    }
}

void lungetc(int c)
{
    if (c != EOF)
        load.current().unget.push_back(static_cast<char>(c));
}

// Back to the including file, which takes over the errors counted here.
void conf_pop_file()
{
    int errors = load.current().errors;
    load.files.pop_back();
    if (!load.files.empty())
        load.current().errors += errors;
}

// Outside quotes (quote 0) a backslash escapes the next character or joins
// the next line, runs of blanks read as one, and every file ends with a
// newline even when its last line has none. Inside quotes bytes come as
// they are; the end of an included file closes the string.
int conf_getc(int quote)
{
    for (;;) {
        conf_file &file = load.current();
        int c = read_raw(file);
        if (quote != 0) {
            if (c != EOF)
                return c;
            yyerror("reached end of file while parsing quoted string");
            if (load.at_first())
                return EOF;
            conf_pop_file();
            return quote;
        }

        while (c == '\\') {
            int next = read_raw(file);
            if (next != '\n') {
                c = next;
                break;
            }
            count_line();
            c = read_raw(file);
        }

        if (c == ' ' || c == '\t') {
            // Blanks still waiting in the push-back buffer come before the
            // stream's, so only fold the stream's when the buffer is empty.
            if (file.unget.empty()) {
                int next;
                while ((next = getc(file.stream.get())) == ' ' || next == '\t') {
                }
                ungetc(next, file.stream.get());
            }
            return ' ';
        }

        if (c != EOF)
            return c;
        if (!file.end_seen) {
            file.end_seen = true;
            return '\n';
        }
        if (load.at_first())
            return EOF;
        conf_pop_file();
    }
}

int conf_skip_line()
{
    int c;
    while ((c = conf_getc(0)) != EOF) {
        if (c == '\n') {
            count_line();
            break;
        }
    }
    return TOK_ERROR;
}

// Only a regular file has an end: a device or a FIFO would be read for
// ever, and opening a FIFO would already wait for a writer.
FILE *open_regular_file(const char *path, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        skerryd_log(LOG_WARNING, "%s: %m", path);
        return nullptr;
    }
    if (fstat(fd, st) == -1) {
        skerryd_log(LOG_WARNING, "%s: %m", path);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st->st_mode)) {
        skerryd_log(LOG_WARNING, "%s: not a regular file", path);
        close(fd);
        return nullptr;
    }
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        skerryd_log(LOG_WARNING, "%s: %m", path);
        close(fd);
    }
    return stream;
}

conf_file *conf_push_file(const char *path)
{
    struct stat st;
    FILE *stream = open_regular_file(path, &st);
    if (stream == nullptr)
        return nullptr;
    conf_file &file = load.files.emplace_back();
    file.stream.reset(stream);
    file.name = path;
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.line = load.at_first() ? 1 : 0;
    return &file;
}

bool being_read(const conf_file &file)
{
    for (const conf_file &open : load.files) {
        if (&open != &file && open.dev == file.dev && open.ino == file.ino)
            return true;
    }
    return false;
}

// Switches reading to the file at path; the newline pushed onto it ends
// the include statement, and reading goes on after the include line once
// the file is done.
bool conf_include(const char *path)
{
    if (load.files.size() > static_cast<std::size_t>(MAX_NESTED_INCLUDES)) {
        yyerror("includes nested more than %d deep: %s", MAX_NESTED_INCLUDES, path);
        return false;
    }
    conf_file *file = conf_push_file(path);
    if (file == nullptr) {
        yyerror("failed to include file %s", path);
        return false;
    }
    if (being_read(*file)) {
        conf_pop_file();
        yyerror("include cycle: %s is already being read", path);
        return false;
    }
    lungetc('\n');
    return true;
}

const char *macro_lookup(const char *name)
{
    auto found = load.macros.find(std::string_view(name));
    return found != load.macros.end() ? found->second.c_str() : nullptr;
}

void macro_define(const char *name, const char *value)
{
    for (const char *p = name; *p != '\0'; p++) {
        if (is_space(static_cast<unsigned char>(*p))) {
            yyerror("macro name cannot contain whitespace");
            return;
        }
    }
    load.macros.insert_or_assign(name, value);
}

int lex_quoted(int quote, union YYSTYPE *lval)
{
    char buf[TOKEN_BUF];
    std::size_t len = 0;
    for (;;) {
        int c = conf_getc(quote);
        if (c == EOF)
            return 0;
        if (c == '\n') {
            count_line();
            continue;
        }
        if (c == '\\') {
            int next = conf_getc(quote);
            if (next == EOF)
                return 0;
            if (next == '\n') {
                count_line();
                continue;
            }
            if (next == quote)
                c = next;
            else
                lungetc(next);
        } else if (c == quote) {
            break;
        } else if (c == '\0') {
            yyerror("syntax error");
            return conf_skip_line();
        }
        if (len >= QUOTED_MAX) {
            yyerror("string too long");
            return conf_skip_line();
        }
        buf[len++] = static_cast<char>(c);
    }
    buf[len] = '\0';
    lval->string = strdup_or_abort(buf);
    return TOK_STRING;
}

// Reads a macro name after "$" and pushes its value back between markers,
// so that the value is lexed as if it were written in its place. Returns
// 0 when the value is in place, -1 at the end of the input, else the token
// to return.
int expand_macro()
{
    char name[TOKEN_BUF];
    std::size_t len = 0;
    int c;
    for (;;) {
        c = conf_getc(0);
        if (c == EOF)
            return -1;
        if (len >= QUOTED_MAX) {
            yyerror("string too long");
            return conf_skip_line();
        }
        if (!is_alnum(c) && c != '_')
            break;
        name[len++] = static_cast<char>(c);
    }
    name[len] = '\0';
    lungetc(c);
    const char *value = macro_lookup(name);
    if (value == nullptr) {
        yyerror("macro '%s' not defined", name);
        return conf_skip_line();
    }
    lungetc(MACRO_END);
    for (std::size_t i = strlen(value); i > 0; i--)
        lungetc(static_cast<unsigned char>(value[i - 1]));
    lungetc(MACRO_BEGIN);
    return 0;
}

int yylex(union YYSTYPE *lval)
{
    char buf[TOKEN_BUF];
    std::size_t len = 0;
    int c;

    for (;;) {
        while ((c = conf_getc(0)) == ' ' || c == '\t') {
        }
        load.token_line = load.current().line;
        if (c != '$' || load.expanding)
            break;
        int token = expand_macro();
        if (token == -1)
            return 0;
        if (token != 0)
            return token;
    }

    if (c == '#') {
        while ((c = conf_getc(0)) != '\n' && c != EOF) {
        }
    }

    if (c == '\'' || c == '"')
        return lex_quoted(c, lval);

    if (c == '-' || is_digit(c)) {
        do {
            buf[len++] = static_cast<char>(c);
            if (len > WORD_MAX) {
                yyerror("string too long");
                return conf_skip_line();
            }
        } while ((c = conf_getc(0)) != EOF && is_digit(c));
        lungetc(c);
        if (len == 1 && buf[0] == '-')
            return '-';
        if (c == EOF || ends_number(c)) {
            buf[len] = '\0';
            const char *errstr;
            long long number = strtonum(buf, LLONG_MIN, LLONG_MAX, &errstr);
            if (errstr != nullptr) {
                yyerror("\"%s\" invalid number: %s", buf, errstr);
                return conf_skip_line();
            }
            lval->number = number;
            return TOK_NUMBER;
        }
        // Not a number after all (10k): read it again as a word.
        while (len > 1)
            lungetc(static_cast<unsigned char>(buf[--len]));
        c = static_cast<unsigned char>(buf[0]);
        len = 0;
        if (c == '-')
            return c;
    }

    if (is_alnum(c) || c == ':' || c == '_') {
        do {
            buf[len++] = static_cast<char>(c);
            if (len > WORD_MAX) {
                yyerror("string too long");
                return conf_skip_line();
            }
        } while ((c = conf_getc(0)) != EOF && in_word(c));
        lungetc(c);
        buf[len] = '\0';
        int token = keyword_lookup(buf);
        if (token == TOK_STRING)
            lval->string = strdup_or_abort(buf);
        return token;
    }

    if (c == EOF)
        return 0;
    if (c == '\n') {
        count_line();
        return c;
    }
    // As a character token a NUL would read as the end of the input and
    // silently drop the rest of the file.
    if (c == '\0')
        return TOK_ERROR;
    return c;
}

void replace_string(std::string *field, char *value)
{
    *field = value;
    free(value);
}

void list_free(conf_list *list)
{
    if (list == nullptr)
        return;
    for (char *item : list->items)
        free(item);
    delete list;
}

// A list ends at its first empty string.
void replace_list(std::vector<std::string> *field, conf_list *list)
{
    field->clear();
    for (char *item : list->items) {
        if (*item == '\0')
            break;
        field->emplace_back(item);
    }
    list_free(list);
}

conf_list *list_append(conf_list *list, char *item)
{
    if (list == nullptr)
        list = new conf_list;
    list->items.push_back(item);
    return list;
}

} // namespace

int skerryd_conf_parse(const char *path, skerryd_conf *conf)
{
    load = conf_load{};
    load.conf = conf;
    if (conf_push_file(path) == nullptr)
        return -1;
    yyparse();

    while (!load.at_first())
        conf_pop_file();
    int errors = load.current().errors;
    load = conf_load{};
    return errors;
}
