// Message parsing: the parse slots that carry message files to the
// conversion, a file to a document ready to be stored, and the attributes
// the daemon adds to it.
#ifndef SKERRYD_PARSE_MESSAGE_H
#define SKERRYD_PARSE_MESSAGE_H

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "skerryd/message.h"
#include "skerryd/task.h"

// Converts one message file into the entry's document and hands the task
// on to the database worker as its store. Runs on any thread.
void skerryd_parse_message(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);
// TK_PARSE_MESSAGE on the main thread, for a parse requested while the
// daemon was suspended: on to the parse threads, or done at once when there
// are none.
void skerryd_hand_parse(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task);

// The threads that convert message files, so that conversion keeps up with
// the database worker and the main thread stays free for the socket.
class parse_pool {
  public:
    parse_pool(skerryd_ctx *ctx, int threads);
    ~parse_pool();
    parse_pool(const parse_pool &) = delete;
    parse_pool &operator=(const parse_pool &) = delete;

    void add(std::unique_ptr<task_message> task);
    // Drops the parses not yet begun and waits, until the deadline (on the
    // realtime clock; null: without limit), for those under way; false when
    // some still run.
    bool stop(const struct timespec *deadline);

  private:
    void run();
    // Stores are handed on in the order the parses came, so that documents
    // get their ids in the order the scans found them, whichever
    // conversion ends first. Called with the lock held.
    void deliver(uint64_t seq, std::unique_ptr<task_message> task);

    skerryd_ctx *ctx_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable ended_;
    std::deque<std::pair<uint64_t, std::unique_ptr<task_message>>> queue_;
    std::map<uint64_t, std::unique_ptr<task_message>> converted_;
    uint64_t next_in_ = 0;
    uint64_t next_out_ = 0;
    std::vector<std::thread> threads_;
    int running_ = 0;
    bool stopping_ = false;
};

// The parse slots: a fixed number of task records that carry files to the
// conversion, so that no more than that many are in flight. Worker thread.
struct parse_pipeline {
    std::deque<message_entry *> waiting; // entries belong to the message index
    std::vector<std::unique_ptr<task_message>> slots; // the free ones
    int in_flight = 0;
    std::unique_ptr<parse_pool> pool; // null: the main thread converts
};

// Allocates the parse slots of start-up.
void skerryd_parse_slots_init(skerryd_ctx *ctx, int count);
void skerryd_request_parse(skerryd_ctx *ctx, message_entry *entry);
uint64_t skerryd_parse_next(skerryd_ctx *ctx);
// Starts waiting parses while parse slots are free, so that every parse
// thread has work behind the one it converts.
void skerryd_parse_refill(skerryd_ctx *ctx);
// Ends the entry's pending work. A file that changed meanwhile is parsed
// again instead (the entry stays pending), and true is returned.
bool skerryd_finish_pending(skerryd_ctx *ctx, message_entry *entry);

// The number of parse threads for the configured number of tasks: no more
// than the online processors, at least one.
int skerryd_parse_threads(int tasks);

// The message-ids that a header value names, in order: words (between
// blanks and commas) that begin with "<" and hold message-id characters up
// to a ">", which ends the token; what follows it in the word is read for
// a further token.
std::vector<std::string_view> skerryd_msgid_tokens(std::string_view value);

// The attribute that holds the message-id a message's thread starts with,
// as its References name it, so that a reply whose parent is missing is
// still found from the messages before it.
constexpr const char *SKERRYD_THREAD_ROOT = "@thread-root";

// The subject behind a leading reply prefix ("Re:", "Re^2:", "RE*:",
// "re3:"), or null when the title is not a reply.
const char *skerryd_reply_subject(const char *title);

// For a message without a parent id: true when it needs a parent guess (a
// reply, while guessing is enabled); any other message is marked as needing
// none.
bool skerryd_note_guess(skerryd_ctx *ctx, message_entry *entry, const std::string *title);


#endif
