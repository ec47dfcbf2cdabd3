#include "est/shard.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <thread>
#include <cstring>
#include <string_view>
#include <vector>
#include <new>

#include "est/error.h"

namespace est {

void rewrite_each_document(Xapian::WritableDatabase &w, std::size_t batch,
                           const std::function<bool(Xapian::Document &)> &change)
{
    // The ids first: the posting list is not to be walked while it changes.
    std::vector<Xapian::docid> ids;
    for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it)
        ids.push_back(*it);
    std::size_t done = 0;
    for (Xapian::docid id : ids) {
        Xapian::Document xdoc = w.get_document(id);
        if (!change(xdoc))
            continue;
        w.replace_document(id, xdoc);
        if (++done % batch == 0)
            w.commit();
    }
}

// Xapian's exception classes are not polymorphic; their type name says which
// one was thrown, and the system error behind an I/O failure is in its error
// string.
int code_of(const Xapian::Error &e)
{
    // Out of descriptors, a lock or a revision file cannot be opened either:
    // whatever Xapian makes of that, the database is as it was.
    auto tells_short = [](const char *text) {
        for (int shortage : {EMFILE, ENFILE, ENOMEM})
            if (text && strcasestr(text, std::strerror(shortage)))
                return true;
        return false;
    };
    if (tells_short(e.get_msg().c_str()) || tells_short(e.get_error_string()))
        return ERRNORES;
    static const struct {
        const char *type;
        int code;
    } codes[] = {
        {"DatabaseLockError", ERRLOCK},        {"DatabaseCorruptError", ERRCORRUPT},
        {"DatabaseVersionError", ERRSCHEMA},   {"DatabaseNotFoundError", ERRNODB},
        {"DocNotFoundError", ERRNOITEM},       {"InvalidArgumentError", ERRINVAL},
        {"InvalidOperationError", ERRINVAL},   {"WildcardError", ERRINVAL},
        {"DatabaseClosedError", ERRINVAL},
        // A remote shard's server that cannot be reached, or that went away
        // or stopped answering: its database is as its last commit left it.
        {"NetworkError", ERRIO},               {"NetworkTimeoutError", ERRIO},
    };
    const char *type = e.get_type();
    for (const auto &c : codes)
        if (std::strcmp(type, c.type) == 0)
            return c.code;
    // A failed commit that could not go back either tells of the full disk
    // only in its message.
    auto tells_full = [](std::string_view text) {
        return text.find(std::strerror(ENOSPC)) != text.npos || text.find(std::strerror(EDQUOT)) != text.npos;
    };
    const char *why = e.get_error_string();
    if (tells_full(e.get_msg()) || (why && tells_full(why)))
        return ERRNOSPC;
    if (why) {
        if (std::strcmp(why, std::strerror(EROFS)) == 0)
            return ERRRDONLY;
        if (std::strcmp(why, std::strerror(EACCES)) == 0 || std::strcmp(why, std::strerror(EPERM)) == 0)
            return ERRACCES;
        return ERRIO;
    }
    if (std::strcmp(type, "DatabaseOpeningError") == 0)
        return ERRFOREIGN;
    if (std::strstr(type, "Database"))
        return ERRDB;
    return ERRMISC;
}

bool is_network_error(const Xapian::Error &e) { return std::strncmp(e.get_type(), "Network", 7) == 0; }

std::string describe(const Xapian::Error &e)
{
    std::string text = e.get_msg();
    if (const char *why = e.get_error_string()) {
        if (!text.empty())
            text += ": ";
        text += why;
    }
    return text;
}

ShardWriter::ShardWriter(std::string path, Xapian::WritableDatabase db)
    : path_(std::move(path)), db_(std::move(db))
{
}

ShardWriter::~ShardWriter()
{
    wait_idle();
    std::unique_lock<std::mutex> hold(lock_);
    ending_ = true;
    work_queued_.notify_one();
    hold.unlock();
    if (thread_.joinable())
        thread_.join();
}

