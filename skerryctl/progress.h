// The control tool's view of the daemon's state: the status command's output
// and the progress line that an update shows on a terminal.
#ifndef SKERRYCTL_PROGRESS_H
#define SKERRYCTL_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

// Sends the status request on a connected socket and reads the answer; null
// when none comes within the time (a daemon that predates the request never
// answers it) or it is not a status object.
std::optional<nlohmann::json> skerryctl_read_status(int fd, std::chrono::milliseconds timeout);

// One "key: value" line per item, or the object itself as one line of JSON.
void skerryctl_print_status(const nlohmann::json &status, bool json, FILE *out);

// What an update sent while database work is suspended does.
inline constexpr const char SKERRYCTL_SUSPENDED_WAIT[] =
    "database work is suspended: the update waits for \"skerryctl resume\"";

// "indexed 40,120 of 102,620, 1,250/s, 50 s left" for the running jobs
// together, or SKERRYCTL_SUSPENDED_WAIT; empty when neither applies.
std::string skerryctl_progress_line(const nlohmann::json &status);

// Keeps one progress line on the terminal while the tool waits for an
// answer, refreshed from status requests on connections of its own.
// Without a terminal it asks once, at the start (asked at the end of an
// update, the state could hold back the commit a search right after it
// reads), and only says on standard error that the update waits for a resume.
class update_progress {
  public:
    // terminal: -1 for none. connect gives a new connection to the daemon, or -1.
    update_progress(int terminal, std::function<int()> connect);
    ~update_progress();
    update_progress(const update_progress &) = delete;
    update_progress &operator=(const update_progress &) = delete;

    // Returns once fd has something to read (or has been closed).
    void wait_readable(int fd);
    // Takes the line off the terminal, before the answer is written.
    void erase();

  private:
    using clock = std::chrono::steady_clock;
    void ask();
    void take_answer();
    void take_status(const nlohmann::json &status);
    void drop_request();
    void show(const std::string &line);

    int terminal_;
    std::function<int()> connect_;
    int status_fd_ = -1;
    std::string answer_;
    clock::time_point asked_;
    clock::time_point next_ask_;
    bool gave_up_ = false;
    bool shown_ = false;
};

#endif
