// skerry-index: looks into and repairs the index database without the daemon.
#include <bsd/stdlib.h>
#include <stdio.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "est/database.h"
#include "skerry/version.h"
#include "tools/draft.h"

namespace {

// Status for a malformed command line, kept apart from the 1 that the commands return when a file
// or the database fails.
constexpr int EXIT_USAGE = 64;

const char usage_text[] =
    "usage: skerry-index draft FILE...\n"
    "       skerry-index info DB\n"
    "       skerry-index put DB DRAFT...\n"
    "       skerry-index search DB [-attr EXPR]... [-ord EXPR] [-max N] [-json [-show NAME]...] PHRASE\n"
    "       skerry-index get DB [-json] ID\n"
    "       skerry-index check DB\n"
    "       skerry-index rebuild DB\n"
    "       skerry-index -V\n";

// Hands back the exit status so that a command can reject its arguments with a plain "return
// usage()".
int usage()
{
    fputs(usage_text, stderr);
    return EXIT_USAGE;
}

// The attribute lets the compiler check the arguments against the format, counting fmt as argument
// 1 and the values from 2. Text that comes from outside, such as a path, has to go through %s and
// never be the format itself.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("skerry-index: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// A directory that holds no casket is mended by the daemon's next update.
void advise_fresh_casket(const char *path)
{
    warn("%s: \"skerryctl update\" creates it afresh and indexes the mail", path);
}

// The layer's detail (which shard, which file) follows the code's text when
// it says more.
void warn_db(const char *path, int ecode, const std::string &detail)
{
    if (detail.empty())
        warn("%s: %s", path, est::err_msg(ecode));
    else
        warn("%s: %s (%s)", path, est::err_msg(ecode), detail.c_str());
}

// Returns null after it has already printed the reason, so callers just return 1. Detail is filled
// through the pointer in the options and has to outlive the open call.
std::unique_ptr<est::Database> open_db(const char *path, int mode)
{
    int ecode;
    std::string detail;
    est::OpenOptions how;
    how.message = &detail;
    auto db = est::Database::open(path, mode, &ecode, how);
    if (!db)
        warn_db(path, ecode, detail);
    // ERRNODB alone is not enough here: the advice is printed only when the layer also supplied a
    // detail. cmd_rebuild gives the same advice on the code alone.
    if (!db && ecode == est::ERRNODB && !detail.empty())
        advise_fresh_casket(path);
    return db;
}

// A decimal number from 0 to INT_MAX; false for anything else.
bool read_count(const char *s, int *out)
{
    // strtonum by itself would skip leading blanks and take a sign, so " 5" and "+5" are stopped
    // here. An empty string fails too, since its first character is the terminator.
    if (*s < '0' || *s > '9') // no sign, no blanks
        return false;
    const char *bad = nullptr;
    // Trailing characters and values out of range both set bad: "12x" and "2147483648" are
    // refused, "2147483647" passes. The limit is what makes the narrowing to int below lossless.
    long long v = strtonum(s, 0, INT_MAX, &bad);
    if (bad)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Turns a failed close into exit status 1, so a command whose own work succeeded still reports it.
int close_db(est::Database &db, const char *path)
{
    int ecode;
    if (!db.close(&ecode)) {
        warn("%s: %s", path, est::err_msg(ecode));
        return 1;
    }
    return 0;
}

int cmd_info(int argc, char **argv)
{
    if (argc != 1)
        return usage();
    auto db = open_db(argv[0], est::DBREADER);
    if (!db)
        return 1;
    printf("path: %s\n", argv[0]);
    printf("schema: %d\n", db->schema_version());
    printf("documents: %d\n", db->doc_num());
    for (const std::string &expr : db->attr_index_exprs())
        printf("index: %s\n", expr.c_str());
    for (const est::Database::ShardInfo &shard : db->shards()) {
        // A remote shard is listed without a byte size; only the local form prints one.
        if (shard.remote)
            printf("shard: remote %s %d documents", shard.path.c_str(), shard.documents);
        else
            printf("shard: %s %d documents %lld bytes", shard.path.c_str(), shard.documents, shard.bytes);
        // One nonzero size is enough to print both, attribute dictionary first: sizes 0 and 4096
        // give "dictionaries 0+4096 bytes". Either branch ends the line begun above.
        if (shard.attr_dictionary_bytes || shard.text_dictionary_bytes)
            printf(", dictionaries %lld+%lld bytes\n", shard.attr_dictionary_bytes, shard.text_dictionary_bytes);
        else
            printf(", no dictionaries\n");
    }
    return close_db(*db, argv[0]);
}

bool read_file(const char *path, std::string *out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        warn("%s: %s", path, strerror(errno));
        return false;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    *out = buf.str();
    return true;
}

int cmd_put(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    auto db = open_db(argv[0], est::DBWRITER | est::DBCREAT);
    if (!db)
        return 1;
    // Remembers a failure while the loop goes on: a draft that can't be read, lacks @uri or is
    // refused by the database doesn't keep the later ones from being stored.
    int status = 0;
    for (int i = 1; i < argc; i++) {
        std::string text;
        if (!read_file(argv[i], &text)) {
            status = 1;
            continue;
        }
        std::unique_ptr<est::Document> doc = est::Document::from_draft(text);
        const std::string *uri = doc->attr("@uri");
        if (!uri) {
            warn("%s: no @uri attribute", argv[i]);
            status = 1;
            continue;
        }
        if (!db->put_doc(*doc, 0)) {
            warn("%s: %s", argv[i], est::err_msg(db->error()));
            status = 1;
            continue;
        }
        printf("%d\t%s\n", doc->id(), uri->c_str());
    }
    // close_db runs whatever status holds, because | evaluates both sides. Both are 0 or 1, so the
    // result is 1 if either failed.
    return close_db(*db, argv[0]) | status;
}

// One JSON value per line. Stored text is UTF-8 by construction; anything
// else is replaced rather than failing the whole listing.
void print_json_line(const nlohmann::json &value)
{
    // The indent of -1 keeps the value on a single line, and line breaks inside strings are
    // escaped, so a reader can split the output at newlines. With the default handler, dump would
    // throw on invalid UTF-8.
    std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    line += '\n';
    fputs(line.c_str(), stdout);
}

// Keeps a missing attribute (null) distinct from one that is present but empty ("").
nlohmann::json json_or_null(const std::string *text)
{
    return text != nullptr ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A hit for scripts: its id, its URI and the attributes asked for (null
// when the document lacks one or cannot be read).
nlohmann::json hit_json(int id, const est::Document *doc, const std::vector<std::string> &shown)
{
    nlohmann::json hit = {{"id", id}, {"uri", json_or_null(doc ? doc->attr("@uri") : nullptr)}};
    // The "attrs" key appears only when -show was given. A name asked for twice yields one entry,
    // as the second assignment overwrites the first.
    if (!shown.empty()) {
        nlohmann::json attrs = nlohmann::json::object();
        for (const std::string &name : shown)
            attrs[name] = json_or_null(doc ? doc->attr(name) : nullptr);
        hit["attrs"] = std::move(attrs);
    }
    return hit;
}

int cmd_search(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *path = argv[0];
    est::Condition cond;
    bool json = false;
    std::vector<std::string> shown;
    // The last argument is always the phrase, whatever it looks like.
    int i = 1;
    // Stops short of the last argument, so "search DB -json" looks for the phrase "-json" instead
    // of setting the option.
    while (i < argc - 1) {
        std::string opt = argv[i];
        if (opt == "-json") {
            json = true;
            i++;
            continue;
        }
        // An option's value must come before the phrase. For "DB -max hello" argc is 3 and i is 1,
        // so the loop breaks with i short of argc - 1 and the check below prints the usage.
        if (i + 1 >= argc - 1)
            break;
        const char *value = argv[i + 1];
        if (opt == "-attr") {
            cond.add_attr(value);
        } else if (opt == "-ord") {
            cond.set_order(value);
        } else if (opt == "-show") {
            shown.emplace_back(value);
        } else if (opt == "-max") {
            int max;
            if (!read_count(value, &max))
                return usage();
            cond.set_max(max);
        } else {
            break;
        }
        i += 2;
    }
    // Any break above leaves i before the phrase, which covers unknown options and missing values
    // alike. The -show rule is tested only here so that -show may come before -json.
    if (i != argc - 1 || (!shown.empty() && !json))
        return usage();
    cond.set_phrase(argv[i]);
    auto db = open_db(path, est::DBREADER);
    if (!db)
        return 1;
    std::optional<std::vector<int>> ids = db->search(cond);
    // No value means the search failed; an empty list is a success that prints nothing.
    if (!ids) {
        warn("search failed: %s", est::err_msg(db->error()));
        return 1;
    }
    for (int id : *ids) {
        // A hit whose document can't be loaded is still listed, with a null URI in JSON or an
        // empty one in plain output.
        auto doc = db->get_doc(id, est::GDNOTEXT);
        if (json) {
            print_json_line(hit_json(id, doc.get(), shown));
            continue;
        }
        const std::string *uri = doc ? doc->attr("@uri") : nullptr;
        printf("%d\t%s\n", id, uri ? uri->c_str() : "");
    }
    return close_db(*db, path);
}

nlohmann::json document_json(const est::Document &doc)
{
    return {{"id", doc.id()},
            {"uri", json_or_null(doc.attr("@uri"))},
            {"attrs", doc.attrs()},
            {"texts", doc.texts()},
            {"hidden_texts", doc.hidden_texts()}};
}

int cmd_get(int argc, char **argv)
{
    // The flag is recognised only between DB and ID. "get DB 7 -json" leaves json false, so three
    // arguments don't match the expected two and the usage is printed.
    bool json = argc == 3 && std::strcmp(argv[1], "-json") == 0;
    int id;
    if (argc != (json ? 3 : 2) || !read_count(argv[argc - 1], &id))
        return usage();
    auto db = open_db(argv[0], est::DBREADER);
    if (!db)
        return 1;
    auto doc = db->get_doc(id, 0);
    if (!doc) {
        warn("%d: %s", id, est::err_msg(db->error()));
        return 1;
    }
    if (json)
        print_json_line(document_json(*doc));
    else
        fputs(doc->dump_draft().c_str(), stdout);
    return close_db(*db, argv[0]);
}

int cmd_check(int argc, char **argv)
{
    if (argc != 1)
        return usage();
    auto db = open_db(argv[0], est::DBREADER);
    if (!db)
        return 1;
    std::vector<std::string> report;
    if (!db->check(&report)) {
        warn_db(argv[0], db->error(), db->error_message());
        return 1;
    }
    for (const std::string &line : report)
        printf("%s\n", line.c_str());
    // Problems found give status 1, just like a check that could not run; the report on stdout
    // tells the two apart.
    if (!report.empty()) {
        warn("%s: %zu problems found; \"skerry-index rebuild\" re-creates the database", argv[0],
             report.size());
        return 1;
    }
    printf("%s: %d documents, no problems found\n", argv[0], db->doc_num());
    return close_db(*db, argv[0]);
}

int cmd_rebuild(int argc, char **argv)
{
    if (argc != 1)
        return usage();
    int ecode;
    std::string detail;
    est::Database::RebuildOutcome outcome;
    const bool ok = est::Database::rebuild(argv[0], &outcome, &ecode, &detail);
    // Printed before ok is looked at, so the notes gathered by a failed rebuild are shown as well.
    for (const std::string &line : outcome.notes)
        printf("%s\n", line.c_str());
    if (!ok) {
        warn_db(argv[0], ecode, detail);
        if (ecode == est::ERRNODB)
            advise_fresh_casket(argv[0]);
        return 1;
    }
    printf("%s: rebuilt, %d documents", argv[0], outcome.documents);
    if (outcome.skipped > 0)
        printf(", %d unreadable documents left out", outcome.skipped);
    if (outcome.duplicates > 0)
        printf(", %d duplicates removed", outcome.duplicates);
    printf("\n");
    if (outcome.skipped > 0 || !outcome.notes.empty())
        printf("%s: \"skerryctl update\" indexes the messages left out again\n", argv[0]);
    return 0;
}

// Each handler gets the arguments after the command name: for "skerry-index get DB 7" cmd_get sees
// argc 2, with argv[0] "DB" and argv[1] "7".
const struct {
    const char *name;
    int (*run)(int argc, char **argv);
} commands[] = {
    {"check", cmd_check}, {"draft", skerry_index_draft}, {"get", cmd_get},
    {"info", cmd_info},   {"put", cmd_put},             {"rebuild", cmd_rebuild},
    {"search", cmd_search},
};

} // namespace

int main(int argc, char **argv)
{
    // A database it creates or rebuilds holds the text of the user's mail.
    umask(077);
    // Accepted only as the sole argument; with anything after it, -V matches no command and ends
    // in the usage text.
    if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
        printf("skerry-index %s\n", SKERRY_VERSION);
        return 0;
    }
    if (argc < 2)
        return usage();
    for (const auto &c : commands)
        if (std::strcmp(argv[1], c.name) == 0)
            return c.run(argc - 2, argv + 2);
    return usage();
}
