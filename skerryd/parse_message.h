// Message parsing: a message file to a document ready to be stored, and the
// attributes the daemon adds to it.
#ifndef SKERRYD_PARSE_MESSAGE_H
#define SKERRYD_PARSE_MESSAGE_H

#include <cstdint>
#include <memory>
#include <string>

#include "skerryd/skerryd.h"

// TK_PARSE_MESSAGE on the main thread.
void skerryd_parse_message(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);

// The subject behind a leading reply prefix ("Re:", "Re^2:", "RE*:",
// "re3:"), or null when the title is not a reply.
const char *skerryd_reply_subject(const char *title);

// For a message without a parent id: true when it needs a parent guess (a
// reply, while guessing is enabled); any other message is marked as needing
// none.
bool skerryd_note_guess(skerryd_ctx *ctx, message_entry *entry, const std::string *title);

// The file status a stored document records ("@mdate", "@size", "@inode",
// "@ctime") into the entry; what is missing or does not parse reads as 0,
// so a document of an older index never passes for unchanged.
void skerryd_read_stored_stat(message_entry *entry, const est::Document &doc);

#endif
