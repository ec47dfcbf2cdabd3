// Sends every input as one request record to the control server, in-process:
// a real listening socket and a real connection, with the daemon's workers
// set up but not served, so the tasks a request produces are dropped.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <event2/event.h>

#include "skerryd/control.h"
#include "skerryd/log.h"
#include "skerryd/protocol.h"
#include "skerryd/reply.h"
#include "skerryd/skerryd.h"
#include "skerryd/task.h"

namespace {

skerryd_ctx *ctx;
sockaddr_un sun;
char sock_dir[] = "/tmp/control_fuzz.XXXXXX";

void remove_socket()
{
    unlink(sun.sun_path);
    rmdir(sock_dir);
}

void fail(const char *what)
{
    std::perror(what);
    std::exit(1);
}

void drop_tasks(task_worker *w)
{
    {
        std::lock_guard<std::mutex> hold(w->lock);
        w->queue.clear();
    }
    // The wake-up bytes would fill the pair and make later queuing block.
    char buf[256];
    while (read(w->read_fd, buf, sizeof(buf)) > 0) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The log lines of bad requests would drown the fuzzer's own output.
    skerryd_log_init();
    skerryd_log_reopen("/dev/null", 0, 0);
    ctx = new skerryd_ctx();
    if (task_worker_init(&ctx->main_worker, &ctx->engine, ctx, &main_worker_handlers) != 0 ||
        task_worker_init(&ctx->db_worker, &ctx->engine, ctx, &db_worker_handlers) != 0)
        fail("task_worker_init");
    ctx->engine.workers[0] = &ctx->main_worker;
    ctx->engine.workers[1] = &ctx->db_worker;
    skerryd_set_event_base(event_base_new());

    if (mkdtemp(sock_dir) == nullptr)
        fail("mkdtemp");
    sun.sun_family = AF_UNIX;
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s/sock", sock_dir);
    ctx->control->sock = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (ctx->control->sock == -1 || bind(ctx->control->sock, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0 ||
        listen(ctx->control->sock, 5) != 0)
        fail("control socket");
    std::atexit(remove_socket);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // A stop request ends the daemon's loop and joins its threads, which this
    // harness does not run; the record carries nothing else to read.
    uint32_t code = 0;
    if (size >= sizeof(code))
        std::memcpy(&code, data, sizeof(code));
    if (code == CTL_STOP || size == 0)
        return 0;

    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd == -1 || connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) != 0)
        fail("connect");
    skerryc_accept(ctx->control->sock, EV_READ, ctx);
    if (ctx->control->clients.empty())
        fail("accept");
    skerryc *c = ctx->control->clients.back().get();
    if (send(fd, data, size, MSG_DONTWAIT) != static_cast<ssize_t>(size)) {
        // Larger than a record the socket takes: no server ever sees it.
        skerryc_free_all(ctx);
        close(fd);
        return 0;
    }
    skerryc_on_event(c->fd, EV_READ, c);

    // An answer to whatever the request queued: exercises the delivery to
    // the waiting connection, if it is still open.
    skerryc *waiting = ctx->control->clients.empty() ? nullptr : ctx->control->clients.front().get();
    if (waiting != nullptr && waiting->wait_cmd != 0) {
        static constexpr char kAnswer[] = "1\n";
        auto r = task_new<task_reply>(TK_REPLY, true);
        r->request_id = waiting->wait_id;
        r->data.assign(kAnswer, sizeof(kAnswer));
        skerryd_deliver_reply(ctx, *r);
    }
    event_base_loop(skerryd_event_base(), EVLOOP_NONBLOCK);

    skerryc_free_all(ctx);
    close(fd);
    drop_tasks(&ctx->main_worker);
    drop_tasks(&ctx->db_worker);
    return 0;
}
