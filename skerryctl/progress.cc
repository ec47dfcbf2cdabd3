#include "skerryctl/progress.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "skerryd/protocol.h"

namespace {

using namespace std::chrono_literals;
namespace key = status_key;

// A few refreshes a second: enough to look alive, few enough to cost nothing.
constexpr auto kRefresh = 250ms;
// A daemon that has not answered a status request by then never will.
constexpr auto kStatusPatience = 5s;
// Without a terminal the status is asked only of an update that has not
// been answered by then: one that fails or ends at once costs the daemon no
// second connection, and says nothing on standard error.
constexpr auto kQuietPatience = 500ms;

bool send_status_request(int fd)
{
    uint32_t code = CTL_STATUS;
    return write(fd, &code, sizeof(code)) == static_cast<ssize_t>(sizeof(code));
}

// Parses a whole answer; null unless it is a status object.
std::optional<nlohmann::json> parse_status(const std::string &answer)
{
    nlohmann::json status = nlohmann::json::parse(answer, nullptr, false);
    if (!status.is_object() || !status.contains(key::PID))
        return std::nullopt;
    return status;
}

uint64_t number(const nlohmann::json &object, const char *name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

double real(const nlohmann::json &object, const char *name)
{
    auto it = object.find(name);
    return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

std::string text(const nlohmann::json &value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "yes" : "no";
    if (value.is_null())
        return "unknown";
    return value.dump();
}

// 102620 as "102,620".
std::string grouped(uint64_t n)
{
    const std::string digits = std::to_string(n);
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string time_left(double seconds)
{
    if (seconds < 100)
        return std::to_string(static_cast<int>(std::ceil(seconds))) + " s left";
    return std::to_string(static_cast<int>(std::ceil(seconds / 60))) + " min left";
}

void print_count(FILE *out, const std::string &prefix, const char *name, const nlohmann::json &job)
{
    const nlohmann::json &c = job.value(name, nlohmann::json::object());
    std::fprintf(out, "%s %s: %llu of %llu\n", prefix.c_str(), name,
                 static_cast<unsigned long long>(number(c, key::DONE)),
                 static_cast<unsigned long long>(number(c, key::TOTAL)));
}

int terminal_width(int fd)
{
    winsize ws{};
    return ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
}

void write_all(int fd, const std::string &bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n == -1 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

std::optional<nlohmann::json> skerryctl_read_status(int fd, std::chrono::milliseconds timeout)
{
    if (!send_status_request(fd))
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer;
    char record[CTL_REPLY_RECORD_SIZE];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return std::nullopt;
        ssize_t n = read(fd, record, sizeof(record));
        if (n <= 0)
            return parse_status(answer);
        answer.append(record, static_cast<std::size_t>(n));
    }
}

void skerryctl_print_status(const nlohmann::json &status, bool json, FILE *out)
{
    if (json) {
        std::fprintf(out, "%s\n", status.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        return;
    }
    for (const char *name : {key::PID, key::VERSION, key::MAILDIR, key::CASKET, key::DOCUMENTS, key::SUSPENDED,
                             key::BROKEN}) {
        std::fprintf(out, "%s: %s\n", name, text(status.value(name, nlohmann::json())).c_str());
    }
    if (status.value(key::BROKEN, false))
        std::fprintf(out, "%s: %s\n", key::CASKET_ERROR, text(status.value(key::CASKET_ERROR, nlohmann::json())).c_str());
    const nlohmann::json &jobs = status.value(key::JOBS, nlohmann::json::array());
    std::fprintf(out, "%s: %zu\n", key::JOBS, jobs.size());
    for (const nlohmann::json &job : jobs) {
        std::string prefix = "job " + std::to_string(number(job, key::ID));
        std::fprintf(out, "%s %s: %s\n", prefix.c_str(), key::TARGET, text(job.value(key::TARGET, nlohmann::json())).c_str());
        for (const char *name : {key::FOLDERS, key::UPDATES, key::REMOVALS})
            print_count(out, prefix, name, job);
        std::fprintf(out, "%s %s: %llu of %llu\n", prefix.c_str(), key::DONE,
                     static_cast<unsigned long long>(number(job, key::DONE)),
                     static_cast<unsigned long long>(number(job, key::TOTAL)));
        std::fprintf(out, "%s %s: %.0f/s\n", prefix.c_str(), key::RATE, real(job, key::RATE));
    }
}

std::string skerryctl_progress_line(const nlohmann::json &status)
{
    if (status.value(key::SUSPENDED, false))
        return SKERRYCTL_SUSPENDED_WAIT;
    const nlohmann::json &jobs = status.value(key::JOBS, nlohmann::json::array());
    if (jobs.empty())
        return {};
    uint64_t done = 0, total = 0, folders_done = 0, folders_total = 0;
    double rate = 0;
    for (const nlohmann::json &job : jobs) {
        done += number(job, key::DONE);
        total += number(job, key::TOTAL);
        const nlohmann::json &folders = job.value(key::FOLDERS, nlohmann::json::object());
        folders_done += number(folders, key::DONE);
        folders_total += number(folders, key::TOTAL);
        rate += real(job, key::RATE);
    }
    std::string line = "indexed " + grouped(done) + " of " + grouped(total) + ", " +
                       grouped(static_cast<uint64_t>(std::llround(rate))) + "/s";
    // Until every folder is scanned the total still grows: no estimate yet.
    if (folders_done < folders_total)
        return line + ", scanning folder " + grouped(folders_done + 1) + " of " + grouped(folders_total);
    if (rate > 0 && total > done)
        line += ", " + time_left(static_cast<double>(total - done) / rate);
    return line;
}

update_progress::update_progress(int terminal, std::function<int()> connect)
    : terminal_(terminal), connect_(std::move(connect)),
      next_ask_(clock::now() + (terminal == -1 ? clock::duration(kQuietPatience) : clock::duration::zero()))
{
}

update_progress::~update_progress()
{
    erase();
    drop_request();
}

void update_progress::wait_readable(int fd)
{
    for (;;) {
        if (status_fd_ == -1 && !gave_up_ && clock::now() >= next_ask_)
            ask();
        pollfd fds[2] = {{fd, POLLIN, 0}, {status_fd_, POLLIN, 0}};
        int timeout = -1;
        if (!gave_up_) {
            auto until = status_fd_ != -1 ? asked_ + kStatusPatience : next_ask_;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
            timeout = static_cast<int>(std::max<int64_t>(wait.count(), 0));
        }
        int n = poll(fds, status_fd_ != -1 ? 2 : 1, timeout);
        if (n == -1 && errno != EINTR)
            return;
        if (fds[0].revents != 0)
            return;
        if (status_fd_ != -1 && fds[1].revents != 0) {
            take_answer();
        } else if (status_fd_ != -1 && clock::now() >= asked_ + kStatusPatience) {
            drop_request();
            gave_up_ = true;
            erase();
        }
    }
}

void update_progress::ask()
{
    asked_ = clock::now();
    next_ask_ = asked_ + kRefresh;
    status_fd_ = connect_();
    if (status_fd_ == -1)
        return;
    answer_.clear();
    if (!send_status_request(status_fd_))
        drop_request();
}

// Reads one record of the status answer; at its end, shows the line.
void update_progress::take_answer()
{
    char record[CTL_REPLY_RECORD_SIZE];
    ssize_t n = read(status_fd_, record, sizeof(record));
    if (n > 0) {
        answer_.append(record, static_cast<std::size_t>(n));
        return;
    }
    drop_request();
    if (std::optional<nlohmann::json> status = parse_status(answer_))
        take_status(*status);
}

void update_progress::take_status(const nlohmann::json &status)
{
    if (terminal_ != -1) {
        show(skerryctl_progress_line(status));
        return;
    }
    if (status.value(key::SUSPENDED, false))
        warnx("%s", SKERRYCTL_SUSPENDED_WAIT);
    gave_up_ = true;
}

void update_progress::drop_request()
{
    if (status_fd_ != -1)
        close(status_fd_);
    status_fd_ = -1;
}

void update_progress::show(const std::string &line)
{
    if (line.empty()) {
        erase();
        return;
    }
    // Kept within one row: a line that wraps could not be taken back by "\r".
    std::size_t room = static_cast<std::size_t>(std::max(terminal_width(terminal_) - 1, 1));
    std::string row(1, '\r');
    row.append(line, 0, room).append("\033[K");
    write_all(terminal_, row);
    shown_ = true;
}

void update_progress::erase()
{
    if (shown_)
        write_all(terminal_, "\r\033[K");
    shown_ = false;
}
