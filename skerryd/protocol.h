// The records that skerryctl and skerryd exchange over the control socket,
// and the table of requests that both ends look up.
//
// A client writes one request record (one write, zero-filled first) and then
// either closes or reads the plain-text answer until the daemon closes. Both
// ends run on one host, so integers travel in native byte order. Every string
// field holds at most size - 1 text bytes; a reader still stops at the end of
// the field when a peer sent no NUL.
#ifndef SKERRYD_PROTOCOL_H
#define SKERRYD_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <iterator>

// The codes of the requests; every one but CTL_NOOP has its row in
// ctl_requests below. A code, once given, keeps its meaning for good.
enum ctl_command : uint32_t {
    CTL_NOOP = 0,
    CTL_DEBUG_INC = 1,
    CTL_DEBUG_DEC = 2,
    CTL_STOP = 3,
    CTL_UPDATE = 4,
    CTL_SUSPEND = 5,
    CTL_RESUME = 6,
    CTL_SEARCH = 7,
    CTL_SMEW = 8,
    // Answered by the daemon's state as one JSON object; an older daemon
    // ignores the code and answers nothing.
    CTL_STATUS = 9,
};

// Output forms of a search: one line per hit; any other value gives no lines.
constexpr int32_t CTL_FORM_ID_URI = 0;
constexpr int32_t CTL_FORM_RELPATH = 1;

constexpr std::size_t CTL_SEARCH_MAX_ATTRS = 8;
constexpr std::size_t CTL_FOLDER_SIZE = 1024;
constexpr std::size_t CTL_MSGID_SIZE = 256;
constexpr std::size_t CTL_ATTR_SIZE = 336;
constexpr std::size_t CTL_ORDER_SIZE = 80;
constexpr std::size_t CTL_PHRASE_SIZE = 1024;

// Replies are an unframed byte stream sent in records of at most this size;
// the end of the reply is the daemon closing the connection.
constexpr std::size_t CTL_REPLY_RECORD_SIZE = 256;

// The progress lines of an update; a successful update always ends with
// CTL_NEW_DONE, a failed one with a line of its own.
constexpr char CTL_NEW_DONE[] = "new messages...done\n";
constexpr char CTL_OLD_DONE[] = "old messages...done\n";

// Every request record begins with its code.
constexpr std::size_t CTL_CODE_SIZE = sizeof(uint32_t);

// A request that says everything by its code.
struct ctl_code_request {
    uint32_t code;
};
static_assert(sizeof(ctl_code_request) == CTL_CODE_SIZE);

struct ctl_update_request {
    uint32_t code;
    char folder[CTL_FOLDER_SIZE]; // empty: every folder
};

struct ctl_search_request {
    uint32_t code;
    int32_t form;
    int32_t max; // 0 or negative: no limit
    char attr[CTL_SEARCH_MAX_ATTRS][CTL_ATTR_SIZE]; // ends at the first empty slot
    char order[CTL_ORDER_SIZE];
    char phrase[CTL_PHRASE_SIZE];
};

struct ctl_smew_request {
    uint32_t code;
    char msgid[CTL_MSGID_SIZE];
    char folder[CTL_FOLDER_SIZE]; // relative to the mail directory, no "+"
};

// The layout is shared with clients built separately: it must never move.
static_assert(sizeof(ctl_update_request) == 1028);
static_assert(offsetof(ctl_update_request, folder) == 4);

static_assert(sizeof(ctl_search_request) == 3804);
static_assert(offsetof(ctl_search_request, form) == 4);
static_assert(offsetof(ctl_search_request, max) == 8);
static_assert(offsetof(ctl_search_request, attr) == 12);
static_assert(offsetof(ctl_search_request, order) == 2700);
static_assert(offsetof(ctl_search_request, phrase) == 2780);

