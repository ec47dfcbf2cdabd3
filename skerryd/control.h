// The control server: the listening socket and the connections of the main thread.
#ifndef SKERRYD_CONTROL_H
#define SKERRYD_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <sys/queue.h>

#include "skerryd/skerryd.h"

struct byte_buffer;

// One accepted control connection; lives in the context's `clients`.
struct skerryc {
    int fd;
    TAILQ_ENTRY(skerryc) entry;
    struct event *ev; // the connection's one event, re-armed after every callback
    byte_buffer *outbuf; // pending reply bytes, draining between calls
    // The socket was writable with nothing to send: write interest is dropped
    // and new output is flushed through a zero timeout.
    bool write_idle;
    skerryd_ctx *ctx;
    uint32_t wait_cmd; // CTL_UPDATE, CTL_SEARCH, CTL_SMEW, or 0
    uint64_t wait_id;  // the id the awaited replies carry
    bool finished;     // the last reply bytes are queued: close once they are sent
};

// Arms the (one-shot) read event of the listening socket.
void skerryc_arm_accept(skerryd_ctx *ctx);
void skerryc_accept(evutil_socket_t fd, short events, void *ctx);
void skerryc_on_event(evutil_socket_t fd, short events, void *client);
// Queues reply bytes; they leave in records of at most 256 bytes.
void skerryc_write(skerryc *c, const void *data, std::size_t length);
void skerryc_free(skerryc *c);
// Frees every open control connection.
void skerryc_free_all(skerryd_ctx *ctx);
// TK_REPLY on the main thread.
void skerryd_deliver_reply(skerryd_ctx *ctx, task_reply *reply);

// The control tool's entry; returns the exit status.
int skerryctl_main(int argc, char **argv);

#endif
