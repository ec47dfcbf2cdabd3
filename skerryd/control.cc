// The control server: accepts connections on the main thread, reads one
// request record per connection, turns it into work and sends the answers
// back in records of at most CTL_REPLY_RECORD_SIZE bytes, as many on each
// writable event as the socket takes.
#include "skerryd/control.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

#include <bsd/string.h>
#include <event2/event.h>

#include "est/condition.h"
#include "est/fields.h"
#include "skerryd/buffer.h"
#include "skerryd/gather.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/protocol.h"
#include "skerryd/query.h"
#include "skerryd/reply.h"
#include "skerryd/search_query.h"
#include "skerryd/skerryd.h"

namespace {

constexpr const char kOnEvent[] = "skerryc_on_event";

// Larger than every request record, so a record arrives whole.
constexpr std::size_t kReadSize = 8196;
constexpr timeval kIdleTimeout = {60, 0};
// How long accepting rests when descriptors have run out and the spare is
// taken; a connection that goes wakes it sooner.
constexpr timeval kAcceptPause = {1, 0};
// A client writes its request right after connecting; one that does not
// must not keep the only way in for long.
constexpr timeval kSpareGrace = {0, 250000};
constexpr time_t kStarvedLogInterval = 60; // seconds

enum class handled { keep, freed };

const timeval *skerryc_timeout(const skerryc *c)
{
    return c->on_spare && c->wait_cmd == 0 ? &kSpareGrace : &kIdleTimeout;
}

void skerryc_arm(skerryc *c, short events)
{
    event_del(c->ev.get());
    event_assign(c->ev.get(), skerryd_event_base(), c->fd, events, skerryc_on_event, c);
    event_add(c->ev.get(), skerryc_timeout(c));
}

// A string field ends at its first NUL or at the end of the field.
template <std::size_t N> std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// A request as it came: its record, and what a newer client may have sent
// behind it.
struct request_bytes {
    const unsigned char *data;
    std::size_t len;

