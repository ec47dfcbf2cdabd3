// Load on the control socket: concurrent clients sending searches,
// message-id lookups and smew requests for a fixed time, while other
// connections are held open and idle. Every answer must be complete: whole
// lines, ended by the daemon closing the connection.
//
// usage: load_client -s SOCKET -i IDS [-c clients] [-t seconds] [-I idle] [-p ms] [-H]
//   IDS is a file of Message-IDs, one a line, to look up and to smew.
//   -p: each client pauses between 0 and ms milliseconds (uniformly) after
//   every answer, as a mail reader that polls does; without it, none.
//   -H: every request is the heavy search "linux" with up to 2000 hits.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "skerryd/protocol.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Puts a daemon's control socket under load and reports how long each kind of request took. main
// reads the ids, then starts one thread holding idle connections and a thread per client, all
// working to one deadline. Each run_client picks requests at random and sends them through
// exchange, on a new connection every time. Results go into an outcome of the client's own, so no
// lock is needed, and main merges them by kind after joining the threads. KINDS stays last because
// it sizes the arrays.
enum request_kind { SEARCH, MESSAGE_ID, SMEW, KINDS };
// Indexed by request_kind, so the order must follow the enum.
const char *const kKindNames[KINDS] = {"search", "message-id", "smew"};

// Words that occur in mailing-list mail, so searches have hits to rank.
const char *const kWords[] = {"kernel", "patch", "driver", "linux",  "error",  "thanks",
                              "build",  "memory", "mips",  "usrp",   "sample", "screen",
                              "reader", "tape",   "fix",   "update", "support", "question"};

struct options {
    std::string socket_path;
    std::string ids_path;
    int clients = 100;
    int seconds = 600;
    int idle = 1000;
    int pause_ms = 0;
    bool heavy = false;
};

// Written by one client thread only, and read by main after the join. Only complete answers add a
// latency; failures are counted apart, so they do not distort the percentiles.
struct outcome {
    std::vector<double> latency_ms[KINDS];
    long failures[KINDS] = {};
    std::string first_failure;
};

