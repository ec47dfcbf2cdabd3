#include "skerryd/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>


int debug_level;
int foreground;

namespace {

FILE *log_file;
pthread_spinlock_t log_lock;
bool log_ready;
int64_t log_file_size; // bytes in log_file; guarded by log_lock
int64_t turn_over_at;  // log_file_size that calls for a turn-over; guarded by log_lock

// The size limit also holds between the hourly checks: the writer that
// takes the file past it turns the file over.
struct rotation_settings {
    std::string path;
    int size = 0;
    int count = 0;
};
rotation_settings rotation; // set by start-up before other threads exist
std::atomic<bool> turning_over;
// Keeps a turn-over by size and the hourly one from renaming at once.
std::mutex reopen_mutex;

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

// Writes text with its control characters escaped, so that a newline in a
// folder name or a message id cannot start a line of its own. Returns the
// number of bytes written.
std::size_t write_escaped(FILE *out, const char *text, std::size_t len)
{
    std::size_t written = 0;
    std::size_t run = 0; // start of the pending run of plain bytes
    for (std::size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7f)
            continue;
        fwrite(text + run, 1, i - run, out);
        written += i - run;
        run = i + 1;
        char escape[5];
        switch (c) {
        case '\n':
            memcpy(escape, "\\n", 3);
            break;
        case '\r':
            memcpy(escape, "\\r", 3);
            break;
        case '\t':
            memcpy(escape, "\\t", 3);
            break;
        default:
            snprintf(escape, sizeof(escape), "\\x%02x", c);
            break;
        }
        fputs(escape, out);
        written += strlen(escape);
    }
    fwrite(text + run, 1, len - run, out);
    return written + len - run;
}

// One formatted message, held on the stack unless it is long.
class message_text {
  public:
    __attribute__((format(printf, 2, 0))) message_text(const char *fmt, va_list ap)
    {
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(stack_, sizeof(stack_), fmt, ap);
        len_ = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (len_ >= sizeof(stack_)) {
            heap_ = static_cast<char *>(malloc(len_ + 1));
            if (heap_ != nullptr)
                vsnprintf(heap_, len_ + 1, fmt, again);
            else
                len_ = sizeof(stack_) - 1; // out of memory: the line is cut, not lost
        }
        va_end(again);
    }
    ~message_text() { free(heap_); }
    message_text(const message_text &) = delete;
    message_text &operator=(const message_text &) = delete;

    // The message without the newline the format ends with.
    std::string_view text() const
    {
        return {heap_ != nullptr ? heap_ : stack_, len_ == 0 ? 0 : len_ - 1};
    }

    // Writes the message, whose last byte is the newline the format ends with.
    std::size_t write(FILE *out) const
    {
        const char *text = heap_ != nullptr ? heap_ : stack_;
        if (len_ == 0)
            return 0;
        std::size_t n = write_escaped(out, text, len_ - 1);
        fputc('\n', out);
        return n + 1;
    }

  private:
    char stack_[2048];
    char *heap_ = nullptr;
    std::size_t len_;
};

bool past_size_limit()
{
    return rotation.size > 0 && rotation.count > 0 && log_file_size >= turn_over_at;
}

// Identical warnings or errors in a row are written once and then counted,
// so that a storm of one error cannot turn the log over until the lines
// before it are gone. Lines of lower levels record what was done (each
// update, each search) and are all written. The count is written when another line comes, when the storm has
// gone on for a while, and at every flush (the hour, the stop).
struct repeat_state {
    int level = -1;
    std::string text; // of the last line written
    long count = 0;   // lines like it since, not written
    time_t first = 0; // when the first of those came
};
repeat_state last_line; // guarded by log_lock
constexpr time_t kRepeatReportSeconds = 30;

int write_prefix(FILE *out, const struct tm &tm, int level)
{
    int n = fprintf(out, "%04d-%02d-%02d %02d:%02d:%02d:%s: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec, log_level_names[level & 7]);
    return n > 0 ? n : 0;
}

// Under log_lock: the count of the lines held back, if any. Bytes written.
int64_t write_repeats(FILE *out, const struct tm &tm)
{
    if (last_line.count == 0)
        return 0;
    int64_t n = write_prefix(out, tm, last_line.level);
    int m = fprintf(out, "last line repeated %ld times\n", last_line.count);
    last_line.count = 0;
    return n + (m > 0 ? m : 0);
}

// Under log_lock: where lines go now.
FILE *log_stream() { return foreground || log_file == nullptr ? stderr : log_file; }

void count_written(FILE *out, int64_t bytes)
{
    if (out == log_file)
        log_file_size += bytes;
}

} // namespace

void skerryd_log_init()
{
    pthread_spin_init(&log_lock, PTHREAD_PROCESS_PRIVATE);
    log_ready = true;
}

