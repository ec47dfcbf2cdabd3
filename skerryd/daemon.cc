// Start-up, stop and clean-up of the daemon, and the small helpers every
// part of it uses.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <getopt.h>
#include <new>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <bsd/string.h>
#include <event2/event.h>

#include "compat/kqueue.h"
#include "est/database.h"
#include "est/document.h"
#include "skerryd/cache.h"
#include "skerryd/conf.h"
#include "skerryd/control.h"
#include "skerryd/db.h"
#include "skerryd/gather.h"
#include "skerryd/job.h"
#include "skerryd/message.h"
#include "skerryd/monitor.h"
#include "skerryd/parse_message.h"
#include "skerryd/query.h"
#include "skerryd/skerryd.h"
#include "skerryd/sockpath.h"
#include "skerryd/status.h"

namespace {

// How long the stop waits for the other threads to finish their task.
constexpr int kStopSeconds = 5;

pthread_key_t event_base_key;
pthread_once_t event_base_key_once = PTHREAD_ONCE_INIT;

void make_event_base_key() { pthread_key_create(&event_base_key, nullptr); }

struct options {
    const char *suffixes[SKERRYD_MAX_SUFFIXES + 1];
    int nsuffixes;
    const char *conf_path;
    bool check_only;
    const char *maildir;
};

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: %s [-dnh] [-S suffix] [-f file] [maildir]\n", program_invocation_short_name);
    exit(64);
}

void parse_options(int argc, char **argv, options *opt)
{
    int ch;
    while ((ch = getopt(argc, argv, "+dhS:nf:")) != -1) {
        switch (ch) {
        case 'd':
            if (foreground)
                debug_level++;
            foreground = 1;
            break;
        case 'S':
            if (opt->nsuffixes >= SKERRYD_MAX_SUFFIXES)
                errx(64, "too many suffixes.  limited %d", SKERRYD_MAX_SUFFIXES);
            opt->suffixes[opt->nsuffixes++] = optarg;
            break;
        case 'n':
            opt->check_only = true;
            break;
        case 'f':
            opt->conf_path = optarg;
            break;
        case 'h':
            usage();
        default:
            exit(64);
        }
    }
    argc -= optind;
    argv += optind;
    if (argc > 1)
        usage();
    if (argc == 1)
        opt->maildir = argv[0];
}

// Copies a null-terminated list up to its first null or empty entry.
void append_list(std::vector<std::string> *out, const char *const *list)
{
    for (; list != nullptr && *list != nullptr && **list != '\0'; list++)
        out->emplace_back(*list);
}

void set_suffixes(skerryd_ctx *ctx, const options *opt, const skerryd_conf *conf)
{
    append_list(&ctx->suffixes, opt->suffixes);
    append_list(&ctx->suffixes, conf->suffixes);
    if (ctx->suffixes.empty())
        ctx->suffixes.emplace_back(".mew");
}

void set_folders(skerryd_ctx *ctx, const skerryd_conf *conf)
{
    static const char *const defaults[] = {"!trash", "!casket", "!casket_replica", nullptr};
    append_list(&ctx->folders, conf->folders != nullptr ? conf->folders : defaults);
}

// A path cut to fit its field would name another file: refuse it instead.
void copy_path(char (&field)[SKERRYD_PATH_MAX], const char *path)
{
    if (strlcpy(field, path, sizeof(field)) >= sizeof(field))
        errx(1, "%s: path too long (at most %zu bytes)", path, sizeof(field) - 1);
}

void fill_context(skerryd_ctx *ctx, const options *opt, skerryd_conf *conf)
{
    char real[PATH_MAX];
    if (realpath(conf->maildir, real) == nullptr)
        err(71, "%s", conf->maildir);
    copy_path(ctx->maildir, real);
    ctx->maildir_len = static_cast<int>(strlen(ctx->maildir));
    if (debug_level == 0)
        debug_level = conf->debug_level;
    ctx->tasks = conf->tasks;
    ctx->db_shards = conf->db_shards;
    for (char **server = conf->db_remote; server != nullptr && *server != nullptr; server++)
        ctx->db_remote.emplace_back(*server);
    copy_path(ctx->log_path, conf->log_path);
    copy_path(ctx->db_path, conf->db_path);
    ctx->log_rotate_size = conf->log_rotate_size;
    ctx->log_rotate_count = conf->log_rotate_count;
    ctx->trim_size = conf->trim_size;
    ctx->max_message_size = conf->message_size;
    set_folders(ctx, conf);
    ctx->monitor = conf->monitor != 0;
    ctx->monitor_delay.tv_sec = conf->monitor_delay / 1000;
    ctx->monitor_delay.tv_nsec = (conf->monitor_delay % 1000) * 1000000;
    ctx->guess_parid = conf->guess_parid != 0;
    ctx->update_on_start = conf->update_on_start != 0;
    set_suffixes(ctx, opt, conf);
}

