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

// For a message without a parent id: whether it needs a parent guess (a
// reply, while guessing is enabled) is counted in guess_pending; any other
// message is marked as needing none.
void skerryd_note_guess(skerryd_ctx *ctx, message_entry *entry, const std::string *title);

// Reads the fixed "@mdate" format back into seconds since the epoch (0 when
// it does not parse); the same for "@size".
int64_t skerryd_parse_mdate(const std::string *mdate);
int64_t skerryd_parse_size(const std::string *size);

#endif
