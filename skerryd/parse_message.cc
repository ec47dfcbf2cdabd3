// TK_PARSE_MESSAGE: one message file to a document ready to be stored.
#include "skerryd/parse_message.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "est/document.h"
#include <bsd/stdlib.h>

#include "estdraft.h"
#include "skerryd/message.h"

namespace {

bool is_msgid_char(unsigned char c)
{
    if (c >= 128 || c <= 32 || c == 127)
        return false;
    return strchr("\"(),:;<>[\\]", c) == nullptr;
}

// A word that begins with "<" and holds only message-id characters up to a
// ">"; what follows the ">" stays part of the token.
bool is_msgid_token(std::string_view word)
{
    if (word.empty() || word[0] != '<')
        return false;
    for (std::size_t i = 1; i < word.size(); i++) {
        if (word[i] == '>')
            return true;
        if (!is_msgid_char(static_cast<unsigned char>(word[i])))
            return false;
    }
    return false;
}

std::vector<std::string_view> msgid_tokens(const std::string *value)
{
    std::vector<std::string_view> tokens;
    if (value == nullptr)
        return tokens;
    std::string_view rest(*value);
    while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        std::size_t end = rest.find_first_of(" \t");
        std::string_view word = rest.substr(0, end);
        if (is_msgid_token(word))
            tokens.push_back(word);
        rest.remove_prefix(word.size());
    }
    return tokens;
}

// The parent from In-Reply-To when it names exactly one message, else the
// last of References, else the first of several In-Reply-To ids.
std::string parent_id(const est::Document &doc)
{
    std::vector<std::string_view> reply_to = msgid_tokens(doc.attr("in-reply-to"));
    if (reply_to.size() == 1)
        return std::string(reply_to[0]);
    std::vector<std::string_view> refs = msgid_tokens(doc.attr("references"));
    if (!refs.empty())
        return std::string(refs.back());
    if (reply_to.size() >= 2)
        return std::string(reply_to[0]);
    return {};
}

std::unique_ptr<est::Document> build_document(const message_entry *entry)
{
    const char *path = entry->path.c_str();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        skerryd_log(LOG_WARNING, "open(%s): %m", path);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        skerryd_log(LOG_WARNING, "fstat(%s): %m", path);
        close(fd);
        return nullptr;
    }
    // The converter takes an int size: a file it cannot describe counts as
    // one it could not convert.
    if (st.st_size >= INT_MAX) {
        skerryd_log(LOG_WARNING, "est_doc_new_from_mime(%s) failed", path);
        close(fd);
        return nullptr;
    }
    // An empty file cannot be mapped either: it is reported like any
    // other file that could not be read.
    void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        skerryd_log(LOG_WARNING, "mmap(%s): %m", path);
        close(fd);
        return nullptr;
    }
    std::unique_ptr<est::Document> doc = est_doc_new_from_mime(
        static_cast<const char *>(map), static_cast<int>(st.st_size), nullptr, 0, false);
    close(fd);
    munmap(map, st.st_size);
    if (doc == nullptr)
        skerryd_log(LOG_WARNING, "est_doc_new_from_mime(%s) failed", path);
    return doc;
}

} // namespace

void skerryd_parse_message(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_message> task)
{
    message_entry *entry = task->entry;
    std::unique_ptr<est::Document> doc = build_document(entry);
    if (doc != nullptr) {
        doc->slim(ctx->trim_size < 0 ? 0 : ctx->trim_size);
        doc->add_attr("@uri", skerryd_message_uri(entry->path));
        time_t mtime = entry->mtime.load();
        struct tm tm;
        gmtime_r(&mtime, &tm);
        char buf[SKERRYD_URI_MAX];
        strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S +0000\n", &tm);
        doc->add_attr("@mdate", buf);
    }

    if (doc == nullptr) {
        entry->parid_known = true;
    } else if (std::string parent = parent_id(*doc); !parent.empty()) {
        doc->add_attr("x-mew-parid", parent);
        entry->parid_known = true;
    } else {
        entry->parid_known = false;
        skerryd_note_guess(ctx, entry, doc->attr("@title"));
    }
    entry->doc = std::move(doc);
    task->kind = TK_STORE_DOC;
    task_worker_add_task(&ctx->db_worker, std::move(task));
}

void skerryd_note_guess(skerryd_ctx *ctx, message_entry *entry, const std::string *title)
{
    if (!ctx->guess_parid)
        return;
    if (skerryd_reply_subject(title != nullptr ? title->c_str() : nullptr) == nullptr)
        entry->parid_known = true;
    else
        ctx->guess_pending++;
}

const char *skerryd_reply_subject(const char *title)
{
    if (title == nullptr || (title[0] != 'R' && title[0] != 'r') || (title[1] != 'E' && title[1] != 'e'))
        return nullptr;
    const char *p = title + 2;
    p += strspn(p, "*^");
    p += strspn(p, "0123456789");
    if (*p != ':')
        return nullptr;
    p++;
    p += strspn(p, " \t\n\v\f\r");
    return p;
}

int64_t skerryd_parse_mdate(const std::string *mdate)
{
    if (mdate == nullptr)
        return 0;
    struct tm tm = {};
    if (strptime(mdate->c_str(), "%a, %d %b %Y %H:%M:%S +0000", &tm) == nullptr)
        return 0;
    return timegm(&tm);
}

int64_t skerryd_parse_size(const std::string *size)
{
    if (size == nullptr)
        return 0;
    const char *error = nullptr;
    long long n = strtonum(size->c_str(), 0, INT64_MAX, &error);
    return error != nullptr ? 0 : n;
}