void skerryd_log_fini()
{
    skerryd_log_flush();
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
    char fmt[kFormatMax];
    expand_format(format, fmt);
    message_text message(fmt, ap);

    if (!log_ready) {
        fprintf(stderr, "%s: ", program_invocation_short_name);
        message.write(stderr);
        fflush(stderr);
        errno = saved;
        return;
    }

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    pthread_spin_lock(&log_lock);
    FILE *out = log_stream();
    // A storm that goes on is still told of: its count and the line again,
    // once a while.
    bool same = (level & 7) <= LOG_WARNING && (level & 7) == last_line.level && message.text() == last_line.text;
    if (same && (last_line.count == 0 || now - last_line.first < kRepeatReportSeconds)) {
        if (last_line.count++ == 0)
            last_line.first = now;
        pthread_spin_unlock(&log_lock);
        errno = saved;
        return;
    }
    int64_t written = write_repeats(out, tm);
    written += write_prefix(out, tm, level);
    written += static_cast<int64_t>(message.write(out));
    last_line.level = level & 7;
    last_line.text = message.text();
    fflush(out);
    count_written(out, written);
    bool turn_over = out == log_file && past_size_limit();
    int fd = fileno(out);
    pthread_spin_unlock(&log_lock);
    fsync(fd);
    // One writer turns the file over; the others go on writing meanwhile.
    if (turn_over && !turning_over.exchange(true)) {
        skerryd_log_reopen(rotation.path.c_str(), rotation.size, rotation.count);
        turning_over = false;
    }
    errno = saved;
}
#pragma GCC diagnostic pop

void skerryd_log_flush()
{
    if (!log_ready)
        return;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    pthread_spin_lock(&log_lock);
    FILE *out = log_stream();
    int64_t written = write_repeats(out, tm);
    // After a count the line is a new one again.
    last_line = repeat_state();
    fflush(out);
    count_written(out, written);
    int fd = fileno(out);
    pthread_spin_unlock(&log_lock);
    if (written > 0)
        fsync(fd);
}

void skerryd_log_rotation(const char *path, int size, int count)
{
    pthread_spin_lock(&log_lock);
    rotation.path = path;
    rotation.size = size;
    rotation.count = count;
    turn_over_at = size;
    pthread_spin_unlock(&log_lock);
}

void skerryd_log_reopen(const char *path, int size, int count)
{
    // The count belongs with the lines it counts, in the file they are in.
    skerryd_log_flush();
    std::unique_lock<std::mutex> serial(reopen_mutex);
    struct stat st;
    bool turned = false;
    if (size != 0 && stat(path, &st) == 0 && st.st_size >= size) {
        turned = true;
        // path, path.0, path.1, ...: generation k of the log.
        auto generation = [path](int k) {
            std::string name(path);
            if (k > 0)
                name.append(".").append(std::to_string(k - 1));
            return name;
        };
        for (int k = count - 1; k >= 0; k--) {
            if (k == count - 1)
                unlink(generation(k).c_str());
            else
                rename(generation(k).c_str(), generation(k + 1).c_str());
        }
    }

    // Owner-only by its mode, not by whatever the umask is.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int open_error = errno;
    pthread_spin_lock(&log_lock);
    if (fd == -1 && open_error == EMFILE && log_file != nullptr) {
        // Out of descriptors the open file's own is the one to be had.
        fclose(log_file);
        log_file = nullptr;
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        open_error = errno;
    }
    FILE *opened = fd != -1 ? fdopen(fd, "a") : nullptr;
    if (opened == nullptr && fd != -1)
        close(fd);
    if (opened != nullptr && fstat(fd, &st) == -1)
        st.st_size = 0;
    if (opened == nullptr && log_file != nullptr) {
        // Out of descriptors, say: the lines go on into the file still open
        // (under its old name if it was just turned over), not to a detached
        // standard error, and the reopen is tried again after another
        // limit's worth of them, or at the hour.
        turn_over_at = log_file_size + rotation.size;
        pthread_spin_unlock(&log_lock);
        serial.unlock();
        errno = open_error;
        skerryd_log(LOG_ERR, "open(%s): %m", path);
        return;
    }
    if (log_file != nullptr)
        fclose(log_file);
    log_file = opened;
    // A new file starts with a whole line, not with a count of lines it lacks.
    last_line = repeat_state();
    log_file_size = opened != nullptr ? st.st_size : 0;
    // A turn-over that could not shrink the file (its directory refuses the
    // renames) is tried again only after another limit's worth of lines,
    // not on every line.
    bool stuck = turned && log_file_size >= rotation.size;
    turn_over_at = stuck ? log_file_size + rotation.size : rotation.size;
    pthread_spin_unlock(&log_lock);
    serial.unlock();

    if (turned)
        skerryd_log(LOG_INFO, "logfile turned over");
}

char *strdup_or_abort(const char *s)
{
    char *p = strdup(s);
    if (p == nullptr) {
        skerryd_log(LOG_CRIT, "strdup: %m");
        abort();
    }
    return p;
}
