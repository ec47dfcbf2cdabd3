// TK_PARSE_MESSAGE: one message file to a document ready to be stored.
#include "skerryd/parse_message.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "est/document.h"
#include <bsd/stdlib.h>

#include "estdraft.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/skerryd.h"

namespace {

bool is_msgid_char(unsigned char c)
{
    // Control characters, blanks and 8-bit bytes rule a word out, as do the characters listed
    // below. Nothing more is asked of an id: "@" is neither required nor counted.
    if (c >= 128 || c <= 32 || c == 127)
        return false;
    return strchr("\"(),:;<>[\\]", c) == nullptr;
}

// The length of the message-id token that word begins with ("<", message-id
// characters, ">"), 0 when it begins with none.
std::size_t msgid_token_length(std::string_view word)
{
    if (word.empty() || word[0] != '<')
        return 0;
    for (std::size_t i = 1; i < word.size(); i++) {
        if (word[i] == '>')
            return i + 1;
        if (!is_msgid_char(static_cast<unsigned char>(word[i])))
            return 0;
    }
    return 0;
}

std::vector<std::string_view> msgid_tokens(const std::string *value)
{
    return value != nullptr ? skerryd_msgid_tokens(*value) : std::vector<std::string_view>{};
}

// The parent from In-Reply-To when it names exactly one message, else the
// last of References, else the first of several In-Reply-To ids.
std::string parent_id(const std::vector<std::string_view> &reply_to,
                      const std::vector<std::string_view> &refs)
{
    if (reply_to.size() == 1)
        return std::string(reply_to[0]);
    if (!refs.empty())
        return std::string(refs.back());
    if (reply_to.size() >= 2)
        return std::string(reply_to[0]);
    return {};
}

// Converting a message costs a few times its bytes while it runs. The
// parse threads share this budget of bytes read, taken in the order they
// ask for it, so that huge files converting at once cost no more than one
// of them; a message larger than the budget converts alone.
class conversion_gate {
  public:
    class pass {
      public:
        pass(conversion_gate *gate, std::size_t bytes) : gate_(gate), bytes_(bytes) {}
        pass(const pass &) = delete;
        pass &operator=(const pass &) = delete;
        ~pass() { gate_->leave(bytes_); }

      private:
        conversion_gate *gate_;
        std::size_t bytes_;
    };

    pass enter(std::size_t bytes, std::size_t budget)
    {
        std::unique_lock<std::mutex> hold(lock_);
        uint64_t ticket = next_ticket_++;
        turn_.wait(hold, [&] { return ticket == serving_ && (used_ == 0 || used_ + bytes <= budget); });
        serving_++;
        used_ += bytes;
        turn_.notify_all();
        return pass(this, bytes);
    }