// Returns a connected descriptor that the caller must close, or -1.
int connect_socket(const std::string &path)
{
    // A SEQPACKET socket keeps record boundaries: one write is one request, and one read takes at
    // most one reply record.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return -1;
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Bounded by sun_path and always terminated; a longer path is cut.
    std::snprintf(sun.sun_path, sizeof(sun.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request and its whole answer; an empty string when all is well, else
// what went wrong.
std::string exchange(const std::string &path, const void *record, std::size_t size)
{
    int fd = connect_socket(path);
    if (fd == -1)
        return std::string("connect: ") + std::strerror(errno);
    // A daemon that stops answering shows as a failure, not as a hang.
    timeval timeout = {60, 0};
    // The limit holds for each read on its own, not for the answer as a whole.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string problem;
    if (write(fd, record, size) != static_cast<ssize_t>(size)) {
        problem = std::string("write: ") + std::strerror(errno);
    } else {
        std::string answer;
        // Sized for a whole reply record, since whatever does not fit in one read of a SEQPACKET
        // record is lost.
        char buf[CTL_REPLY_RECORD_SIZE];
        ssize_t n;
        // The daemon closing the connection ends the loop with 0. An error or timeout ends it with
        // -1 and is reported below.
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            answer.append(buf, static_cast<std::size_t>(n));
        // An empty answer counts as good, as a search may find nothing. Any other answer must end
        // in a newline.
        if (n == -1)
            problem = std::string("read: ") + std::strerror(errno);
        else if (!answer.empty() && answer.back() != '\n')
            problem = "answer ends inside a line";
    }
    close(fd);
    return problem;
}

void run_client(const options &opt, const std::vector<std::string> &ids, unsigned seed,
                clock_type::time_point deadline, outcome &out)
{
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    while (clock_type::now() < deadline) {
        auto kind = opt.heavy ? SEARCH : static_cast<request_kind>(pick(KINDS));
        const std::string &id = ids[pick(ids.size())];
        std::string problem;
        auto start = clock_type::now();
        if (kind == SMEW) {
            ctl_smew_request req{};
            req.code = CTL_SMEW;
            std::snprintf(req.msgid, sizeof(req.msgid), "%s", id.c_str());
            problem = exchange(opt.socket_path, &req, sizeof(req));
        } else {
            ctl_search_request req{};
            req.code = CTL_SEARCH;
            if (kind == SEARCH && opt.heavy) {
                req.form = CTL_FORM_ID_URI;
                req.max = 2000;
                std::snprintf(req.phrase, sizeof(req.phrase), "linux");
            } else if (kind == SEARCH) {
                req.form = CTL_FORM_ID_URI;
                req.max = 10;
                std::snprintf(req.phrase, sizeof(req.phrase), "%s AND %s", kWords[pick(std::size(kWords))],
                              kWords[pick(std::size(kWords))]);
            } else {
                req.form = CTL_FORM_RELPATH;
                std::snprintf(req.attr[0], sizeof(req.attr[0]), "message-id STREQ %s", id.c_str());
            }
            problem = exchange(opt.socket_path, &req, sizeof(req));
        }
        std::chrono::duration<double, std::milli> took = clock_type::now() - start;
        if (problem.empty()) {
            out.latency_ms[kind].push_back(took.count());
        } else {
            out.failures[kind]++;
            if (out.first_failure.empty())
                out.first_failure = std::string(kKindNames[kind]) + ": " + problem;
        }
        if (opt.pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(static_cast<std::size_t>(opt.pause_ms) + 1)));
    }
}

// Holds idle connections open until the deadline, reopening those the
// daemon closes; returns how many it had to reopen.
long hold_idle(const options &opt, clock_type::time_point deadline, int *held_at_end)
{
    std::vector<int> fds;
    // A daemon out of descriptors takes new connections slowly: stop at the
    // deadline rather than outlive the run.
    for (int i = 0; i < opt.idle && clock_type::now() < deadline; i++) {
        // The first failed connection ends the opening phase, and the run goes on with the idle
        // connections it has.
        int fd = connect_socket(opt.socket_path);
        if (fd == -1) {
            std::perror("idle connect");
            break;
        }
        fds.push_back(fd);
    }
    long reopened = 0;
    while (clock_type::now() < deadline) {
        // Checks once a second, so this thread may end up to about a second after the deadline.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (int &fd : fds) {
            char c;
            // EAGAIN means open with nothing to read. End of file, unexpected data or another
            // error all lead to a new connection.
            if (recv(fd, &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN)
                continue;
            close(fd);
            // If this fails, the slot holds -1; recv on it then fails too, so the next round tries
            // again. reopened counts these attempts as well.
            fd = connect_socket(opt.socket_path);
            reopened++;
        }
    }
    // Held means still open on the daemon's side, not only on ours.
    *held_at_end = static_cast<int>(std::count_if(fds.begin(), fds.end(), [](int fd) {
        char c;
        return fd != -1 && recv(fd, &c, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    }));
    for (int fd : fds)
        if (fd != -1)
            close(fd);
    return reopened;
}

double percentile(std::vector<double> &v, double p)
{
    if (v.empty())
        return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: load_client -s socket -i ids [-c clients] [-t seconds] [-I idle] [-p ms] [-H]\n");
    std::exit(64);
}

options parse_options(int argc, char **argv)
{
    options opt;
    int ch;
    while ((ch = getopt(argc, argv, "s:i:c:t:I:p:H")) != -1) {
        switch (ch) {
        case 's': opt.socket_path = optarg; break;
        case 'i': opt.ids_path = optarg; break;
        case 'c': opt.clients = std::atoi(optarg); break;
        case 't': opt.seconds = std::atoi(optarg); break;
        case 'I': opt.idle = std::atoi(optarg); break;
        case 'p': opt.pause_ms = std::atoi(optarg); break;
        case 'H': opt.heavy = true; break;
        default: usage();
        }
    }
    if (opt.socket_path.empty() || opt.ids_path.empty() || opt.clients < 1 || opt.seconds < 1)
        usage();
    return opt;
}

} // namespace

int main(int argc, char **argv)
{
    options opt = parse_options(argc, argv);
    std::vector<std::string> ids;
    std::ifstream in(opt.ids_path);
    // Overlong ids are left out, not cut, since a shortened id would ask for a different message.
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line.size() < CTL_MSGID_SIZE - 1)
            ids.push_back(line);
    if (ids.empty()) {
        std::fprintf(stderr, "load_client: no Message-IDs in %s\n", opt.ids_path.c_str());
        return 1;
    }

    // Fixed before any thread starts, so all of them stop by the same moment.
    auto deadline = clock_type::now() + std::chrono::seconds(opt.seconds);
    int idle_held = 0;
    long idle_reopened = 0;
    // The thread writes idle_held and idle_reopened, so they may be read only after idle.join().
    std::thread idle([&] { idle_reopened = hold_idle(opt, deadline, &idle_held); });
    // Full size from the start and never resized, because the threads hold references to its
    // elements.
    std::vector<outcome> outcomes(static_cast<std::size_t>(opt.clients));
    std::vector<std::thread> clients;
    // Seeds 1, 2, 3 and so on give each client its own sequence of choices, the same in every run.
    for (int i = 0; i < opt.clients; i++)
        clients.emplace_back(run_client, std::cref(opt), std::cref(ids), static_cast<unsigned>(i + 1), deadline,
                             std::ref(outcomes[static_cast<std::size_t>(i)]));
    for (auto &t : clients)
        t.join();
    idle.join();

    std::vector<double> all;
    long failures = 0;
    std::string first_failure;
    std::printf("%-11s %9s %9s %10s %10s %10s\n", "request", "answered", "failed", "median ms", "p99 ms",
                "max ms");
    for (int k = 0; k < KINDS; k++) {
        std::vector<double> v;
        long failed = 0;
        for (auto &o : outcomes) {
            v.insert(v.end(), o.latency_ms[k].begin(), o.latency_ms[k].end());
            failed += o.failures[k];
            // The first in client order, which need not be the earliest in time.
            if (first_failure.empty())
                first_failure = o.first_failure;
        }
        all.insert(all.end(), v.begin(), v.end());
        failures += failed;
        double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        std::printf("%-11s %9zu %9ld %10.1f %10.1f %10.1f\n", kKindNames[k], v.size(), failed, percentile(v, 0.5),
                    percentile(v, 0.99), max);
    }
    double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf("%-11s %9zu %9ld %10.1f %10.1f %10.1f\n", "all", all.size(), failures, percentile(all, 0.5),
                percentile(all, 0.99), max);
    std::printf("clients %d for %d s; idle connections held %d of %d at the end, reopened %ld times\n",
                opt.clients, opt.seconds, idle_held, opt.idle, idle_reopened);
    if (!first_failure.empty())
        std::printf("first failure: %s\n", first_failure.c_str());
    // Any failed request makes the status 1. Lost idle connections are only printed.
    return failures == 0 ? 0 : 1;
}