bool ShardWriter::submit(Work work)
{
    std::unique_lock<std::mutex> hold(lock_);
    work_done_.wait(hold, [&] { return failure_ || queue_.size() < QUEUE_LIMIT; });
    if (failure_)
        return false;
    queue_.push_back(std::move(work));
    if (waiting_) {
        work_queued_.notify_one();
    } else if (!active_) {
        // The last thread has given up the lock for good: it only has to end.
        if (thread_.joinable())
            thread_.join();
        active_ = true;
        thread_ = std::thread([this] { run(); });
        // Named at once, not when it first runs: on a busy machine that may
        // be a while.
        pthread_setname_np(thread_.native_handle(), THREAD_NAME);
    }
    return true;
}

bool ShardWriter::wait_idle()
{
    std::unique_lock<std::mutex> hold(lock_);
    work_done_.wait(hold, [&] { return failure_ || (queue_.empty() && !running_); });
    // A failure drops the rest, but the piece that failed may still be
    // unwinding.
    work_done_.wait(hold, [&] { return !running_; });
    return !failure_;
}

bool ShardWriter::busy() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return running_ || !queue_.empty();
}

std::optional<Failure> ShardWriter::failure() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return failure_;
}

unsigned ShardWriter::generation() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return generation_;
}

void ShardWriter::replaced()
{
    std::lock_guard<std::mutex> hold(lock_);
    generation_++;
}

void ShardWriter::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        if (queue_.empty()) {
            waiting_ = true;
            work_queued_.wait_for(hold, LINGER, [&] { return ending_ || !queue_.empty(); });
            waiting_ = false;
        }
        if (queue_.empty()) {
            active_ = false;
            return;
        }
        Work work = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        hold.unlock();
        std::optional<Failure> failed;
        try {
            work(db_);
        } catch (const Xapian::Error &e) {
            failed = Failure{code_of(e), path_ + ": " + describe(e)};
        } catch (const std::bad_alloc &) {
            failed = Failure{ERRMISC, path_ + ": out of memory"};
        } catch (const std::exception &e) {
            failed = Failure{ERRMISC, path_ + ": " + e.what()};
        } catch (...) {
            // Whatever the work threw ends here: past this thread's top it
            // would end the process.
            failed = Failure{ERRMISC, path_ + ": unknown failure"};
        }
        work = nullptr; // its document goes now, on this thread
        hold.lock();
        running_ = false;
        if (failed && !failure_) {
            failure_ = std::move(failed);
            queue_.clear();
        }
        work_done_.notify_all();
    }
}

void for_each_shard(std::size_t count, std::size_t hits, const std::function<void(std::size_t)> &work)
{
    // A few hundred hits far apart cost a lookup each, which is already
    // more than starting the threads.
    constexpr std::size_t kHitsForThreads = 256;
    if (count == 1 || hits < kHitsForThreads) {
        for (std::size_t s = 0; s < count; s++)
            work(s);
        return;
    }
    std::vector<std::exception_ptr> failed(count);
    auto guarded = [&](std::size_t s) {
        try {
            work(s);
        } catch (...) {
            failed[s] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> threads;
        std::size_t s = 1;
        try {
            threads.reserve(count - 1);
            for (; s < count; s++)
                threads.emplace_back(guarded, s);
        } catch (const std::exception &) {
            // Short of threads or memory: the rest is read here.
        }
        guarded(0);
        for (; s < count; s++)
            guarded(s);
    }
    for (const std::exception_ptr &e : failed)
        if (e)
            std::rethrow_exception(e);
}

bool upgrade_each_shard(std::vector<Xapian::WritableDatabase> &shards,
                        const std::function<bool(Xapian::WritableDatabase &)> &upgrade)
{
    std::vector<char> done(shards.size());
    // An upgrade reads every document of its shard: always worth a thread.
    for_each_shard(shards.size(), std::numeric_limits<std::size_t>::max(),
                   [&](std::size_t s) { done[s] = upgrade(shards[s]); });
    return std::all_of(done.begin(), done.end(), [](char d) { return d != 0; });
}

} // namespace est