  private:
    void leave(std::size_t bytes)
    {
        std::lock_guard<std::mutex> hold(lock_);
        used_ -= bytes;
        turn_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable turn_;
    std::size_t used_ = 0;
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
};

conversion_gate gate;

// However small the read limit, small messages still convert side by side.
constexpr std::size_t MIN_CONVERSION_BUDGET = std::size_t{64} << 20;

// The parent id and the thread root from the threading fields; false when
// they name no parent.
bool add_thread_attrs(est::Document &doc)
{
    std::vector<std::string_view> reply_to = msgid_tokens(doc.attr("in-reply-to"));
    std::vector<std::string_view> refs = msgid_tokens(doc.attr("references"));
    std::string parent = parent_id(reply_to, refs);
    if (parent.empty())
        return false;
    // The first message References names starts the thread; replies are
    // found through it when the messages between are missing.
    std::string root(refs.empty() ? std::string_view(parent) : refs.front());
    doc.add_attr("x-mew-parid", parent);
    doc.add_attr(SKERRYD_THREAD_ROOT, root);
    return true;
}

// Reads up to size bytes: a file cut short meanwhile gives what it still
// holds, never a fault, as a mapping would.
bool read_message(int fd, const char *path, std::size_t size, std::string *bytes)
{
    // Sized up front so that read can fill the string in place, in as many turns as it needs; the
    // resize at the end cuts off what was never filled.
    bytes->resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, bytes->data() + got, size - got);
        if (n == 0)
            break;
        if (n == -1) {
            if (errno == EINTR)
                continue;
            skerryd_log(LOG_WARNING, "read(%s): %m", path);
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes->resize(got);
    return true;
}

bool for_want_of_resources(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// *unread is set to the errno when the file could not be read for want of
// descriptors or memory.
std::unique_ptr<est::Document> build_document(const skerryd_ctx *ctx, const message_entry *entry, int *unread)
{
    const char *path = entry->path.c_str();
    // Never blocking: the file may have been replaced by a FIFO or a device
    // since the scan saw it.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        skerryd_log(LOG_WARNING, "open(%s): %m", path);
        if (for_want_of_resources(errno))
            *unread = errno;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        skerryd_log(LOG_WARNING, "fstat(%s): %m", path);
        if (for_want_of_resources(errno))
            *unread = errno;
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        skerryd_log(LOG_WARNING, "%s: not a regular file", path);
        close(fd);
        return nullptr;
    }
    // Conversion costs a multiple of the message's size in memory: a huge
    // file is indexed by its first bytes.
    int64_t limit = skerryd_converted_size(ctx, st.st_size);
    if (st.st_size > limit)
        skerryd_log(LOG_WARNING, "%s: %lld bytes, only the first %lld are indexed", path,
                    static_cast<long long>(st.st_size), static_cast<long long>(limit));
    auto size = static_cast<std::size_t>(std::min<int64_t>(st.st_size, limit));
    conversion_gate::pass converting =
        gate.enter(size, std::max(static_cast<std::size_t>(limit), MIN_CONVERSION_BUDGET));
    std::string bytes;
    bool read_ok = read_message(fd, path, size, &bytes);
    if (!read_ok && for_want_of_resources(errno))
        *unread = errno;
    close(fd);
    // An empty file holds no message.
    if (!read_ok || bytes.empty())
        return nullptr;
    std::unique_ptr<est::Document> doc =
        est_doc_new_from_mime(bytes.data(), static_cast<int>(bytes.size()), nullptr, 0, false);
    if (doc == nullptr) {
        skerryd_log(LOG_WARNING, "est_doc_new_from_mime(%s) failed", path);
        return nullptr;
    }
    doc->add_attr("@digest", skerryd_digest_attr(skerryd_digest(bytes)));
    if (st.st_size > limit)
        // The size a scan compares with is the file's, not the part read.
        doc->add_attr("@size", std::to_string(st.st_size));
    return doc;
}




// The entry's document from its file, with the attributes the daemon adds.
void convert_message(skerryd_ctx *ctx, task_message *task)
{
    message_entry *entry = task->entry;
    task->unread = 0;
    std::unique_ptr<est::Document> doc = build_document(ctx, entry, &task->unread);
    if (doc != nullptr) {
        // The whole text is indexed unless a trim size is configured.
        if (ctx->conf.trim_size > 0)
            doc->slim(static_cast<std::size_t>(ctx->conf.trim_size));
        doc->add_attr("@uri", skerryd_message_uri(entry->path));
        skerryd_add_stat_attrs(doc.get(), entry);
        entry->digest = skerryd_stored_digest(*doc);
    }

    if (doc == nullptr || add_thread_attrs(*doc)) {
        entry->parid_known = true;
    } else {
        entry->parid_known = false;
        // Counted for the guess sweep once stored: a sweep skips an entry
        // whose store is still to come.
        skerryd_note_guess(ctx, entry, doc->attr("@title"));
    }
    entry->doc = std::move(doc);
}

// The parse task itself is relabelled and becomes the store. A failed conversion comes this way
// too, with a null document in its entry; a task turned away here is freed on return.
void hand_to_store(skerryd_ctx *ctx, std::unique_ptr<task_message> task)
{
    // The stop has begun: the database worker takes no more stores.
    if (ctx->stopping.load())
        return;
    task->kind = TK_STORE_DOC;
    task_worker_add_task(&ctx->db_worker, std::move(task));
}

} // namespace

void skerryd_parse_message(skerryd_ctx *ctx, db_wake_state *, std::unique_ptr<task_message> task)
{
    convert_message(ctx, task.get());
    hand_to_store(ctx, std::move(task));
}

void skerryd_hand_parse(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task)
{
    if (ctx->parse->pool != nullptr)
        ctx->parse->pool->add(std::move(task));
    else
        skerryd_parse_message(ctx, wake, std::move(task));
}

parse_pool::parse_pool(skerryd_ctx *ctx, int threads) : ctx_(ctx)
{
    // Set before the first thread starts, since each thread counts itself off when it ends and
    // stop waits for zero.
    running_ = threads;
    for (int i = 0; i < threads; i++)
        threads_.emplace_back(&parse_pool::run, this);
}

parse_pool::~parse_pool() { stop(nullptr); }

void parse_pool::add(std::unique_ptr<task_message> task)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_)
            return;
        // Numbered and queued under one hold of the lock, so that the queue order and the numbers
        // agree. deliver relies on the numbers having no gaps.
        queue_.emplace_back(next_in_++, std::move(task));
    }
    wake_.notify_one();
}

