#include "skerryd/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>

// Connections are accepted and closed at once until the control protocol is
// served.
void skerryc_arm_accept(skerryd_ctx *ctx)
{
    if (ctx->sock_event == nullptr)
        ctx->sock_event = event_new(skerryd_event_base(), ctx->sock, EV_READ, skerryc_accept, ctx);
    event_add(ctx->sock_event, nullptr);
}

void skerryc_accept(evutil_socket_t fd, short events, void *arg)
{
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0)
        close(client);
    skerryc_arm_accept(static_cast<skerryd_ctx *>(arg));
}

void skerryc_free_all(skerryd_ctx *ctx) {}

void skerryd_deliver_reply(skerryd_ctx *ctx, task_reply *reply) {}
