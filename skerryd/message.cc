#include "skerryd/message.h"

#include <cstring>
#include <fnmatch.h>

#include <bsd/string.h>

#include "est/document.h"

message_entry::message_entry(std::string_view p) : path(p) {}
message_entry::~message_entry() = default;

void message_entry_free(message_entry *entry) { delete entry; }

message_entry *message_tree_find(skerryd_ctx *ctx, std::string_view path)
{
    auto it = ctx->messages.find(path);
    return it == ctx->messages.end() ? nullptr : *it;
}

void message_tree_remove(skerryd_ctx *ctx, message_entry *entry) { ctx->messages.erase(entry); }

message_entry *message_tree_get(skerryd_ctx *ctx, std::string_view path)
{
    auto it = ctx->messages.lower_bound(path);
    if (it != ctx->messages.end() && (*it)->path == path)
        return *it;
    return *ctx->messages.insert(it, new message_entry(path));
}

void skerryd_parse_slots_init(skerryd_ctx *ctx, int count)
{
    TAILQ_INIT(&ctx->parse_slots);
    TAILQ_INIT(&ctx->parse_waiting);
    for (int i = 0; i < count; i++) {
        // The queue macros evaluate their element more than once.
        skerryd_task *slot = task_new<task_message>(TK_PARSE_MESSAGE, false);
        TAILQ_INSERT_TAIL(&ctx->parse_slots, slot, link);
    }
}

void skerryd_parse_slots_free(skerryd_ctx *ctx)
{
    while (skerryd_task *slot = TAILQ_FIRST(&ctx->parse_slots)) {
        TAILQ_REMOVE(&ctx->parse_slots, slot, link);
        task_free(slot);
    }
}

namespace {

uint64_t start_parse(skerryd_ctx *ctx, message_entry *entry)
{
    auto *slot = static_cast<task_message *>(TAILQ_FIRST(&ctx->parse_slots));
    TAILQ_REMOVE(&ctx->parse_slots, slot, link);
    slot->entry = entry;
    slot->kind = TK_PARSE_MESSAGE;
    ctx->parse_in_flight++;
    return task_worker_add_task(&ctx->main_worker, slot);
}

} // namespace

void skerryd_request_parse(skerryd_ctx *ctx, message_entry *entry)
{
    if (!TAILQ_EMPTY(&ctx->parse_slots))
        start_parse(ctx, entry);
    else
        TAILQ_INSERT_TAIL(&ctx->parse_waiting, entry, wait_link);
}

uint64_t skerryd_parse_next(skerryd_ctx *ctx)
{
    message_entry *entry = TAILQ_FIRST(&ctx->parse_waiting);
    if (entry == nullptr || TAILQ_EMPTY(&ctx->parse_slots))
        return 0;
    TAILQ_REMOVE(&ctx->parse_waiting, entry, wait_link);
    return start_parse(ctx, entry);
}

void skerryd_guess_parents(skerryd_ctx *ctx)
{
    for (message_entry *entry : ctx->messages) {
        if (entry->pending || entry->parid_known)
            continue;
        entry->pending = true;
        auto *task = task_new<task_message>(TK_GUESS_PARENT, false);
        task->entry = entry;
        task_worker_add_task(&ctx->db_worker, task);
    }
}

void skerryd_known_folders(skerryd_ctx *ctx, folder_set *set)
{
    std::string key = std::string(ctx->maildir) + "/";
    for (;;) {
        auto it = ctx->messages.lower_bound(std::string_view(key));
        if (it == ctx->messages.end() || !skerryd_in_maildir(ctx, (*it)->path))
            return;
        const std::string &path = (*it)->path;
        std::size_t slash = path.rfind('/');
        if (slash == 0 || slash == std::string::npos)
            return;
        std::string_view dir(path.data(), slash);
        if (dir.size() > static_cast<std::size_t>(ctx->maildir_len)) {
            set->emplace(dir.substr(ctx->maildir_len + 1));
            key.assign(dir);
            key.push_back('0');
        } else {
            // A message directly in the mail directory belongs to no folder:
            // step past it alone and go on with the folders behind it.
            key = path;
            key.push_back('\0');
        }
    }
}

bool skerryd_in_maildir(const skerryd_ctx *ctx, std::string_view path)
{
    std::size_t n = ctx->maildir_len;
    return path.size() > n && path.compare(0, n, ctx->maildir) == 0 && path[n] == '/';
}

char *skerryd_folder_name(const skerryd_ctx *ctx, const char *path, char buf[SKERRYD_PATH_MAX])
{
    if (skerryd_in_maildir(ctx, path)) {
        buf[0] = '+';
        strlcpy(buf + 1, path + ctx->maildir_len + 1, SKERRYD_PATH_MAX - 1);
    } else {
        strlcpy(buf, path, SKERRYD_PATH_MAX);
    }
    return buf;
}

const char *skerryd_uri_path(const skerryd_ctx *ctx, const char *uri)
{
    if (uri == nullptr)
        return nullptr;
    if (strlen(uri) < 7)
        return uri + strlen(uri);
    const char *p = uri + 7;
    return skerryd_in_maildir(ctx, p) ? p + ctx->maildir_len + 1 : p;
}

bool skerryd_folder_match(char *const *patterns, const char *name)
{
    if (patterns == nullptr)
        return true;
    for (char *const *p = patterns; *p != nullptr && **p != '\0'; p++) {
        const char *pattern = *p;
        bool negative = pattern[0] == '!';
        if (fnmatch(negative ? pattern + 1 : pattern, name, 0) == 0)
            return !negative;
    }
    return true;
}
