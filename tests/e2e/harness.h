// Runs the real binaries in a temporary home with its own mail directory.
#ifndef SKERRY_TESTS_E2E_HARNESS_H
#define SKERRY_TESTS_E2E_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A temporary HOME with an empty Mail directory; removed with everything in it.
// Every daemon started through it is stopped by its PID when it goes away.
class Home {
  public:
    Home();
    ~Home();
    Home(const Home &) = delete;
    Home &operator=(const Home &) = delete;

    const std::string &home() const { return home_; }
    std::string maildir() const { return home_ + "/Mail"; }
    std::string log_path() const { return maildir() + "/skerryd.log"; }
    std::string sock_path() const { return maildir() + "/.skerry.sock"; }

    // Writes a file under the home, creating its directories.
    void write(const std::string &relative, const std::string &content) const;
    std::string read(const std::string &relative) const;

    // Runs build/bin/<program> with the arguments, HOME set to this home
    // (or unset when env_home is false), and waits for it.
    Result run(const std::string &program, const std::vector<std::string> &args,
               bool env_home = true, const std::string &argv0 = "") const;

    // Starts the daemon detached and returns its PID once it has logged
    // "Started skerryd"; -1 (with the output in *failed) when it did not start.
    pid_t start_daemon(const std::vector<std::string> &args = {}, Result *failed = nullptr);
    // Stops a daemon with the signal and returns its exit status (-1 when it
    // did not end within the timeout; it is then killed).
    int stop_daemon(pid_t pid, int sig = 15);

    // Runs skerryctl -m <maildir> with the arguments. A daemon that the tool
    // starts is remembered and stopped by its PID like the others.
    Result ctl(const std::vector<std::string> &args);
    // Runs skerryctl again until it prints something (a search answers once
    // the idle maintenance has committed) or the timeout passes; the last result.
    Result ctl_until_output(const std::vector<std::string> &args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Lines of the log without their timestamp prefix ("INFO: ...").
    std::vector<std::string> log_messages() const;
    // Waits until the log holds a line containing text.
    bool wait_for_log(const std::string &text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    void remember_started(std::size_t first_line);
    // Waits until every daemon started through this home has exited.
    void wait_for_exits();

    std::string home_;
    std::vector<pid_t> daemons_;
};

// The lowest descriptor number the process has not open: what its next
// open would get. With skip, the lowest one above that many free ones, so
// that a descriptor limit there leaves the process exactly skip to open.
int lowest_free_descriptor(pid_t pid, int skip = 0);

// One raw connection to a daemon's control socket, for records the tool
// does not send.
class Connection {
  public:
    explicit Connection(const std::string &path);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    bool connected() const { return connected_; }
    bool send(const void *data, std::size_t size);
    bool send_code(uint32_t code) { return send(&code, sizeof(code)); }
    // True when the daemon closes the connection within the time without
    // sending anything.
    bool closed_within(std::chrono::milliseconds timeout);
    // What the daemon sends until it closes the connection; empty when it has
    // not closed it within the time.
    std::string answer(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// An update of every folder by a client that would rather not wait for a
// resume; its whole answer.
std::string update_without_waiting(const Home &home);

// The PID the daemon that started last logged; -1 when there is none.
pid_t daemon_pid(const Home &home);
// skerryctl with a time limit: when it has not returned by then the daemon
// is killed (so that the tool returns) and the result is empty.
std::optional<Result> ctl_within(Home &home, const std::vector<std::string> &args,
                                 std::chrono::seconds limit = std::chrono::seconds(5));

} // namespace e2e

#endif
