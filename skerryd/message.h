// Known message files: the tree ordered by path, the parse pipeline, and the
// path and folder-pattern rules.
#ifndef SKERRYD_MESSAGE_H
#define SKERRYD_MESSAGE_H

#include <set>
#include <string>
#include <string_view>

#include "skerryd/skerryd.h"

void message_entry_free(message_entry *entry);

message_entry *message_tree_find(skerryd_ctx *ctx, std::string_view path);
void message_tree_remove(skerryd_ctx *ctx, message_entry *entry);
// The entry, or a new one inserted for the path.
message_entry *message_tree_get(skerryd_ctx *ctx, std::string_view path);

// Calls fn on every entry under directory dir (its subdirectories included),
// in path order; fn must not remove entries.
template <class Fn> void message_tree_under(skerryd_ctx *ctx, std::string_view dir, Fn fn)
{
    std::string prefix(dir);
    prefix.push_back('/');
    for (auto it = ctx->messages.lower_bound(std::string_view(prefix));
         it != ctx->messages.end() && (*it)->path.compare(0, prefix.size(), prefix) == 0; ++it)
        fn(*it);
}

// Allocates the parse slots of start-up.
void skerryd_parse_slots_init(skerryd_ctx *ctx, int count);
void skerryd_parse_slots_free(skerryd_ctx *ctx);
void skerryd_request_parse(skerryd_ctx *ctx, message_entry *entry);
uint64_t skerryd_parse_next(skerryd_ctx *ctx);
void skerryd_guess_parents(skerryd_ctx *ctx);

using folder_set = std::set<std::string>;
void skerryd_known_folders(skerryd_ctx *ctx, folder_set *set);

bool skerryd_in_maildir(const skerryd_ctx *ctx, std::string_view path);
char *skerryd_folder_name(const skerryd_ctx *ctx, const char *path, char buf[SKERRYD_PATH_MAX]);
const char *skerryd_uri_path(const skerryd_ctx *ctx, const char *uri);
bool skerryd_folder_match(char *const *patterns, const char *name);

#endif
