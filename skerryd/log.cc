#include "skerryd/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <event2/event.h>

#include "skerryd/skerryd.h"

int debug_level;
int foreground;

namespace {

FILE *log_file;
pthread_spinlock_t log_lock;
bool log_ready;

const char *const log_level_names[8] = {
    "EMERG", "ALERT", "CRIT", "ERR", "WARNING", "NOTICE", "INFO", "DEBUG",
};

constexpr std::size_t kFormatMax = 1024;

// Expands "%m" into the errno text and keeps every other directive for
// vfprintf; the result always ends with a newline.
void expand_format(const char *format, char *out)
{
    std::size_t n = 0;
    auto room = [&n] { return kFormatMax - n > 3; };
    for (const char *p = format; *p != '\0' && room(); p++) {
        if (*p != '%') {
            out[n++] = *p;
            continue;
        }
        if (p[1] == '\0')
            break;
        p++;
        if (*p != 'm') {
            out[n++] = '%';
            out[n++] = *p;
            continue;
        }
        int saved = errno;
        char text[256];
        // The GNU strerror_r may return a static string instead of filling text.
        const char *msg = strerror_r(saved, text, sizeof(text));
        errno = saved;
        for (; msg != nullptr && *msg != '\0' && room(); msg++) {
            // A literal percent sign in the error text must not become a directive.
            if (*msg == '%') {
                if (kFormatMax - n <= 4)
                    break;
                out[n++] = '%';
            }
            out[n++] = *msg;
        }
    }
    out[n++] = '\n';
    out[n] = '\0';
}

} // namespace

void skerryd_log_init()
{
    pthread_spin_init(&log_lock, PTHREAD_PROCESS_PRIVATE);
    log_ready = true;
}

void skerryd_log_fini()
{
    if (!foreground && log_file != nullptr) {
        fclose(log_file);
        log_file = nullptr;
    }
    if (log_ready)
        pthread_spin_destroy(&log_lock);
    log_ready = false;
}

void skerryd_log(int level, const char *format, ...)
{
    if (debug_level <= 0 && level % 8 == LOG_DEBUG)
        return;
    va_list ap;
    va_start(ap, format);
    skerryd_vlog(level, format, ap);
    va_end(ap);
}

// The expanded format is built at run time from the caller's format, which
// the compiler has already checked at the call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void skerryd_vlog(int level, const char *format, va_list ap)
{
    int saved = errno;
    FILE *out = foreground || log_file == nullptr ? stderr : log_file;
    char fmt[kFormatMax];
    expand_format(format, fmt);

    if (!log_ready) {
        fprintf(stderr, "%s: ", program_invocation_short_name);
        vfprintf(stderr, fmt, ap);
        fflush(stderr);
        errno = saved;
        return;
    }

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    pthread_spin_lock(&log_lock);
    // Take the stream again under the lock: a reopen may have swapped it.
    out = foreground || log_file == nullptr ? stderr : log_file;
    fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d:%s: ", tm.tm_year + 1900, tm.tm_mon + 1,
            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log_level_names[level & 7]);
    vfprintf(out, fmt, ap);
    fflush(out);
    int fd = fileno(out);
    pthread_spin_unlock(&log_lock);
    fsync(fd);
    errno = saved;
}
#pragma GCC diagnostic pop

void skerryd_log_reopen(const char *path, int size, int count)
{
    struct stat st;
    bool turned = false;
    if (size != 0 && stat(path, &st) == 0 && st.st_size >= size) {
        turned = true;
        char from[1024], to[1024];
        for (int k = count - 1; k >= 0; k--) {
            if (k == 0)
                snprintf(from, sizeof(from), "%s", path);
            else
                snprintf(from, sizeof(from), "%s.%d", path, k - 1);
            if (k == count - 1) {
                unlink(from);
                continue;
            }
            snprintf(to, sizeof(to), "%s.%d", path, k);
            rename(from, to);
        }
    }

    pthread_spin_lock(&log_lock);
    if (log_file != nullptr)
        fclose(log_file);
    mode_t old_mask = umask(077);
    log_file = fopen(path, "a");
    umask(old_mask);
    pthread_spin_unlock(&log_lock);

    if (turned)
        skerryd_log(LOG_INFO, "logfile turned over");
}

void skerryd_on_timer(evutil_socket_t fd, short events, void *arg)
{
    auto *ctx = static_cast<skerryd_ctx *>(arg);
    ctx->now = time(nullptr);
    if ((events & EV_TIMEOUT) && !foreground)
        skerryd_log_reopen(ctx->log_path, ctx->log_rotate_size, ctx->log_rotate_count);
    struct timeval tv = {3600 - ctx->now % 3600, 0};
    evtimer_add(ctx->timer_event.get(), &tv);
}
