// The daemon's log: one call for every thread, syslog levels, hourly reopen
// and turn-over of the log file, and the allocations that log before they abort.
#ifndef SKERRYD_LOG_H
#define SKERRYD_LOG_H

#include <cstdarg>
#include <cstddef>
#include <syslog.h>

extern int debug_level;
extern int foreground;

// Writes one line at the given level (taken modulo 8). "%m" stands for the
// text of the current errno, which the call leaves unchanged. LOG_DEBUG lines
// appear only while debug_level is above 0.
void skerryd_log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void skerryd_vlog(int level, const char *format, va_list ap) __attribute__((format(printf, 2, 0)));

// From now on lines carry the timestamp prefix (start-up calls it once it
// has detached).
void skerryd_log_init();
// Writes what is held back (the count of a repeated line) first.
void skerryd_log_fini();
// Identical lines in a row are written once, then counted: this writes the
// count ("last line repeated N times") of the lines held back, if any.
void skerryd_log_flush();

// Opens or reopens the log file; with a non-zero size the file is first
// turned over when it has reached that size, keeping count files.
void skerryd_log_reopen(const char *path, int size, int count);

// The log file and its limits for turning it over as soon as a line takes
// it past size bytes (when size and count are above 0), between the hourly
// reopens. Start-up sets them before any other thread runs.
void skerryd_log_rotation(const char *path, int size, int count);

// A copy that cannot fail: on failure the daemon logs and aborts.
char *strdup_or_abort(const char *s);

#endif