// A conversion that ends early waits in converted_. If 2 ends first it stays; 0 is then handed on
// alone; 1 releases both 1 and 2. Each number taken from the queue must arrive here, even for a
// failed conversion, or all later stores would wait for good.
void parse_pool::deliver(uint64_t seq, std::unique_ptr<task_message> task)
{
    converted_.emplace(seq, std::move(task));
    for (auto it = converted_.begin(); it != converted_.end() && it->first == next_out_;
         it = converted_.erase(it), next_out_++)
        hand_to_store(ctx_, std::move(it->second));
}

void parse_pool::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        wake_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            break;
        auto [seq, task] = std::move(queue_.front());
        queue_.pop_front();
        hold.unlock();
        convert_message(ctx_, task.get());
        hold.lock();
        deliver(seq, std::move(task));
    }
    running_--;
    ended_.notify_all();
}

bool parse_pool::stop(const struct timespec *deadline)
{
    std::unique_lock<std::mutex> hold(lock_);
    // Reached by the destructor after an earlier stop: the threads are already joined or detached.
    if (threads_.empty())
        return true;
    stopping_ = true;
    queue_.clear();
    // Finished conversions still waiting for an earlier number are dropped as well, since that
    // number may just have been cleared from the queue.
    converted_.clear();
    wake_.notify_all();
    auto all_ended = [this] { return running_ == 0; };
    bool ended = true;
    if (deadline == nullptr) {
        ended_.wait(hold, all_ended);
    } else {
        auto until = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(deadline->tv_sec) + std::chrono::nanoseconds(deadline->tv_nsec)));
        // Gives the predicate's value, so false means that some thread is still running when the
        // deadline has passed.
        ended = ended_.wait_until(hold, until, all_ended);
    }
    hold.unlock();
    // A detached thread takes lock_ again when its conversion ends, so after a false return the
    // pool has to outlive it.
    for (std::thread &t : threads_) {
        // A thread still converting is left to the process's exit.
        if (ended)
            t.join();
        else
            t.detach();
    }
    threads_.clear();
    return ended;
}

int skerryd_parse_threads(int tasks)
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; the inner max keeps the upper bound from falling
    // below the lower one, which clamp requires. With 4 processors, 8 tasks give 4 threads and 0
    // tasks give 1.
    return static_cast<int>(std::clamp<long>(tasks, 1, std::max(online, 1L)));
}