// A search record may be followed by these options; a daemon that does not
// know them ignores the bytes behind a record, as it always has.
struct ctl_search_request_ext {
    ctl_search_request request;
    uint32_t options;
};
// A failed search is answered by one record, CTL_FAILURE_MARK followed by a
// one-line reason, instead of by a connection closed without data. No answer
// line begins with the mark: the daemon writes text lines only.
constexpr uint32_t CTL_SEARCH_SAY_FAILURE = 1;
// The phrase holds a query by field in its wire form (skerryd/search_query.h)
// instead of a phrase, the attribute expressions still applying; the answer
// is one line of tab-separated fields per hit (skerryd/search_output.h),
// whatever the form.
constexpr uint32_t CTL_SEARCH_FIELDS = 2;
// Every message of each hit's thread is answered, each once.
constexpr uint32_t CTL_SEARCH_THREADS = 4;
// The lines hold the header fields too, not only where the file is.
constexpr uint32_t CTL_SEARCH_HEADERS = 8;
// The lines hold only what a summary line shows beside the path: the time,
// the sender and the subject. Sent with CTL_SEARCH_HEADERS, so that a
// daemon that does not know it answers whole lines, which the tool reads too.
constexpr uint32_t CTL_SEARCH_SUMMARY = 16;
// The answer to a query by field comes in records of up to this size: its
// many long lines would cost a system call and a wake-up per 256 bytes.
constexpr std::size_t CTL_FIELDS_RECORD_SIZE = 65536;
constexpr char CTL_FAILURE_MARK = '\0';

static_assert(sizeof(ctl_search_request_ext) == 3808);
static_assert(offsetof(ctl_search_request_ext, options) == 3804);

// An update record may be followed by options too. While database work is
// suspended an update waits for the resume, unless it asks not to: then it
// fails at once with "database tasks are suspended".
struct ctl_update_request_ext {
    ctl_update_request request;
    uint32_t options;
};
constexpr uint32_t CTL_UPDATE_NO_WAIT = 1;

static_assert(sizeof(ctl_update_request_ext) == 1032);
static_assert(offsetof(ctl_update_request_ext, options) == 1028);

static_assert(sizeof(ctl_smew_request) == 1284);
static_assert(offsetof(ctl_smew_request, msgid) == 4);
static_assert(offsetof(ctl_smew_request, folder) == 260);

// Where the daemon does the work of a request.
enum class ctl_worker : uint8_t {
    control, // the control server itself, on the main thread, at once
    db,      // a task of the database worker
    every,   // a task of every worker
};

// What the client reads once its request is written.
enum class ctl_reply : uint8_t {
    none,     // nothing: the client closes when it likes
    progress, // the lines of an update, up to CTL_NEW_DONE or a failure line
    answer,   // one answer, complete when the daemon closes
};

// One request: the one place that says what it is to both ends.
struct ctl_request {
    ctl_command code;
    const char *word;        // the control tool's command that sends it
    std::size_t record_size; // the shortest record the daemon takes
    ctl_worker worker;
    ctl_reply reply;
};

// In the order of the codes, so that a code finds its row at once.
inline constexpr ctl_request ctl_requests[] = {
    {CTL_DEBUG_INC, "debug", sizeof(ctl_code_request), ctl_worker::control, ctl_reply::none},
    {CTL_DEBUG_DEC, "-debug", sizeof(ctl_code_request), ctl_worker::control, ctl_reply::none},
    {CTL_STOP, "stop", sizeof(ctl_code_request), ctl_worker::control, ctl_reply::none},
    {CTL_UPDATE, "update", sizeof(ctl_update_request), ctl_worker::db, ctl_reply::progress},
    {CTL_SUSPEND, "suspend", sizeof(ctl_code_request), ctl_worker::every, ctl_reply::none},
    {CTL_RESUME, "resume", sizeof(ctl_code_request), ctl_worker::every, ctl_reply::none},
    {CTL_SEARCH, "csearch", sizeof(ctl_search_request), ctl_worker::db, ctl_reply::answer},
    {CTL_SMEW, "smew", sizeof(ctl_smew_request), ctl_worker::db, ctl_reply::answer},
    {CTL_STATUS, "status", sizeof(ctl_code_request), ctl_worker::db, ctl_reply::answer},
};

// The row of a code; null for CTL_NOOP and for the codes of newer clients.
constexpr const ctl_request *ctl_request_find(uint32_t code)
{
    return code >= 1 && code <= std::size(ctl_requests) ? &ctl_requests[code - 1] : nullptr;
}

// The row of a code that has one, for tables built at compile time.
constexpr const ctl_request &ctl_request_of(ctl_command code) { return *ctl_request_find(code); }

constexpr bool ctl_requests_in_code_order()
{
    for (std::size_t i = 0; i < std::size(ctl_requests); i++) {
        if (ctl_requests[i].code != i + 1)
            return false;
    }
    return true;
}
static_assert(ctl_requests_in_code_order(), "one row per code, in the order of the codes");

// The answer to CTL_STATUS: one JSON object with these keys, and a newline.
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