    // Views the bytes as R; false when they are too short to be one.
    template <class R> bool read(R &record) const
    {
        if (len < sizeof(R))
            return false;
        std::memcpy(&record, data, sizeof(R));
        return true;
    }
};

// The record of request C: its row's size, which the dispatch has checked.
template <ctl_command C, class R> R request_record(const request_bytes &req)
{
    static_assert(sizeof(R) == ctl_request_of(C).record_size, "the record of the request's row");
    R record;
    req.read(record);
    return record;
}

// Where a request's task goes, as its row says.
template <ctl_command C> task_worker *request_worker(skerryd_ctx *ctx)
{
    static_assert(ctl_request_of(C).worker == ctl_worker::db, "the database worker is the one that takes tasks");
    return &ctx->db_worker;
}

void too_small(skerryc *c)
{
    skerryd_log(LOG_ERR, "%s(): received message size is too small", kOnEvent);
    skerryc_free(c);
}

// The search task's id.
uint64_t start_search(skerryc *c, const ctl_search_request &req, uint32_t options)
{
    auto cond = std::make_unique<est::Condition>();
    std::string phrase = field_text(req.phrase);
    const bool has_phrase = !phrase.empty();
    bool fields_refused = false;
    if (options & CTL_SEARCH_FIELDS) {
        // Only a client that asks this way reads records of that size.
        c->record_size = CTL_FIELDS_RECORD_SIZE;
        std::optional<est::FieldQuery> fields =
            search_query_fields(nlohmann::json::parse(phrase, nullptr, false), c->ctx->conf.maildir);
        if (fields)
            cond->set_fields(std::make_shared<est::FieldQuery>(std::move(*fields)));
        else
            fields_refused = true;
    } else if (has_phrase) {
        phrase.erase(0, std::min(phrase.find_first_not_of(" \t"), phrase.size()));
        cond->set_phrase(phrase);
    }
    std::string text = has_phrase ? phrase : std::string(1, '*');
    for (const auto &slot : req.attr) {
        std::string attr = field_text(slot);
        if (attr.empty())
            break;
        cond->add_attr(attr);
        text += ", ";
        text += attr;
    }
    char label[sizeof(task_search::label)];
    skerryd_copy_field(label, sizeof(label), text);
    cond->set_order(field_text(req.order));
    if (req.max > 0)
        cond->set_max(req.max);
    skerryd_log(LOG_INFO, "Searching(%s)", label);

    auto task = task_new<task_search>(TK_SEARCH, true);
    std::memcpy(task->label, label, sizeof(label));
    task->form = req.form;
    task->cond = std::move(cond);
    task->say_failure = (options & CTL_SEARCH_SAY_FAILURE) != 0;
    task->threads = (options & CTL_SEARCH_THREADS) != 0;
    task->fields = (options & CTL_SEARCH_SUMMARY) ? search_fields::SUMMARY
                   : (options & CTL_SEARCH_HEADERS) ? search_fields::HEADERS
                                                    : search_fields::PLACE;
    task->fields_refused = fields_refused;
    return task_worker_add_task(request_worker<CTL_SEARCH>(c->ctx), std::move(task));
}

// The smew task's id.
uint64_t start_smew(skerryc *c, const ctl_smew_request &req)
{
    std::string msgid = field_text(req.msgid);
    std::string folder = field_text(req.folder);
    if (!folder.empty())
        skerryd_log(LOG_INFO, "Starting smew (%s, +%s)", msgid.c_str(), folder.c_str());
    else
        skerryd_log(LOG_INFO, "Starting smew (%s)", msgid.c_str());
    auto task = task_new<task_smew>(TK_SMEW, true);
    strlcpy(task->msgid, msgid.c_str(), sizeof(task->msgid));
    strlcpy(task->folder, folder.c_str(), sizeof(task->folder));
    return task_worker_add_task(request_worker<CTL_SMEW>(c->ctx), std::move(task));
}

// What handling a request left: the id that its replies will carry (0 when
// it has none), or nothing when the connection went with it.
using request_outcome = std::optional<uint64_t>;

// One handler per row of ctl_requests, defined below.
template <ctl_command C> request_outcome handle_request(skerryc *c, const request_bytes &req);

template <> request_outcome handle_request<CTL_DEBUG_INC>(skerryc *c, const request_bytes &req)
{
    debug_level++;
    skerryd_log(LOG_INFO, "debug++ requested.  debug=%d", debug_level);
    return 0;
}

template <> request_outcome handle_request<CTL_DEBUG_DEC>(skerryc *c, const request_bytes &req)
{
    debug_level--;
    skerryd_log(LOG_INFO, "--debug requested.  debug=%d", debug_level);
    return 0;
}

template <> request_outcome handle_request<CTL_STOP>(skerryc *c, const request_bytes &req)
{
    skerryd_log(LOG_INFO, "Stop requested");
    // The stop frees every connection, this one too.
    skerryd_stop(c->ctx);
    return std::nullopt;
}

template <> request_outcome handle_request<CTL_UPDATE>(skerryc *c, const request_bytes &req)
{
    static_assert(ctl_request_of(CTL_UPDATE).worker == ctl_worker::db, "a gather runs on the database worker");
    auto update = request_record<CTL_UPDATE, ctl_update_request>(req);
    ctl_update_request_ext ext;
    bool no_wait = req.read(ext) && (ext.options & CTL_UPDATE_NO_WAIT) != 0;
    return skerryd_gather(c->ctx, field_text(update.folder).c_str(), gather_priority::high,
                          no_wait ? gather_wait::no : gather_wait::for_resume);
}

// Suspend and resume: a control task of every worker.
template <ctl_command C> request_outcome tell_every_worker(skerryc *c, const char *line, uint32_t kind)
{
    static_assert(ctl_request_of(C).worker == ctl_worker::every);
    skerryd_log(LOG_INFO, "%s", line);
    task_worker_broadcast(&c->ctx->engine, kind);
    return 0;
}

template <> request_outcome handle_request<CTL_SUSPEND>(skerryc *c, const request_bytes &req)
{
    return tell_every_worker<CTL_SUSPEND>(c, "suspend requested", TK_SUSPEND);
}

template <> request_outcome handle_request<CTL_RESUME>(skerryc *c, const request_bytes &req)
{
    return tell_every_worker<CTL_RESUME>(c, "resume requested", TK_RESUME);
}

template <> request_outcome handle_request<CTL_SEARCH>(skerryc *c, const request_bytes &req)
{
    ctl_search_request_ext ext;
    return start_search(c, request_record<CTL_SEARCH, ctl_search_request>(req), req.read(ext) ? ext.options : 0);
}

template <> request_outcome handle_request<CTL_SMEW>(skerryc *c, const request_bytes &req)
{
    return start_smew(c, request_record<CTL_SMEW, ctl_smew_request>(req));
}

template <> request_outcome handle_request<CTL_STATUS>(skerryc *c, const request_bytes &req)
{
    return task_worker_add_task(request_worker<CTL_STATUS>(c->ctx), task_new<skerryd_task>(TK_STATUS, true));
}

using request_handler = request_outcome (*)(skerryc *c, const request_bytes &req);

template <std::size_t... Row>
constexpr std::array<request_handler, sizeof...(Row)> request_handlers_by_row(std::index_sequence<Row...>)
{
    return {&handle_request<ctl_requests[Row].code>...};
}

// A row without a handler does not link.
constexpr auto request_handlers = request_handlers_by_row(std::make_index_sequence<std::size(ctl_requests)>());

// Acts on one request record of at least the code's size.
handled dispatch(skerryc *c, const unsigned char *buf, std::size_t len)
{
    uint32_t code;
    std::memcpy(&code, buf, sizeof(code));
    const ctl_request *request = ctl_request_find(code);
    if (request == nullptr)
        return handled::keep; // CTL_NOOP and codes of newer clients
    if (len < request->record_size) {
        too_small(c);
        return handled::freed;
    }
    request_outcome reply_id = request_handlers[request - ctl_requests](c, {buf, len});
    if (!reply_id)
        return handled::freed;
    if (request->reply != ctl_reply::none) {
        c->wait_cmd = code;
        c->wait_id = *reply_id;
    }
    return handled::keep;
}

// Reads one request; false when the connection is gone.
bool skerryc_read_request(skerryc *c)
{
    unsigned char buf[kReadSize];
    ssize_t n = read(c->fd, buf, sizeof(buf));
    if (n == 0) {
        skerryc_free(c);
        return false;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN)
            return true;
        skerryd_log(LOG_ERR, "%s(): read: %m", kOnEvent);
        skerryc_free(c);
        return false;
    }
    if (static_cast<std::size_t>(n) < CTL_CODE_SIZE) {
        too_small(c);
        return false;
    }
    return dispatch(c, buf, static_cast<std::size_t>(n)) == handled::keep;
}

