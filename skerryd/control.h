// The control server: the listening socket and the connections of the main thread.
#ifndef SKERRYD_CONTROL_H
#define SKERRYD_CONTROL_H

#include "skerryd/skerryd.h"

// Arms the (one-shot) read event of the listening socket.
void skerryc_arm_accept(skerryd_ctx *ctx);
void skerryc_accept(evutil_socket_t fd, short events, void *ctx);
// Frees every open control connection.
void skerryc_free_all(skerryd_ctx *ctx);
// TK_REPLY on the main thread.
void skerryd_deliver_reply(skerryd_ctx *ctx, task_reply *reply);

// The control tool's entry; returns the exit status.
int skerryctl_main(int argc, char **argv);

#endif
