// The daemon context, which holds the records of their owners, and the
// helpers every part of the daemon uses.
#ifndef SKERRYD_SKERRYD_H
#define SKERRYD_SKERRYD_H

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "skerryd/conf.h"
#include "skerryd/task.h"

// The records of the owners, each declared by its module's header.
struct cache_state;       // cache.h
struct control_server;    // control.h
struct db_state;          // db.h
struct folder_monitor;    // monitor.h
struct gather_jobs;       // job.h
struct message_index;     // message.h
struct parse_pipeline;    // parse_message.h

constexpr int SKERRYD_MAX_SUFFIXES = 10;

// The daemon's state, one record per owner: each is declared by the module
// that owns it, and the context only holds them, so that a file sees the
// records of the modules it includes and no others.
struct skerryd_ctx {
    skerryd_ctx();
    ~skerryd_ctx();
    skerryd_ctx(const skerryd_ctx &) = delete;
    skerryd_ctx &operator=(const skerryd_ctx &) = delete;

    skerryd_conf conf;
    task_engine engine;
    task_worker main_worker;
    task_worker db_worker;
    task_worker monitor_worker;
    // Main thread.
    event_ptr sigterm_event;
    event_ptr sigint_event;
    event_ptr timer_event;
    std::unique_ptr<control_server> control;
    // Worker thread.
    std::unique_ptr<db_state> db;
    std::unique_ptr<message_index> messages;
    std::unique_ptr<parse_pipeline> parse;
    std::unique_ptr<gather_jobs> jobs;
    std::unique_ptr<cache_state> cache;
    // Monitor thread.
    std::unique_ptr<folder_monitor> monitor;
    // Shared by the threads.
    std::atomic<int> guess_pending{0};
    // Set when the stop begins: long work on the worker thread gives up.
    std::atomic<bool> stopping{false};
};

// The daemon's entry after the name dispatch; returns the exit status.
int skerryd_main(int argc, char **argv);
void skerryd_stop(skerryd_ctx *ctx);
void skerryd_on_sigint(evutil_socket_t sig, short events, void *ctx);
void skerryd_on_sigterm(evutil_socket_t sig, short events, void *ctx);
// Handler of the hourly timer: reopens the log file.
void skerryd_on_timer(evutil_socket_t fd, short events, void *ctx);

// What each worker runs (wired up by start-up).
extern const task_handlers main_worker_handlers;
extern const task_handlers db_worker_handlers;
extern const task_handlers monitor_worker_handlers;

// Copies text into a fixed field of size bytes (NUL included), cut where a
// UTF-8 character begins, so that a label never ends inside a character.
void skerryd_copy_field(char *field, std::size_t size, std::string_view text);

#endif
