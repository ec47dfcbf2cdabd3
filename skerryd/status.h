// The daemon's state as `skerryctl status` shows it. Database thread only.
#ifndef SKERRYD_STATUS_H
#define SKERRYD_STATUS_H

#include <string>

#include "skerryd/task.h"

// TK_STATUS: answers with one JSON object (the keys below) and a newline.
void skerryd_status(skerryd_ctx *ctx, db_wake_state *wake, task_ptr task);


// The document count of the casket through a reader of its own, leaving the
// daemon's handle and its breakdown handling alone; -1 with *ecode set when
// the casket cannot be opened, and the engine's account in *detail when not null.
int skerryd_casket_documents(const skerryd_ctx *ctx, int *ecode, std::string *detail = nullptr);
// A failure as answers show it: the code's text, then the engine's account
// (which names the file) in brackets.
std::string skerryd_db_failure_text(int ecode, const std::string &detail);

// The keys of the status object, shared by the daemon and the tool.
namespace status_key {
inline constexpr const char PID[] = "pid";
inline constexpr const char VERSION[] = "version";
inline constexpr const char MAILDIR[] = "maildir";
inline constexpr const char CASKET[] = "casket";
inline constexpr const char DOCUMENTS[] = "documents"; // null when the casket cannot be opened
inline constexpr const char SUSPENDED[] = "suspended";
inline constexpr const char BROKEN[] = "broken";
inline constexpr const char CASKET_ERROR[] = "casket_error"; // null unless broken
inline constexpr const char JOBS[] = "jobs";
// One running gather job.
inline constexpr const char ID[] = "id";
inline constexpr const char TARGET[] = "target";
inline constexpr const char FOLDERS[] = "folders"; // each of these three: {"done": n, "total": n}
inline constexpr const char UPDATES[] = "updates";
inline constexpr const char REMOVALS[] = "removals";
inline constexpr const char DONE[] = "done"; // updates and removals together
inline constexpr const char TOTAL[] = "total";
inline constexpr const char ELAPSED[] = "elapsed"; // seconds
inline constexpr const char RATE[] = "rate";       // done per second since the start
} // namespace status_key

#endif
