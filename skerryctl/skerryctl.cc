// skerryctl: starts, stops and restarts the daemon, sends it one request and
// copies the answer to standard output.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <filesystem>
#include <iconv.h>
#include <linux/sockios.h>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <bsd/string.h>
#include <nlohmann/json.hpp>

#include "skerryctl/cmdparse.h"
#include "skerryctl/progress.h"
#include "skerryctl/search_tool.h"
#include "skerryctl/skerryctl.h"
#include "skerryd/conf.h"
#include "skerryd/protocol.h"
#include "skerryd/sockpath.h"

namespace {

constexpr int EXIT_USAGE = 64;
constexpr int EXIT_OSERR = 71;

constexpr int kConnectAttempts = 9;
constexpr int kStopRequests = 8;
constexpr useconds_t kRetryDelay = 500000;
// The database thread answers status between two of its tasks; a large
// commit may hold it for seconds.
constexpr std::chrono::milliseconds kStatusTimeout{10000};

// "skerryd", the "-S" pairs, the mail directory and the null end.
constexpr std::size_t kDaemonArgvSize = 64;

struct tool_state {
    const char *self; // argv[0]: the daemon is this file again
    std::string sock_path; // never cut: a shorter path names another socket
    std::string maildir; // the mail directory a daemon started by the tool uses
    const char *daemon_argv[kDaemonArgvSize];
    int conn = -1;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: %s [-h] [-s socket] [-S suffix] [-m maildir] command [args...]\n",
                 program_invocation_short_name);
    std::exit(EXIT_USAGE);
}

// A daemon that does not accept (out of descriptors, or stopped) would keep
// the tool waiting for ever: in connect once its backlog is full, for the
// answer before. Give up after this long.
constexpr int kConnectTimeout = 5; // seconds

[[noreturn]] void not_accepted(const char *path)
{
    errx(EXIT_OSERR, "connect(%s): skerryd did not accept the connection within %d seconds", path,
         kConnectTimeout);
}

// A connected socket, or -1 when no daemon listens on the path. Other
// failures end the tool, unless it only wanted a look aside (the status
// behind the progress line): then they give -1 too.
enum class connect_failure { ends_tool, is_no_answer };
int skerryc_connect(const char *path, connect_failure failure = connect_failure::ends_tool)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1 && failure == connect_failure::is_no_answer)
        return -1;
    if (fd == -1)
        err(EXIT_OSERR, "socket");
    // On a UNIX socket the send time-out bounds the wait in connect too.
    timeval timeout = {kConnectTimeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    unix_address addr;
    if (addr.set(path) && connect(fd, addr.addr(), addr.size()) == 0)
        return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    if (saved == ENOENT || saved == EEXIST || saved == ECONNREFUSED || failure == connect_failure::is_no_answer)
        return -1;
    if (saved == EAGAIN)
        not_accepted(path);
    err(EXIT_OSERR, "connect(%s)", path);
}

// A daemon out of descriptors leaves a connection in its backlog without
// refusing it, so the request is never read. Wait for the daemon to take
// the request, within the connect time limit; the answer itself may take
// as long as the work does.
void wait_until_request_read(const tool_state &tool)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConnectTimeout);
    int interval_ms = 1;
    for (;;) {
        // The bytes written that the daemon has not read yet.
        int unread = 0;
        if (ioctl(tool.conn, SIOCOUTQ, &unread) == -1 || unread == 0)
            return;
        // The answer, the end or an error: reading it tells what happened.
        pollfd p = {tool.conn, POLLIN, 0};
        if (poll(&p, 1, interval_ms) != 0)
            return;
        if (std::chrono::steady_clock::now() >= deadline)
            not_accepted(tool.sock_path.c_str());
        interval_ms = std::min(interval_ms * 2, 100);
    }
}

bool skerryc_daemon_listening(const char *path)
{
    unix_address addr;
    return addr.set(path) && unix_address_probe(addr) == 0;
}