// Serialises daemons starting on the same socket: between its bind and its
// listen a new daemon's socket refuses connections just like a stale one,
// and another daemon probing it then would replace it.
class startup_lock {
  public:
    // Without the lock two daemons could both take the socket, so a
    // directory that cannot be locked ends the start-up.
    explicit startup_lock(const std::string &dir)
        : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ == -1)
            err(71, "%s", dir.c_str());
        int locked;
        while ((locked = flock(fd_, LOCK_EX)) == -1 && errno == EINTR) {
        }
        if (locked == -1)
            err(71, "flock(%s)", dir.c_str());
    }
    ~startup_lock()
    {
        if (fd_ != -1)
            close(fd_);
    }
    startup_lock(const startup_lock &) = delete;
    startup_lock &operator=(const startup_lock &) = delete;

  private:
    int fd_;
};

// Binds the control socket unless another daemon answers on it. The process
// umask (077) keeps the socket file to its owner.
void bind_control_socket(skerryd_ctx *ctx, const char *path)
{
    unix_address addr;
    if (!addr.set(path))
        err(71, "%s", path);
    startup_lock lock(unix_address_dir(path));

    ctx->sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (ctx->sock == -1)
        err(71, "socket");
    // A daemon too busy to accept still answers the probe.
    int probed = unix_address_probe(addr);
    if (probed == 0)
        errx(1, "already running");
    if (probed != EEXIST) {
        // Only a socket left behind by a daemon that did not stop cleanly is
        // removed; any other file at that path is the user's and stays.
        struct stat st;
        if (lstat(addr.name(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode))
                errx(1, "%s: exists and is not a socket", path);
            unlink(addr.name());
        }
    }
    if (bind(ctx->sock, addr.addr(), addr.size()) == -1)
        err(71, "bind");
    // Listening at once, still under the lock, means the next daemon's
    // probe finds this one answering. Connections wait in the backlog until
    // the loop accepts.
    if (listen(ctx->sock, 5) == -1)
        skerryd_log(LOG_ERR, "listen(): %m");
}

// Raises the soft limit of a resource to its hard limit and reads both soft
// limits back; false (errno set) when any of the three calls fails.
bool raise_soft_limit(int resource, rlim_t *old_soft, rlim_t *new_soft)
{
    struct rlimit rl;
    if (getrlimit(resource, &rl) == -1)
        return false;
    *old_soft = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(resource, &rl) == -1 || getrlimit(resource, &rl) == -1)
        return false;
    *new_soft = rl.rlim_cur;
    return true;
}

// A limit as the log shows it: in units, or "unlimited" where the raw
// value would wrap to a negative number.
std::string limit_text(rlim_t limit, rlim_t unit, const char *suffix)
{
    if (limit == RLIM_INFINITY)
        return "unlimited";
    return std::to_string(limit / unit) + suffix;
}

void unlimit_data()
{
    rlim_t old_soft, new_soft;
    if (!raise_soft_limit(RLIMIT_DATA, &old_soft, &new_soft)) {
        skerryd_log(LOG_ERR, "unlimit_data: %m");
        return;
    }
    skerryd_log(LOG_DEBUG, "Unlimited datasize %s -> %s", limit_text(old_soft, 1048576, "MB").c_str(),
                limit_text(new_soft, 1048576, "MB").c_str());
}

void unlimit_nofile()
{
    rlim_t old_soft, new_soft;
    if (!raise_soft_limit(RLIMIT_NOFILE, &old_soft, &new_soft)) {
        skerryd_log(LOG_ERR, "unlimit_nofile: %m");
        return;
    }
    skerryd_log(LOG_DEBUG, "Unlimited nofile %s -> %s", limit_text(old_soft, 1, "").c_str(),
                limit_text(new_soft, 1, "").c_str());
}