// Records handed to the kernel per call: each is still its own record on
// the socket, so a reader sees the same stream as with one send per record.
constexpr unsigned kRecordsPerSend = 128;

enum class sent { all, socket_full, failed };

// Sends the pending output in records of at most record_size bytes
// until it is drained or the socket takes no more. Never blocking: a client
// that does not read must not stall the main thread, and one that has gone
// must not raise SIGPIPE.
sent skerryc_send_records(int fd, byte_buffer *out, std::size_t record_size)
{
    mmsghdr records[kRecordsPerSend];
    iovec parts[kRecordsPerSend];
    while (byte_buffer_has_remaining(out)) {
        unsigned char *at = byte_buffer_current(out);
        int64_t left = byte_buffer_remaining(out);
        unsigned count = 0;
        for (; count < kRecordsPerSend && left > 0; count++) {
            auto len = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(record_size)));
            parts[count] = {at, len};
            records[count] = {};
            records[count].msg_hdr.msg_iov = &parts[count];
            records[count].msg_hdr.msg_iovlen = 1;
            at += len;
            left -= static_cast<int64_t>(len);
        }
        int n = sendmmsg(fd, records, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == -1 && (errno == EAGAIN || errno == EINTR))
            return sent::socket_full;
        if (n <= 0)
            return sent::failed;
        int64_t bytes = 0;
        for (int i = 0; i < n; i++)
            bytes += records[i].msg_len;
        byte_buffer_get(out, BYTE_BUFFER_SKIP, bytes);
        if (static_cast<unsigned>(n) < count)
            return sent::socket_full;
    }
    return sent::all;
}

// Sends as much of the pending output as the socket takes; false when the
// connection is gone.
bool skerryc_flush(skerryc *c)
{
    c->write_idle = true;
    byte_buffer *out = c->outbuf.get();
    if (!byte_buffer_has_remaining(out)) {
        skerryc_arm(c, EV_TIMEOUT | EV_READ);
        return true;
    }
    if (skerryc_send_records(c->fd, out, c->record_size) == sent::failed) {
        skerryc_free(c);
        return false;
    }
    c->write_idle = false;
    if (c->finished && !byte_buffer_has_remaining(out)) {
        skerryc_free(c);
        return false;
    }
    skerryc_arm(c, EV_TIMEOUT | EV_READ | EV_WRITE);
    return true;
}