bool skerryd_note_guess(skerryd_ctx *ctx, message_entry *entry, const std::string *title)
{
    if (!ctx->conf.guess_parid)
        return false;
    if (skerryd_reply_subject(title != nullptr ? title->c_str() : nullptr) != nullptr)
        return true;
    entry->parid_known = true;
    return false;
}

const char *skerryd_reply_subject(const char *title)
{
    // The tests run left to right, so title[1] is read only after title[0] proved not to be the
    // terminator.
    if (title == nullptr || (title[0] != 'R' && title[0] != 'r') || (title[1] != 'E' && title[1] != 'e'))
        return nullptr;
    // "Re^2: hello" passes "^", "2", ":" and the blank, and gives "hello". Only one prefix is
    // taken off: "Re: Re: x" gives "Re: x". A bare "Re:" gives an empty string, not null, and so
    // still counts as a reply. The result points into title.
    const char *p = title + 2;
    p += strspn(p, "*^");
    p += strspn(p, "0123456789");
    if (*p != ':')
        return nullptr;
    p++;
    p += strspn(p, " \t\n\v\f\r");
    return p;
}



std::vector<std::string_view> skerryd_msgid_tokens(std::string_view value)
{
    std::vector<std::string_view> tokens;
    constexpr std::string_view separators = " \t,";
    for (std::size_t pos = value.find_first_not_of(separators); pos != std::string_view::npos;
         pos = value.find_first_not_of(separators, pos)) {
        std::size_t end = std::min(value.find_first_of(separators, pos), value.size());
        std::string_view word = value.substr(pos, end - pos);
        // A token ends at its ">"; ids written without a blank between
        // them are tokens each.
        while (std::size_t length = msgid_token_length(word)) {
            tokens.push_back(word.substr(0, length));
            word.remove_prefix(length);
        }
        pos = end;
    }
    return tokens;
}

namespace {

uint64_t start_parse(skerryd_ctx *ctx, message_entry *entry)
{
    std::unique_ptr<task_message> slot = std::move(ctx->parse->slots.back());
    ctx->parse->slots.pop_back();
    slot->entry = entry;
    slot->kind = TK_PARSE_MESSAGE;
    ctx->parse->in_flight++;
    // Straight to the parse threads when there are any: a detour through
    // the main thread would cost it two wake-ups per message. While the
    // daemon is suspended the parse waits on the main thread's queue, as
    // every task that is not urgent does.
    if (ctx->parse->pool != nullptr && !ctx->db_worker.suspended) {
        uint64_t id = slot->id = task_next_id(&ctx->engine);
        ctx->parse->pool->add(std::move(slot));
        return id;
    }
    return task_worker_add_task(&ctx->main_worker, std::move(slot));
}

} // namespace

bool skerryd_finish_pending(skerryd_ctx *ctx, message_entry *entry)
{
    if (!entry->reparse) {
        entry->pending = false;
        return false;
    }
    entry->reparse = false;
    entry->job_id = entry->reparse_job_id;
    skerryd_request_parse(ctx, entry);
    return true;
}

void skerryd_parse_slots_init(skerryd_ctx *ctx, int count)
{
    ctx->parse->slots.clear();
    ctx->parse->waiting.clear();
    for (int i = 0; i < count; i++)
        ctx->parse->slots.push_back(task_new<task_message>(TK_PARSE_MESSAGE, false));
}

void skerryd_request_parse(skerryd_ctx *ctx, message_entry *entry)
{
    if (!ctx->parse->slots.empty())
        start_parse(ctx, entry);
    else
        ctx->parse->waiting.push_back(entry);
}

uint64_t skerryd_parse_next(skerryd_ctx *ctx)
{
    if (ctx->parse->waiting.empty() || ctx->parse->slots.empty())
        return 0;
    message_entry *entry = ctx->parse->waiting.front();
    ctx->parse->waiting.pop_front();
    return start_parse(ctx, entry);
}

void skerryd_parse_refill(skerryd_ctx *ctx)
{
    while (skerryd_parse_next(ctx) != 0) {
    }
}