struct event *new_event_or_abort(evutil_socket_t fd, short what, event_callback_fn fn, void *arg)
{
    struct event *ev = event_new(skerryd_event_base(), fd, what, fn, arg);
    if (ev == nullptr) {
        skerryd_log(LOG_CRIT, "event_new: %m");
        abort();
    }
    return ev;
}

void set_main_events(skerryd_ctx *ctx)
{
    ctx->sigterm_event.reset(new_event_or_abort(SIGTERM, EV_SIGNAL | EV_PERSIST, skerryd_on_sigterm, ctx));
    ctx->sigint_event.reset(new_event_or_abort(SIGINT, EV_SIGNAL | EV_PERSIST, skerryd_on_sigint, ctx));
    ctx->timer_event.reset(new_event_or_abort(-1, 0, skerryd_on_timer, ctx));
    event_add(ctx->sigterm_event.get(), nullptr);
    event_add(ctx->sigint_event.get(), nullptr);
    skerryd_on_timer(-1, 0, ctx);
    ctx->now = time(nullptr);
}

void init_parse_slots(skerryd_ctx *ctx)
{
    int slots = ctx->tasks;
    if (slots < 1) {
        // Without a slot nothing would ever be parsed and update clients
        // would wait forever.
        skerryd_log(LOG_WARNING, "tasks %d is less than 1: parsing with 1 task", ctx->tasks);
        slots = 1;
    }
    skerryd_parse_slots_init(ctx, slots);
}

// Created whether or not monitoring is enabled, so the descriptor is always valid.
void create_kqueue(skerryd_ctx *ctx)
{
    ctx->kq = compat_kqueue();
    if (ctx->kq == -1)
        err(71, "kqueue");
}

void init_worker(skerryd_ctx *ctx, task_worker *worker, const task_handlers *handlers)
{
    int rc = task_worker_init(worker, ctx, handlers);
    if (rc == -1)
        err(71, "socketpair()");
    if (rc == -2)
        err(71, "setnonblock()");
}

void start_workers(skerryd_ctx *ctx)
{
    int n = 0;
    ctx->workers[n++] = &ctx->main_worker;
    ctx->workers[n++] = &ctx->db_worker;
    if (ctx->monitor)
        ctx->workers[n++] = &ctx->monitor_worker;
    ctx->workers[n] = nullptr;
    init_worker(ctx, &ctx->main_worker, &main_worker_handlers);
    init_worker(ctx, &ctx->db_worker, &db_worker_handlers);
    if (ctx->monitor)
        init_worker(ctx, &ctx->monitor_worker, &monitor_worker_handlers);

    task_worker_serve(&ctx->main_worker);
    ctx->parsers = std::make_unique<parse_pool>(ctx, skerryd_parse_threads(ctx->tasks));
    int rc = pthread_create(&ctx->db_worker.thread, nullptr, task_worker_thread, &ctx->db_worker);
    if (rc != 0) {
        errno = rc;
        skerryd_log(LOG_CRIT, "pthread_create: %m");
        exit(71);
    }
    if (ctx->monitor) {
        rc = pthread_create(&ctx->monitor_worker.thread, nullptr, skerryd_monitor_start, ctx);
        if (rc != 0) {
            errno = rc;
            skerryd_log(LOG_CRIT, "pthread_create: %m");
            exit(71);
        }
    }
}

// The standard containers and records run out of memory the way the
// allocation wrappers do: logged, then the process ends.
[[noreturn]] void out_of_memory()
{
    errno = ENOMEM;
    skerryd_log(LOG_CRIT, "calloc: %m");
    abort();
}

int clean_up(skerryd_ctx *ctx)
{
    ctx->sigterm_event.reset();
    ctx->sigint_event.reset();
    ctx->timer_event.reset();
    ctx->sock_event.reset();
    event_base_free(skerryd_event_base());
    skerryd_set_event_base(nullptr);
    compat_kqueue_close(ctx->kq);
    skerryd_log_fini();
    return 0;
}

// Handlers that take their kind's record.
template <class T, void (*Fn)(skerryd_ctx *, db_wake_state *, std::unique_ptr<T>)>
constexpr task_handler as = task_handle_as<T, Fn>;