// Out of descriptors with the spare taken, an accept would fail again at
// once: the listening event becomes a timer for a while instead of spinning.
// The timer's call, or a connection that goes, re-arms the socket.
void skerryc_pause_accept(skerryd_ctx *ctx)
{
    event_del(ctx->control->sock_event.get());
    event_assign(ctx->control->sock_event.get(), skerryd_event_base(), -1, 0, skerryc_accept, ctx);
    event_add(ctx->control->sock_event.get(), &kAcceptPause);
}

void skerryc_reserve_spare(skerryd_ctx *ctx)
{
    if (ctx->control->spare_fd == -1)
        ctx->control->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

int skerryc_accept_one(int sock)
{
    sockaddr_un addr;
    socklen_t addr_len = sizeof(addr);
    return accept4(sock, reinterpret_cast<sockaddr *>(&addr), &addr_len, SOCK_CLOEXEC);
}

skerryc *skerryc_new(skerryd_ctx *ctx, int fd, bool on_spare)
{
    ctx->control->clients.push_back(std::make_unique<skerryc>());
    skerryc *c = ctx->control->clients.back().get();
    c->self = std::prev(ctx->control->clients.end());
    c->fd = fd;
    c->ctx = ctx;
    c->on_spare = on_spare;
    c->outbuf.reset(byte_buffer_new(CTL_REPLY_RECORD_SIZE));
    if (c->outbuf == nullptr)
        std::abort();
    byte_buffer_flip(c->outbuf.get());
    c->ev.reset(event_new(skerryd_event_base(), fd, EV_TIMEOUT | EV_READ | EV_WRITE, skerryc_on_event, c));
    if (c->ev == nullptr)
        std::abort();
    event_add(c->ev.get(), skerryc_timeout(c));
    return c;
}

// Hands the spare descriptor to the oldest waiting connection, so that its
// request (a stop among them) is still served; false when there is no spare
// to give.
bool skerryc_accept_on_spare(skerryd_ctx *ctx)
{
    if (ctx->control->spare_fd == -1)
        return false;
    close(ctx->control->spare_fd);
    ctx->control->spare_fd = -1;
    int client = skerryc_accept_one(ctx->control->sock);
    if (client == -1) {
        // Another thread took the descriptor first.
        skerryc_reserve_spare(ctx);
        return false;
    }
    skerryc_new(ctx, client, true);
    return true;
}

// One line per episode, and at most one episode a minute: a daemon at its
// limit runs out again each time a connection ends, and would otherwise log
// for every one.
void skerryc_note_starved(skerryd_ctx *ctx)
{
    if (ctx->control->accept_starved)
        return;
    ctx->control->accept_starved = true;
    time_t now = time(nullptr);
    ctx->control->accept_starved_logged = now - ctx->control->accept_starved_log_time >= kStarvedLogInterval;
    if (ctx->control->accept_starved_logged) {
        ctx->control->accept_starved_log_time = now;
        skerryd_log(LOG_ERR, "accept(): %m");
    }
}

void skerryc_note_fed(skerryd_ctx *ctx)
{
    if (!ctx->control->accept_starved)
        return;
    ctx->control->accept_starved = false;
    if (ctx->control->accept_starved_logged)
        skerryd_log(LOG_INFO, "accept(): descriptors available again");
}

// The line an update client sees for one progress reply, if any.
void deliver_progress(skerryc *c, const task_reply &reply)
{
    gather_job job;
    if (reply.data.size() < sizeof(job))
        return;
    std::memcpy(&job, reply.data.data(), sizeof(job));
    if (job.status[0] != '\0') {
        // The whole line, newline included, stays within 79 characters.
        char line[80];
        std::snprintf(line, sizeof(line), "%.*s...failed\n", static_cast<int>(strnlen(job.status, 79)),
                      job.status);
        skerryc_write(c, line, std::strlen(line));
        c->finished = true;
        return;
    }
    if (job.removes_done == job.remove_total && job.updates_done == job.update_total) {
        skerryc_write(c, CTL_NEW_DONE, sizeof(CTL_NEW_DONE) - 1);
        if (job.folders_done == job.folders_total)
            c->finished = true;
    } else if (job.removes_done != 0 && job.removes_done == job.remove_total) {
        // The removals are complete while stores still run.
        skerryc_write(c, CTL_OLD_DONE, sizeof(CTL_OLD_DONE) - 1);
    }
}

} // namespace

