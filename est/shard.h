// One shard of a casket open for writing: its Xapian database and the one
// thread that writes it. Work is queued and runs in order; while any is queued
// or running only that thread touches the database (Xapian objects are not
// thread-safe, not even their reference counts), and between wait_idle() and
// the next submit() the caller may read it. The thread lives only while
// there is work, and a moment after, so an idle casket costs no threads and
// a burst does not start one per document.
#ifndef EST_SHARD_H
#define EST_SHARD_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xapian.h>

namespace est {

// The layer's error code for a Xapian exception, and the text to keep with it.
int code_of(const Xapian::Error &e);
std::string describe(const Xapian::Error &e);
// A remote shard's server could not be reached, or went away.
bool is_network_error(const Xapian::Error &e);

struct Failure {
    int code;
    std::string message;
};

// Rewrites every document of the shard through change (which returns false
// to leave one as it is), committing after each batch of rewritten
// documents, so that a rewrite of a large shard holds no more than a batch in
// memory and one cut short keeps what it committed.
void rewrite_each_document(Xapian::WritableDatabase &w, std::size_t batch,
                           const std::function<bool(Xapian::Document &)> &change);

class ShardWriter {
  public:
    // The name its thread carries (in /proc/PID/task/TID/comm), so that a
    // look at a process's threads tells them from the caller's own.
    static constexpr const char *THREAD_NAME = "est-shard";
    using Work = std::function<void(Xapian::WritableDatabase &db)>;

    ShardWriter(std::string path, Xapian::WritableDatabase db);
    // Finishes the queued work first; the database stays open until then.
    ~ShardWriter();
    ShardWriter(const ShardWriter &) = delete;
    ShardWriter &operator=(const ShardWriter &) = delete;

    // Queues work, waiting while the queue is full. After a failure nothing
    // more runs: false, and the failure stays until the writer is gone.
    bool submit(Work work);
    // Waits until every queued piece of work has run; false after a failure.
    bool wait_idle();
    // Work queued or running.
    bool busy() const;
    std::optional<Failure> failure() const;

    // Only between wait_idle() and the next submit().
    Xapian::WritableDatabase &db() { return db_; }
    const std::string &path() const { return path_; }
    // Bumped whenever the work replaced the database object (a compaction),
    // so a reader holding the old one knows to let go of it.
    unsigned generation() const;
    void replaced();

  private:
    void run();

    // Bounds the memory held by queued documents; deep enough that a writer
    // never waits for the caller between two documents, and that the caller
    // goes on giving work to the other shards while this one commits.
    static constexpr std::size_t QUEUE_LIMIT = 256;
    // How long a thread that ran out of work waits for more before it ends.
    static constexpr std::chrono::milliseconds LINGER{500};

    const std::string path_;
    Xapian::WritableDatabase db_;
    mutable std::mutex lock_;
    std::condition_variable work_done_;
    std::condition_variable work_queued_;
    std::deque<Work> queue_;
    bool running_ = false; // a piece of work is being done
    bool active_ = false;  // thread_ is taking work from the queue
    bool waiting_ = false; // thread_ waits for work
    bool ending_ = false;  // the writer is going: a waiting thread ends now
    unsigned generation_ = 0;
    std::optional<Failure> failure_;
    std::thread thread_;
};

// Runs work(s) for every shard s below count, each on a thread of its own
// when there are enough hits to pay for them; the first exception any of
// them threw is thrown again here once all are done. Each thread uses one
// shard's own handle (Impl::shards_of), which nothing else uses meanwhile.
void for_each_shard(std::size_t count, std::size_t hits, const std::function<void(std::size_t)> &work);

// Runs upgrade on every shard's writer, each on a thread of its own (see
// for_each_shard). True when every one returned true.
bool upgrade_each_shard(std::vector<Xapian::WritableDatabase> &shards,
                        const std::function<bool(Xapian::WritableDatabase &)> &upgrade);

} // namespace est

#endif