task_handlers make_main_worker_handlers()
{
    task_handlers h;
    h.by_kind[TK_REPLY] = [](skerryd_ctx *ctx, db_wake_state *, task_ptr task) {
        skerryd_deliver_reply(ctx, static_cast<const task_reply &>(*task));
    };
    h.by_kind[TK_PARSE_MESSAGE] = as<task_message, skerryd_hand_parse>;
    return h;
}

// A suspended worker takes an update once the cache is loaded, or when its
// client would not wait for the resume. Its scans fail it as soon as they
// have run; before the cache load they could not run, so it fails at once.
void update_unless_suspended(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_update> task)
{
    if (!ctx->db_worker.suspended || ctx->cache_loaded.load() != 0) {
        skerryd_update(ctx, wake, std::move(task));
        return;
    }
    gather_job *job = gather_job_new(ctx, task->request_id, skerryd_normal_folder(task->pattern).c_str());
    gather_job_fail(ctx, job, "database tasks are suspended");
}

task_handlers make_db_worker_handlers()
{
    task_handlers h;
    h.by_kind[TK_SEARCH] = as<task_search, skerryd_search>;
    h.by_kind[TK_SMEW] = as<task_smew, skerryd_smew>;
    h.by_kind[TK_UPDATE] = as<task_update, update_unless_suspended>;
    h.by_kind[TK_SCAN_FOLDER] = as<task_scan_folder, skerryd_scan_folder>;
    h.by_kind[TK_LOAD_CACHE] = skerryd_load_cache_step;
    h.by_kind[TK_STORE_DOC] = as<task_message, skerryd_db_store>;
    h.by_kind[TK_REMOVE_DOC] = as<task_message, skerryd_db_remove>;
    h.by_kind[TK_GUESS_PARENT] = as<task_message, skerryd_guess_parent>;
    h.by_kind[TK_STATUS] = skerryd_status;
    // The database thread sets up the indexes before anything else: done on
    // the main thread, a scan that the monitor asked for at start-up could
    // use the database on the other thread at the same time.
    h.on_start = skerryd_db_setup_indexes;
    h.on_stop = skerryd_db_stop;
    h.on_resume = skerryd_db_resumed;
    h.idle = skerryd_db_idle;
    return h;
}

task_handlers make_monitor_worker_handlers()
{
    task_handlers h;
    h.by_kind[TK_WATCH_FOLDER] = as<task_watch_folder, skerryd_monitor_watch>;
    return h;
}

} // namespace

const task_handlers main_worker_handlers = make_main_worker_handlers();
const task_handlers db_worker_handlers = make_db_worker_handlers();
const task_handlers monitor_worker_handlers = make_monitor_worker_handlers();

skerryd_ctx::skerryd_ctx() = default;
skerryd_ctx::~skerryd_ctx()
{
    pthread_spin_destroy(&id_lock);
}