// Where a daemon started now would listen: the socket its configuration
// names. Empty when that configuration does not load; the loader has said why.
std::string daemon_socket(const tool_state &tool)
{
    std::string conf_path = tool.maildir + "/skerryd.conf";
    std::unique_ptr<skerryd_conf> conf = skerryd_conf_load(conf_path.c_str(), tool.maildir.c_str());
    return conf != nullptr ? conf->sock_path : std::string();
}

bool same_path(const std::string &a, const std::string &b)
{
    std::error_code ec_a, ec_b;
    std::filesystem::path ca = std::filesystem::weakly_canonical(a, ec_a);
    std::filesystem::path cb = std::filesystem::weakly_canonical(b, ec_b);
    return ec_a || ec_b ? a == b : ca == cb;
}

// A daemon that would listen elsewhere is not started: the tool could never
// reach it, and it would be left running behind the tool's back.
void check_daemon_socket(const tool_state &tool)
{
    std::string listens = daemon_socket(tool);
    if (listens.empty())
        errx(1, "cannot start skerryd");
    if (!same_path(listens, tool.sock_path))
        errx(1, "cannot start skerryd for %s: it would listen on %s", tool.sock_path.c_str(), listens.c_str());
}

// True once the started program has exited with a failure (it has printed why).
bool start_failed(pid_t pid)
{
    int status;
    return waitpid(pid, &status, WNOHANG) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void skerryc_start_daemon(tool_state &tool)
{
    if (tool.conn != -1)
        return;
    tool.conn = skerryc_connect(tool.sock_path.c_str());
    if (tool.conn != -1)
        return;
    check_daemon_socket(tool);
    pid_t pid = fork();
    if (pid == -1)
        err(EXIT_OSERR, "fork");
    if (pid == 0) {
        // Out of the tool's session, so that the terminal's hang-up does not reach it.
        setsid();
        execvp(tool.self, const_cast<char *const *>(tool.daemon_argv));
        warn("%s", tool.self);
        std::abort();
    }
    for (int attempt = 0; attempt < kConnectAttempts; attempt++) {
        if (attempt > 0)
            usleep(kRetryDelay);
        tool.conn = skerryc_connect(tool.sock_path.c_str());
        if (tool.conn != -1 || start_failed(pid))
            break;
    }
    if (tool.conn == -1)
        errx(1, "cannot start skerryd");
}

// Whether the whole text fits into the field; errno tells why not.
bool skerryc_to_utf8(char *field, const char *text, std::size_t size, const char *charset)
{
    if (charset == nullptr) {
        if (strlcpy(field, text, size) < size)
            return true;
        errno = E2BIG;
        return false;
    }
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        err(1, "iconv_open(\"UTF-8\", \"%s\")", charset);
    // The terminating NUL goes through the converter too: the field must hold it.
    char *in = const_cast<char *>(text);
    std::size_t in_left = std::strlen(text) + 1;
    char *out = field;
    std::size_t out_left = size;
    iconv(cd, &in, &in_left, &out, &out_left);
    int saved = errno;
    iconv_close(cd);
    errno = saved;
    return in_left == 0;
}

void build_search(const ctl_parse_result &cmd, ctl_search_request &req)
{
    req.code = CTL_SEARCH;
    req.form = CTL_FORM_ID_URI;
    req.max = (cmd.flags & FLAG_MAX) != 0 && cmd.max != 0 ? cmd.max : 10;
    if ((cmd.flags & FLAG_VU) == 0)
        errx(EXIT_USAGE, "-vu must be always specified.  Since any other is not implemented yet.");
    const char *charset = (cmd.flags & FLAG_IC) != 0 ? cmd.ic.c_str() : nullptr;
    for (std::size_t i = 0; i < cmd.attrs.size(); i++) {
        if (i == CTL_SEARCH_MAX_ATTRS)
            errx(EXIT_USAGE, "Too many -attr.  It's limited %d", static_cast<int>(CTL_SEARCH_MAX_ATTRS));
        const char *attr = cmd.attrs[i].c_str();
        if (!skerryc_to_utf8(req.attr[i], attr, sizeof(req.attr[i]), charset))
            err(EXIT_USAGE, "-attr %.9s...", attr);
    }
    if (!skerryc_to_utf8(req.phrase, cmd.phrase.c_str(), sizeof(req.phrase), charset))
        err(EXIT_USAGE, "<phrase>");
    if ((cmd.flags & FLAG_ORD) == 0)
        return;
    if (strlcpy(req.order, cmd.order.c_str(), sizeof(req.order)) >= sizeof(req.order)) {
        errno = E2BIG;
        err(EXIT_USAGE, "-ord");
    }
}

void build_lookup(const ctl_parse_result &cmd, const char *attr_name, ctl_search_request &req)
{
    req.code = CTL_SEARCH;
    req.form = CTL_FORM_RELPATH;
    if ((cmd.flags & FLAG_MAX) != 0 && cmd.max != 0) {
        req.max = cmd.max;
        strlcpy(req.order, "@cdate NUMA", sizeof(req.order));
    }
    snprintf(req.attr[0], sizeof(req.attr[0]), "%s STREQ %s", attr_name, cmd.msgid.c_str());
}

void write_request(int fd, const void *record, std::size_t size)
{
    if (write(fd, record, size) == -1)
        err(1, "write");
}

enum class answer_end { closed, read_failed, reader_gone };

// A daemon asked to say why a search failed answers with the failure mark
// and the reason in its first and only record.
void check_failure_notice(const char *record, ssize_t n)
{
    if (n > 0 && record[0] == CTL_FAILURE_MARK)
        errx(1, "%.*s", static_cast<int>(n - 1), record + 1);
}

// Records taken per receive call: the daemon sends a large answer as fast
// as the socket takes it, and one call per record would cost the tool more
// than the copy itself.
constexpr unsigned kRecordsPerReceive = 256;

// The records that one receive call took, each in a slot of its own so that
// no record is cut.
class record_batch {
  public:
    record_batch()
    {
        for (unsigned i = 0; i < kRecordsPerReceive; i++) {
            parts_[i] = {slots_[i], sizeof(slots_[i])};
            records_[i].msg_hdr.msg_iov = &parts_[i];
            records_[i].msg_hdr.msg_iovlen = 1;
        }
    }

    // Waits for at least one record and takes those that are queued behind
    // it; the count, or -1 on failure.
    int receive(int fd)
    {
        for (;;) {
            int n = recvmmsg(fd, records_, kRecordsPerReceive, MSG_WAITFORONE, nullptr);
            if (n != -1 || errno != EINTR)
                return n;
        }
    }

    // A record of no bytes is the daemon's close: the kernel reports the end
    // once for every slot left.
    std::string_view record(int i) const
    {
        return {slots_[i], records_[i].msg_len};
    }

  private:
    char slots_[kRecordsPerReceive][CTL_REPLY_RECORD_SIZE];
    iovec parts_[kRecordsPerReceive];
    mmsghdr records_[kRecordsPerReceive] = {};
};

// Writes all of block; false when the reader went away.
bool write_block(std::string_view block)
{
    while (!block.empty()) {
        ssize_t w = write(STDOUT_FILENO, block.data(), block.size());
        if (w == -1 && errno == EINTR)
            continue;
        if (w == -1 && errno == EPIPE)
            return false;
        if (w == -1)
            err(1, "stdout");
        block.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

// Copies the answer unchanged until the daemon closes the connection; a
// reader that went away (a pager closed early) ends the copy too. With
// keep, the answer is also collected there; with may_fail, its first record
// may be a failure notice. A progress line on the terminal is taken away
// before each part of the answer. What one receive call took is written in
// one block, before the tool waits again, so a reader still sees each part
// of the answer as soon as it has come.
answer_end copy_answer(int fd, std::string *keep, bool may_fail, update_progress *progress)
{
    auto batch = std::make_unique<record_batch>();
    std::string block;
    for (;;) {
        if (progress != nullptr)
            progress->wait_readable(fd);
        int n = batch->receive(fd);
        if (n <= 0)
            return n == 0 ? answer_end::closed : answer_end::read_failed;
        if (progress != nullptr)
            progress->erase();
        block.clear();
        bool closed = false;
        for (int i = 0; i < n && !closed; i++) {
            std::string_view record = batch->record(i);
            closed = record.empty();
            if (may_fail && !closed) {
                check_failure_notice(record.data(), static_cast<ssize_t>(record.size()));
                may_fail = false;
            }
            block += record;
        }
        if (keep != nullptr)
            keep->append(block);
        if (!write_block(block))
            return answer_end::reader_gone;
        if (closed)
            return answer_end::closed;
    }
}

// An update's answer ends with its last line: "new messages...done" or a
// failure line. Anything short of that means the daemon went away.
bool update_answer_complete(std::string_view answer)
{
    constexpr std::string_view old_done = CTL_OLD_DONE;
    constexpr std::string_view new_done = CTL_NEW_DONE;
    while (answer.starts_with(old_done))
        answer.remove_prefix(old_done.size());
    if (answer.empty())
        return false;
    bool cut_short = answer.size() < new_done.size() &&
                     (new_done.starts_with(answer) || old_done.starts_with(answer));
    return !cut_short;
}

[[noreturn]] void daemon_went_away()
{
    errx(1, "skerryd went away before its answer was complete");
}

// Searches and smew lookups may rightly answer nothing, so there the close
// itself is checked: a daemon that stops or dies closes its listening
// socket before the connections it was still answering.
void read_answer(const tool_state &tool, bool may_fail, update_progress *progress)
{
    std::string answer;
    bool update = progress != nullptr;
    answer_end end = copy_answer(tool.conn, update ? &answer : nullptr, may_fail, progress);
    if (end == answer_end::reader_gone)
        return;
    if (end == answer_end::read_failed)
        daemon_went_away();
    if (update ? !update_answer_complete(answer) : !skerryc_daemon_listening(tool.sock_path.c_str()))
        daemon_went_away();
}

// Every record begins with its code.
template <class R> ctl_command record_code(const R &record)
{
    uint32_t code;
    std::memcpy(&code, &record, sizeof(code));
    return static_cast<ctl_command>(code);
}

// Writes a request record and copies its answer, in the way of its reply.
// With may_fail, the record asked the daemon to say why it failed.
template <class R> void send_and_copy(tool_state &tool, const R &record, bool may_fail = false)
{
    write_request(tool.conn, &record, sizeof(record));
    wait_until_request_read(tool);
    if (ctl_request_of(record_code(record)).reply != ctl_reply::progress) {
        read_answer(tool, may_fail, nullptr);
        return;
    }
    // Progress is for a person watching; a mail reader or a script sees
    // exactly the answer, and on standard error why it may wait long.
    update_progress progress(isatty(STDERR_FILENO) ? STDERR_FILENO : -1,
                             [&tool] { return skerryc_connect(tool.sock_path.c_str(), connect_failure::is_no_answer); });
    read_answer(tool, false, &progress);
}

void send_update(tool_state &tool, const ctl_parse_result &cmd)
{
    skerryc_start_daemon(tool);
    ctl_update_request req{};
    req.code = CTL_UPDATE;
    strlcpy(req.folder, cmd.folder.c_str(), sizeof(req.folder));
    send_and_copy(tool, req);
}

void send_smew(tool_state &tool, const ctl_parse_result &cmd)
{
    skerryc_start_daemon(tool);
    ctl_smew_request req{};
    req.code = CTL_SMEW;
    strlcpy(req.msgid, cmd.msgid.c_str(), sizeof(req.msgid));
    strlcpy(req.folder, cmd.folder.c_str(), sizeof(req.folder));
    send_and_copy(tool, req);
}

// The daemon is started before the record is built: a csearch refused
// there has started it all the same.
void send_csearch(tool_state &tool, const ctl_parse_result &cmd)
{
    skerryc_start_daemon(tool);
    ctl_search_request_ext req{};
    build_search(cmd, req.request);
    req.options = CTL_SEARCH_SAY_FAILURE;
    send_and_copy(tool, req, true);
}

void send_lookup(tool_state &tool, const ctl_parse_result &cmd)
{
    skerryc_start_daemon(tool);
    ctl_search_request_ext req{};
    build_lookup(cmd, cmd.action == ACT_MESSAGE_ID ? "message-id" : "x-mew-parid", req.request);
    req.options = CTL_SEARCH_SAY_FAILURE;
    send_and_copy(tool, req, true);
}

// The query is read before the daemon is asked anything, so that a query
// that does not parse starts no daemon.
void run_search(tool_state &tool, const ctl_parse_result &cmd)
{
    std::string error;
    std::optional<search_options> opts = search_options_parse(cmd.words, std::time(nullptr), &error);
    ctl_search_request_ext req{};
    if (!opts || !search_fill_request(*opts, &req, &error))
        errx(1, "search: %s", error.c_str());
    skerryc_start_daemon(tool);
    write_request(tool.conn, &req, sizeof(req));
    wait_until_request_read(tool);
    winsize ws{};
    int width = isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    // As for csearch, lines go out as they come, and only the close tells a
    // whole answer.
    std::optional<search_answer_printer> printer;
    if (search_prints_as_sent(*opts))
        printer.emplace(opts->form, width, stdout);
    std::string answer;
    std::vector<char> record(CTL_FIELDS_RECORD_SIZE);
    bool first = true;
    for (ssize_t n; (n = read(tool.conn, record.data(), record.size())) != 0; first = false) {
        if (n < 0)
            daemon_went_away();
        if (first && record[0] == CTL_FAILURE_MARK)
            errx(1, "search: %.*s", static_cast<int>(n - 1), record.data() + 1);
        std::string_view got(record.data(), static_cast<std::size_t>(n));
        if (!printer) {
            answer.append(got);
        } else if (!printer->feed(got)) {
            search_not_understood();
            std::exit(1);
        }
    }
    bool whole = !printer || printer->finish();
    if (!skerryc_daemon_listening(tool.sock_path.c_str()))
        daemon_went_away();
    if (!whole) {
        search_not_understood();
        std::exit(1);
    }
    if (printer)
        return;
    if (int status = search_finish(answer, *opts, tool.maildir, width, stdout); status != 0)
        std::exit(status);
}

void send_code(tool_state &tool, ctl_command code)
{
    if (tool.conn == -1)
        tool.conn = skerryc_connect(tool.sock_path.c_str());
    if (tool.conn == -1) {
        warnx("could not connect to skerryd.  not running?");
        return;
    }
    uint32_t record = code;
    write_request(tool.conn, &record, sizeof(record));
    // Not the daemon's action, only that the request reached it.
    wait_until_request_read(tool);
}

void show_status(tool_state &tool, const ctl_parse_result &cmd)
{
    int fd = skerryc_connect(tool.sock_path.c_str());
    if (fd == -1)
        errx(1, "could not connect to skerryd.  not running?");
    std::optional<nlohmann::json> status = skerryctl_read_status(fd, kStatusTimeout);
    close(fd);
    if (!status)
        errx(1, "no status from skerryd (is it older than this skerryctl?)");
    skerryctl_print_status(*status, (cmd.flags & FLAG_JSON) != 0, stdout);
}

void restart(tool_state &tool, const ctl_parse_result &)
{
    for (int i = 0; i < kStopRequests; i++) {
        if (tool.conn == -1)
            tool.conn = skerryc_connect(tool.sock_path.c_str());
        if (tool.conn == -1)
            break;
        uint32_t record = CTL_STOP;
        if (write(tool.conn, &record, sizeof(record)) == -1) {
            // The stopping daemon has closed every connection, ours included;
            // one closed with a stop record still unread is reset instead.
            if (errno != EPIPE && errno != ECONNRESET)
                err(1, "write");
            close(tool.conn);
            tool.conn = -1;
            break;
        }
        usleep(kRetryDelay);
    }
    if (tool.conn != -1)
        warnx("cannot stop skerryd");
    skerryc_start_daemon(tool);
}

void start(tool_state &tool, const ctl_parse_result &)
{
    int fd = skerryc_connect(tool.sock_path.c_str());
    if (fd != -1)
        errx(1, "skerryd is already running?");
    skerryc_start_daemon(tool);
}

// The commands that do more than send their request's code: a request
// without a reply needs no row here.
struct tool_command {
    int action;
    void (*run)(tool_state &tool, const ctl_parse_result &cmd);
};

constexpr tool_command tool_commands[] = {
    {ACT_START, start},
    {ACT_RESTART, restart},
    {ACT_UPDATE, send_update},
    {ACT_CSEARCH, send_csearch},
    {ACT_SMEW, send_smew},
    {ACT_MESSAGE_ID, send_lookup},
    {ACT_PARENT_ID, send_lookup},
    {ACT_STATUS, show_status},
    {ACT_SEARCH, run_search},
};

constexpr const tool_command *find_tool_command(int action)
{
    for (const tool_command &command : tool_commands) {
        if (command.action == action)
            return &command;
    }
    return nullptr;
}

constexpr bool every_reply_is_read()
{
    for (const ctl_request &request : ctl_requests) {
        if (request.reply != ctl_reply::none && find_tool_command(request.code) == nullptr)
            return false;
    }
    return true;
}
static_assert(every_reply_is_read(), "a request with a reply has a command that reads it");

void run(tool_state &tool, const ctl_parse_result &cmd)
{
    if (const tool_command *command = find_tool_command(cmd.action)) {
        command->run(tool, cmd);
        return;
    }
    // Any other is the command of a request without a reply: its code says all.
    send_code(tool, static_cast<ctl_command>(cmd.action));
}

// The daemon takes the suffixes as -S pairs and the mail directory as its
// one argument.
void build_daemon_argv(tool_state &tool, const std::vector<const char *> &suffixes, const char *maildir)
{
    std::size_t room = (kDaemonArgvSize - 2 - (maildir != nullptr ? 1 : 0)) / 2;
    if (suffixes.size() > room)
        errx(EXIT_USAGE, "too many -S options.  limited %d", static_cast<int>(room));
    std::size_t n = 0;
    tool.daemon_argv[n++] = "skerryd";
    for (const char *suffix : suffixes) {
        tool.daemon_argv[n++] = "-S";
        tool.daemon_argv[n++] = suffix;
    }
    if (maildir != nullptr)
        tool.daemon_argv[n++] = maildir;
    tool.daemon_argv[n] = nullptr;
}

} // namespace

int skerryctl_main(int argc, char **argv)
{
    const char *home = std::getenv("HOME");
    if (home == nullptr)
        errx(EXIT_OSERR, "HOME environment variable is not set");

    tool_state tool{};
    tool.self = argv[0];
    const char *sock_opt = nullptr;
    const char *maildir = nullptr;
    std::vector<const char *> suffixes;
    int ch;
    // The command "-debug" looks like options; it starts the command words.
    // getopt's own complaints would name the program by its path.
    opterr = 0;
    while (optind < argc && std::strcmp(argv[optind], "-debug") != 0 &&
           (ch = getopt(argc, argv, "+:hs:S:m:")) != -1) {
        switch (ch) {
        case 's':
            sock_opt = optarg;
            break;
        case 'S':
            suffixes.push_back(optarg);
            break;
        case 'm':
            maildir = optarg;
            break;
        case 'h':
            usage();
        case ':':
            errx(EXIT_USAGE, "option requires an argument -- '%c'", optopt);
        default:
            errx(EXIT_USAGE, "invalid option -- '%c'", optopt);
        }
    }
    build_daemon_argv(tool, suffixes, maildir);
    tool.maildir = maildir != nullptr ? maildir : std::string(home) + "/Mail";

    signal(SIGPIPE, SIG_IGN);

    if (sock_opt != nullptr)
        tool.sock_path = sock_opt;
    else if (maildir != nullptr)
        tool.sock_path = std::string(maildir) + "/.skerry.sock";
    else
        tool.sock_path = std::string(home) + "/Mail/.skerry.sock";

    std::optional<ctl_parse_result> cmd = ctl_parse_args(argc - optind, argv + optind);
    if (!cmd)
        return EXIT_USAGE;
    run(tool, *cmd);
    if (tool.conn != -1)
        close(tool.conn);
    return 0;
}
