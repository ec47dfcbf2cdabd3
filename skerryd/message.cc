#include "skerryd/message.h"

#include <cstring>
#include <dirent.h>
#include <fnmatch.h>

#include <bsd/string.h>

#include "est/document.h"

namespace {

constexpr std::string_view kFileScheme = "file://";

// Paths and URIs keep to the fixed field sizes that stored documents and
// log lines were made with.
std::string bounded(std::string text, std::size_t field)
{
    if (text.size() >= field)
        text.resize(field - 1);
    return text;
}

uint64_t start_parse(skerryd_ctx *ctx, message_entry *entry)
{
    std::unique_ptr<task_message> slot = std::move(ctx->parse_slots.back());
    ctx->parse_slots.pop_back();
    slot->entry = entry;
    slot->kind = TK_PARSE_MESSAGE;
    ctx->parse_in_flight++;
    return task_worker_add_task(&ctx->main_worker, std::move(slot));
}

} // namespace

message_entry::message_entry(std::string_view p) : path(p) {}
message_entry::~message_entry() = default;

message_entry *message_tree_find(skerryd_ctx *ctx, std::string_view path)
{
    auto it = ctx->messages.find(path);
    return it == ctx->messages.end() ? nullptr : it->get();
}

void message_tree_remove(skerryd_ctx *ctx, message_entry *entry)
{
    auto it = ctx->messages.find(std::string_view(entry->path));
    if (it != ctx->messages.end() && it->get() == entry)
        ctx->messages.erase(it);
}

message_entry *message_tree_get(skerryd_ctx *ctx, std::string_view path)
{
    auto it = ctx->messages.lower_bound(path);
    if (it != ctx->messages.end() && (*it)->path == path)
        return it->get();
    return ctx->messages.insert(it, std::make_unique<message_entry>(path))->get();
}

bool skerryd_finish_pending(skerryd_ctx *ctx, message_entry *entry)
{
    if (!entry->reparse) {
        entry->pending = false;
        return false;
    }
    entry->reparse = false;
    entry->job_id = entry->reparse_job_id;
    skerryd_request_parse(ctx, entry);
    return true;
}

void message_entry_forget_stat(message_entry *entry)
{
    // No file has these: the size and times of a real one are never negative.
    entry->mtime = -1;
    entry->size = -1;
    entry->ino = -1;
    entry->ctime = -1;
}

void skerryd_parse_slots_init(skerryd_ctx *ctx, int count)
{
    ctx->parse_slots.clear();
    ctx->parse_waiting.clear();
    for (int i = 0; i < count; i++)
        ctx->parse_slots.push_back(task_new<task_message>(TK_PARSE_MESSAGE, false));
}

void skerryd_request_parse(skerryd_ctx *ctx, message_entry *entry)
{
    if (!ctx->parse_slots.empty())
        start_parse(ctx, entry);
    else
        ctx->parse_waiting.push_back(entry);
}

uint64_t skerryd_parse_next(skerryd_ctx *ctx)
{
    if (ctx->parse_waiting.empty() || ctx->parse_slots.empty())
        return 0;
    message_entry *entry = ctx->parse_waiting.front();
    ctx->parse_waiting.pop_front();
    return start_parse(ctx, entry);
}

void skerryd_guess_parents(skerryd_ctx *ctx)
{
    for (const auto &entry : ctx->messages) {
        if (entry->pending || entry->parid_known)
            continue;
        entry->pending = true;
        auto task = task_new<task_message>(TK_GUESS_PARENT, false);
        task->entry = entry.get();
        task_worker_add_task(&ctx->db_worker, std::move(task));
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

std::string skerryd_folder_path(const skerryd_ctx *ctx, std::string_view folder)
{
    if (!folder.empty() && folder[0] == '/')
        return bounded(std::string(folder), SKERRYD_PATH_MAX);
    std::string path(ctx->maildir);
    path.push_back('/');
    path.append(folder);
    return bounded(std::move(path), SKERRYD_PATH_MAX);
}

std::string skerryd_normal_folder(std::string_view pattern)
{
    std::string normal = !pattern.empty() && pattern[0] == '/' ? "/" : "";
    while (!pattern.empty()) {
        std::size_t slash = pattern.find('/');
        std::string_view part = pattern.substr(0, slash);
        pattern.remove_prefix(slash == std::string_view::npos ? pattern.size() : slash + 1);
        if (part.empty() || part == ".")
            continue;
        if (!normal.empty() && normal.back() != '/')
            normal.push_back('/');
        normal.append(part);
    }
    return normal;
}

std::string skerryd_message_uri(std::string_view path)
{
    std::string uri(kFileScheme);
    uri.append(path);
    return bounded(std::move(uri), SKERRYD_URI_MAX);
}

const char *skerryd_uri_file(const char *uri)
{
    if (uri == nullptr || strncmp(uri, "file:///", 8) != 0)
        return nullptr;
    return uri + kFileScheme.size();
}

const char *skerryd_uri_path(const skerryd_ctx *ctx, const char *uri)
{
    if (uri == nullptr)
        return nullptr;
    if (strlen(uri) < kFileScheme.size())
        return uri + strlen(uri);
    const char *p = uri + kFileScheme.size();
    return skerryd_in_maildir(ctx, p) ? p + ctx->maildir_len + 1 : p;
}

bool skerryd_folder_match(const std::vector<std::string> &patterns, const char *name)
{
    for (const std::string &pattern : patterns) {
        if (pattern.empty())
            break;
        bool negative = pattern[0] == '!';
        if (fnmatch(pattern.c_str() + (negative ? 1 : 0), name, 0) == 0)
            return !negative;
    }
    return true;
}

bool skerryd_top_folders(const skerryd_ctx *ctx, std::vector<std::string> *names)
{
    DIR *dir = opendir(ctx->maildir);
    if (dir == nullptr)
        return false;
    while (struct dirent *de = readdir(dir)) {
        if (de->d_type != DT_DIR || strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        if (skerryd_folder_match(ctx->folders, de->d_name))
            names->emplace_back(de->d_name);
    }
    closedir(dir);
    return true;
}