void skerryc_arm_accept(skerryd_ctx *ctx)
{
    control_server *server = ctx->control.get();
    if (server->sock_event == nullptr) {
        server->sock_event.reset(event_new(skerryd_event_base(), server->sock, EV_READ, skerryc_accept, ctx));
        if (server->sock_event == nullptr)
            std::abort();
        skerryc_reserve_spare(ctx);
    } else {
        event_del(server->sock_event.get());
        event_assign(server->sock_event.get(), skerryd_event_base(), server->sock, EV_READ, skerryc_accept, ctx);
    }
    event_add(server->sock_event.get(), nullptr);
}

void skerryc_accept(evutil_socket_t fd, short events, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    if ((events & EV_READ) != 0) {
        int client = skerryc_accept_one(fd);
        if (client != -1) {
            skerryc_note_fed(ctx);
            skerryc_new(ctx, client, false);
        } else if (errno == EMFILE || errno == ENFILE) {
            skerryc_note_starved(ctx);
            if (!skerryc_accept_on_spare(ctx)) {
                skerryc_pause_accept(ctx);
                return;
            }
        } else {
            skerryd_log(LOG_ERR, "accept(): %m");
        }
    }
    skerryc_arm_accept(ctx);
}

void skerryc_on_event(evutil_socket_t fd, short events, void *arg)
{
    auto *c = static_cast<skerryc *>(arg);
    if ((events & EV_READ) != 0 && !skerryc_read_request(c))
        return;
    if ((events & EV_TIMEOUT) != 0 && c->on_spare && c->wait_cmd == 0) {
        skerryc_free(c);
        return;
    }
    if ((events & EV_WRITE) != 0 || c->write_idle) {
        skerryc_flush(c);
        return;
    }
    if ((events & EV_TIMEOUT) != 0 && c->wait_cmd == 0) {
        skerryc_free(c);
        return;
    }
    skerryc_arm(c, EV_TIMEOUT | EV_READ | EV_WRITE);
}

void skerryc_write(skerryc *c, const void *data, std::size_t length)
{
    byte_buffer *out = c->outbuf.get();
    byte_buffer_compact(out);
    if (static_cast<std::size_t>(byte_buffer_remaining(out)) < length) {
        uint64_t want = static_cast<uint64_t>(byte_buffer_position(out)) + length;
        if (want > INT32_MAX || byte_buffer_resize(out, want) == -1)
            std::abort();
    }
    byte_buffer_put(out, data, length);
    byte_buffer_flip(out);
    // Runs the event at once: with write_idle set the first record leaves now.
    static constexpr timeval now = {0, 0};
    event_add(c->ev.get(), &now);
}

void byte_buffer_deleter::operator()(byte_buffer *buffer) const { byte_buffer_free(buffer); }

skerryc::~skerryc()
{
    // The event leaves the loop before its descriptor is closed.
    ev.reset();
    outbuf.reset();
    if (fd >= 0)
        close(fd);
}

void skerryc_free(skerryc *c)
{
    skerryd_ctx *ctx = c->ctx;
    ctx->control->clients.erase(c->self);
    // A descriptor is free again: the spare comes first, then waiting
    // connections need not wait for the pause to end.
    skerryc_reserve_spare(ctx);
    if (ctx->control->accept_starved && ctx->control->sock != -1)
        skerryc_arm_accept(ctx);
}

void skerryc_free_all(skerryd_ctx *ctx)
{
    ctx->control->clients.clear();
    if (ctx->control->spare_fd != -1)
        close(ctx->control->spare_fd);
    ctx->control->spare_fd = -1;
}

void skerryd_deliver_reply(skerryd_ctx *ctx, const task_reply &reply)
{
    for (auto it = ctx->control->clients.begin(); it != ctx->control->clients.end();) {
        // Handling may free the client.
        skerryc *c = (it++)->get();
        if (c->wait_id != reply.request_id)
            continue;
        const ctl_request *request = ctl_request_find(c->wait_cmd);
        if (request == nullptr)
            continue;
        switch (request->reply) {
        case ctl_reply::progress:
            deliver_progress(c, reply);
            break;
        case ctl_reply::answer:
            if (reply.data.empty()) {
                skerryc_free(c);
                break;
            }
            skerryc_write(c, reply.data.data(), reply.data.size());
            c->finished = true;
            break;
        case ctl_reply::none:
            break;
        }
    }
}