void *calloc_or_abort(std::size_t count, std::size_t size)
{
    void *p = calloc(count, size);
    if (p == nullptr) {
        skerryd_log(LOG_CRIT, "calloc: %m");
        abort();
    }
    return p;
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

void skerryd_copy_field(char *field, std::size_t size, std::string_view text)
{
    auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    auto continues = [&byte](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    std::size_t n = std::min(text.size(), size - 1);
    if (n < text.size() && continues(n)) {
        // Back to the lead byte of the character the cut falls in. Bytes
        // that belong to no character are cut where they stand.
        std::size_t lead = n;
        while (lead > 0 && n - lead < 3 && continues(lead))
            lead--;
        unsigned char c = byte(lead);
        std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0xC0 && lead + length > n)
            n = lead;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

int setnonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
        return -1;
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1 ? -1 : 0;
}

struct event_base *skerryd_event_base()
{
    // A thread that never set one (a test driving a worker) reads null, not
    // whatever another library keeps under an unmade key.
    pthread_once(&event_base_key_once, make_event_base_key);
    return static_cast<struct event_base *>(pthread_getspecific(event_base_key));
}

void skerryd_set_event_base(struct event_base *base)
{
    pthread_once(&event_base_key_once, make_event_base_key);
    pthread_setspecific(event_base_key, base);
}

void skerryd_on_sigint(evutil_socket_t sig, short events, void *ctx)
{
    skerryd_log(LOG_INFO, "Received SIGINT");
    skerryd_stop(static_cast<skerryd_ctx *>(ctx));
}

void skerryd_on_sigterm(evutil_socket_t sig, short events, void *ctx)
{
    skerryd_log(LOG_INFO, "Received SIGTERM");
    skerryd_stop(static_cast<skerryd_ctx *>(ctx));
}

void skerryd_stop(skerryd_ctx *ctx)
{
    ctx->stopping = true;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += kStopSeconds;
    // The connections and the listening socket go first: a daemon that has
    // run out of descriptors needs some back to close its database.
    event_del(ctx->sock_event.get());
    close(ctx->sock);
    ctx->sock = -1;
    skerryc_free_all(ctx);
    // Conversions end next, so that none hands a store to a stopped worker.
    bool all_ended = ctx->parsers == nullptr || ctx->parsers->stop(&deadline);
    event_del(ctx->timer_event.get());
    event_del(ctx->sigterm_event.get());
    event_del(ctx->sigint_event.get());
    // A worker's queue closes only once those that queue work on it have
    // ended: the monitor feeds the database worker, whose close of the
    // casket may still answer clients through the main worker, which
    // stops last, once this returns.
    for (task_worker *w : {&ctx->monitor_worker, &ctx->db_worker}) {
        if (w == &ctx->monitor_worker && !ctx->monitor)
            continue;
        task_worker_add_task(w, task_new<skerryd_task>(TK_STOP, true));
        all_ended = pthread_timedjoin_np(w->thread, nullptr, &deadline) == 0 && all_ended;
    }
    task_worker_add_task(&ctx->main_worker, task_new<skerryd_task>(TK_STOP, true));
    if (!all_ended) {
        // A task that will not end (a search or a commit of a huge index)
        // must not keep the daemon from stopping. What it has not committed
        // is not in the index, and the next update stores it again.
        skerryd_log(LOG_WARNING, "A thread is still busy after %d seconds: stopping without it", kStopSeconds);
        skerryd_log(LOG_INFO, "Stopped skerryd");
        skerryd_log_fini();
        _exit(0);
    }
    skerryd_log(LOG_INFO, "Stopped skerryd");
}

int skerryd_main(int argc, char **argv)
{
    static skerryd_ctx ctx;
    // The index, the log and the socket carry the user's mail: whatever
    // umask the daemon was started with, nobody else may read them.
    umask(077);
    options opt = {};
    parse_options(argc, argv, &opt);

    const char *home = getenv("HOME");
    if (home == nullptr)
        err(64, "Missing HOME environment variable");
    // Kept whole: a cut name would be some other directory or file.
    std::string maildir = opt.maildir != nullptr ? opt.maildir : std::string(home) + "/Mail";
    struct stat st;
    if (lstat(maildir.c_str(), &st) == -1)
        err(64, "%s", maildir.c_str());

    std::string conf_path = opt.conf_path != nullptr ? opt.conf_path : maildir + "/skerryd.conf";
    skerryd_conf *conf = skerryd_conf_load(conf_path.c_str(), maildir.c_str());
    if (conf == nullptr)
        return 1;
    if (opt.check_only) {
        skerryd_conf_free(conf);
        fprintf(stderr, "configration OK\n");
        return 0;
    }

    fill_context(&ctx, &opt, conf);
    pthread_spin_init(&ctx.id_lock, PTHREAD_PROCESS_PRIVATE);
    bind_control_socket(&ctx, conf->sock_path);
    ctx.sock_path = conf->sock_path;
    skerryd_conf_free(conf);

    if (!foreground && daemon(1, 0) == -1)
        err(71, "daemon");
    // A client that goes away mid-reply must not take the daemon with it.
    signal(SIGPIPE, SIG_IGN);
    skerryd_log_init();
    std::set_new_handler(out_of_memory);
    unlimit_data();
    unlimit_nofile();

    struct event_base *base = event_base_new();
    if (base == nullptr)
        err(71, "event_base_new");
    skerryd_set_event_base(base);
    if (!foreground) {
        skerryd_log_rotation(ctx.log_path, ctx.log_rotate_size, ctx.log_rotate_count);
        skerryd_log_reopen(ctx.log_path, 0, 0);
    }
    set_main_events(&ctx);
    init_parse_slots(&ctx);
    create_kqueue(&ctx);
    start_workers(&ctx);

    skerryc_arm_accept(&ctx);
    skerryd_log(LOG_INFO, "Started skerryd.  Process-Id=%d", static_cast<int>(getpid()));
    skerryd_load_cache(&ctx);

    event_base_dispatch(base);
    return clean_up(&ctx);
}
