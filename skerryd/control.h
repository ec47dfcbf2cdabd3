// The control server: the listening socket and the connections of the main thread.
#ifndef SKERRYD_CONTROL_H
#define SKERRYD_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>

#include "skerryd/protocol.h"
#include "skerryd/reply.h"
#include "skerryd/task.h"

struct byte_buffer;
struct byte_buffer_deleter {
    void operator()(byte_buffer *buffer) const;
};

// One accepted control connection; owned by the server's `clients`, and
// closed when it leaves them.
struct skerryc {
    ~skerryc();
    int fd = -1;
    std::list<std::unique_ptr<skerryc>>::iterator self; // its place in clients
    event_ptr ev; // the connection's one event, re-armed after every callback
    std::unique_ptr<byte_buffer, byte_buffer_deleter> outbuf; // pending reply bytes, draining between calls
    // The socket was writable with nothing to send: write interest is dropped
    // and new output is flushed through a zero timeout.
    bool write_idle = false;
    skerryd_ctx *ctx = nullptr;
    uint32_t wait_cmd = 0; // the code of a request with a reply (ctl_requests), or 0
    std::size_t record_size = CTL_REPLY_RECORD_SIZE; // the largest record of its reply
    uint64_t wait_id = 0;  // the id the awaited replies carry
    bool finished = false; // the last reply bytes are queued: close once they are sent
    // Accepted on the spare descriptor: it must send its request at once, and
    // gives the spare back when it goes.
    bool on_spare = false;
};

// The control server's state. Main thread only.
struct control_server {
    int sock = -1; // listening
    event_ptr sock_event;
    // Held for one connection to take when descriptors run out, so that the
    // daemon can still be reached (and stopped).
    int spare_fd = -1;
    bool accept_starved = false;        // accept ran out of descriptors and has not succeeded since
    bool accept_starved_logged = false; // and that was logged
    time_t accept_starved_log_time = 0; // when the last such episode was logged
    std::list<std::unique_ptr<skerryc>> clients;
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
void skerryd_deliver_reply(skerryd_ctx *ctx, const task_reply &reply);

#endif
