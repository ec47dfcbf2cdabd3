/*
 * Runs the programs under test as child processes in a temporary home directory and talks to the
 * daemon's control socket. Home::run is the base: ctl and start_daemon go through it, then read
 * the PIDs of new daemons from the log. daemons_ holds those PIDs until a stop or an observed exit
 * takes them out. Waiting is mostly done by polling the log, the process or the socket against a
 * deadline. Connection writes records to the socket itself, without skerryctl in between.
 */
#include "tests/e2e/harness.h"

#include "skerryd/protocol.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

namespace fs = std::filesystem;

// Detached daemons become our children, so their exit status can be read.
const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;

std::string drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, n);
    return s;
}

// Follows the shell's convention: an exit status stays as it is, and death by a signal gives 128
// plus its number, so SIGKILL (9) reads as 137.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

Home::Home()
{
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/skerry-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    home_ = tmpl;
    fs::create_directory(maildir());
}

Home::~Home()
{
    for (pid_t pid : daemons_)
        stop_daemon(pid);
    // Given an error code, remove_all reports a failed removal there instead of throwing, and an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    // SKERRY_E2E_KEEP=1 keeps the directory (mail, log, casket) for a look after a failure.
    if (getenv("SKERRY_E2E_KEEP") == nullptr)
        fs::remove_all(home_, ec);
}

void Home::write(const std::string &relative, const std::string &content) const
{
    fs::path p = fs::path(home_) / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string Home::read(const std::string &relative) const
{
    std::ifstream in(fs::path(home_) / relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Blocks until both pipes are at their end and the program has exited. Without env_home the
// program runs with no HOME at all; argv0 changes only the name the program sees, not the file
// that is executed.
Result Home::run(const std::string &program, const std::vector<std::string> &args, bool env_home,
                 const std::string &argv0) const
{
    int out[2], errp[2];
    // Close-on-exec, so that a program started meanwhile from another thread
    // (a daemon that stays) does not keep this run's pipes open.
    if (pipe2(out, O_CLOEXEC) == -1 || pipe2(errp, O_CLOEXEC) == -1)
        throw std::runtime_error("pipe failed");
    std::string path = std::string(SKERRY_BIN_DIR) + "/" + program;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(errp[1], 2);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        close(out[0]);
        close(out[1]);
        close(errp[0]);
        close(errp[1]);
        close(null);
        if (env_home)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
        std::vector<char *> argv;
        std::string name = argv0.empty() ? path : argv0;
        argv.push_back(name.data());
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // 127 is the shell's status for a command that was not found. _exit skips the exit
        // handlers and stdio buffers that the child inherited from the test program.
        _exit(127);
    }
    // While the parent held a write end, its own reads would never see end of file.
    close(out[1]);
    close(errp[1]);
    // A detached daemon keeps no copy of the pipes, so both reach end of file.
    Result r;
    // Both pipes are emptied at once; if they were read in turn, a program filling the second
    // would block and never end the first.
    std::thread t([&] { r.err = drain(errp[0]); });
    r.out = drain(out[0]);
    t.join();
    close(out[0]);
    close(errp[0]);
    int status;
    waitpid(pid, &status, 0);
    r.status = decode_status(status);
    return r;
}

Result Home::ctl(const std::vector<std::string> &args)
{
    // Only lines past this count can name a daemon that this command started.
    std::size_t before = log_messages().size();
    std::vector<std::string> full = {"-m", maildir()};
    full.insert(full.end(), args.begin(), args.end());
    Result r = run("skerryctl", full);
    remember_started(before);
    // The tool does not wait for the daemon to exit; a command right after a
    // stop must not reach the one that is going away.
    if (!args.empty() && args[0] == "stop")
        wait_for_exits();
    return r;
}

// Waits for all remembered daemons, up to 20 seconds together; those still running then stay in
// daemons_.
void Home::wait_for_exits()
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!daemons_.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto it = daemons_.begin(); it != daemons_.end();) {
            pid_t got = waitpid(*it, nullptr, WNOHANG);
            bool gone = got == *it || (got == -1 && errno == ECHILD && kill(*it, 0) == -1);
            it = gone ? daemons_.erase(it) : it + 1;
        }
        if (!daemons_.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Home::remember_started(std::size_t first_line)
{
    static const std::string marker = "INFO: Started skerryd.  Process-Id=";
    std::vector<std::string> lines = log_messages();
    for (std::size_t i = first_line; i < lines.size(); i++) {
        if (lines[i].rfind(marker, 0) != 0)
            continue;
        pid_t pid = std::atoi(lines[i].c_str() + marker.size());
        if (std::find(daemons_.begin(), daemons_.end(), pid) == daemons_.end())
            daemons_.push_back(pid);
    }
}

// The PID comes from the log, from lines past the count taken before the start, so an earlier
// daemon's line is not mistaken for it. Gives -1 on a failed start or after 10 seconds without the
// line; failed is filled only in the first case.
pid_t Home::start_daemon(const std::vector<std::string> &args, Result *failed)
{
    std::size_t before = log_messages().size();
    Result r = run("skerryd", args);
    if (r.status != 0) {
        if (failed != nullptr)
            *failed = r;
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> lines = log_messages();
        for (std::size_t i = before; i < lines.size(); i++) {
            static const std::string marker = "INFO: Started skerryd.  Process-Id=";
            if (lines[i].rfind(marker, 0) == 0) {
                pid_t pid = std::atoi(lines[i].c_str() + marker.size());
                daemons_.push_back(pid);
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Returns the decoded exit status, or -1 if the signal could not be sent or the daemon had to be
// killed after 20 seconds. A process that is not a child gives 0 once it has vanished.
int Home::stop_daemon(pid_t pid, int sig)
{
    auto it = std::find(daemons_.begin(), daemons_.end(), pid);
    if (it != daemons_.end())
        daemons_.erase(it);
    if (kill(pid, sig) == -1)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return decode_status(status);
        if (got == -1 && errno == ECHILD) {
            // Not our child (no subreaper): wait for the process to vanish.
            if (kill(pid, 0) == -1)
                return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::vector<std::string> Home::log_messages() const
{
    std::vector<std::string> out;
    std::ifstream in(log_path());
    // Cuts the 20 characters in front of the message; a line of 20 or fewer is kept whole.
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
}

// Runs the command at least once; at the deadline it returns the last result, still empty.
Result Home::ctl_until_output(const std::vector<std::string> &args, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    Result r = ctl(args);
    while (r.out.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = ctl(args);
    }
    return r;
}

// Lines from before the call match too, so the text must differ from what the log already holds.
bool Home::wait_for_log(const std::string &text, std::chrono::milliseconds timeout) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (const std::string &line : log_messages())
            if (line.find(text) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Passes over skip free numbers: with 0, 1, 2 and 4 in use, skip 0 gives 3 and skip 1 gives 5.
int lowest_free_descriptor(pid_t pid, int skip)
{
    std::set<int> used;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(entry.path().filename().string()));
    int fd = 0;
    for (;; fd++) {
        if (used.count(fd) != 0)
            continue;
        if (skip-- == 0)
            break;
    }
    return fd;
}

Connection::Connection(const std::string &path)
{
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un sun = {};
    sun.sun_family = AF_UNIX;
    // The struct is zeroed and its last byte left alone, so the path stays terminated; a longer
    // one is cut.
    std::strncpy(sun.sun_path, path.c_str(), sizeof(sun.sun_path) - 1);
    connected_ = connect(fd_, reinterpret_cast<struct sockaddr *>(&sun), sizeof(sun)) == 0;
}

Connection::~Connection() { close(fd_); }

bool Connection::send(const void *data, std::size_t size)
{
    return write(fd_, data, size) == static_cast<ssize_t>(size);
}

// A waiting record or an error counts as not closed. The record is used up by this, since reading
// one byte of it discards the rest.
bool Connection::closed_within(std::chrono::milliseconds timeout)
{
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return false;
    char c;
    return recv(fd_, &c, 1, MSG_DONTWAIT) == 0;
}

// Collects records until the daemon closes the connection. On a timeout the part received is
// dropped, so the result looks like an empty answer.
std::string Connection::answer(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string got;
    char record[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd_, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return {};
        ssize_t n = recv(fd_, record, sizeof(record), 0);
        if (n <= 0)
            return got;
        got.append(record, static_cast<std::size_t>(n));
    }
}

std::string update_without_waiting(const Home &home)
{
    Connection conn(home.sock_path());
    ctl_update_request_ext req{};
    req.request.code = CTL_UPDATE;
    req.options = CTL_UPDATE_NO_WAIT;
    if (!conn.send(&req, sizeof(req)))
        return {};
    return conn.answer(std::chrono::seconds(10));
}

// The last matching line wins, so after a restart this is the newer daemon; -1 without one. The 11
// below is the length of "Process-Id=".
pid_t daemon_pid(const Home &home)
{
    pid_t pid = -1;
    for (const std::string &line : home.log_messages())
        if (std::size_t at = line.find("Process-Id="); at != std::string::npos)
            pid = std::atoi(line.c_str() + at + 11);
    return pid;
}

std::optional<Result> ctl_within(Home &home, const std::vector<std::string> &args, std::chrono::seconds limit)
{
    pid_t pid = daemon_pid(home);
    // The thread uses the caller's home, which must outlive it; both ways out wait for it through
    // get.
    auto run = std::async(std::launch::async, [&home, args] { return home.ctl(args); });
    if (run.wait_for(limit) == std::future_status::ready)
        return run.get();
    // Killing the daemon closes its side of the socket, so skerryctl can end and the get below can
    // return.
    if (pid > 0)
        kill(pid, SIGKILL);
    run.get();
    return std::nullopt;
}

} // namespace e2e
