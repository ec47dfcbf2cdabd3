#include "skerryd/query.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <set>
#include <unordered_map>

#include <bsd/string.h>

#include "est/condition.h"
#include "est/database.h"
#include "skerryd/batch.h"
#include "skerryd/db.h"
#include "skerryd/job.h"
#include "skerryd/log.h"
#include "skerryd/message.h"
#include "skerryd/parse_message.h"
#include "skerryd/protocol.h"
#include "skerryd/reply.h"
#include "skerryd/search_output.h"
#include "skerryd/skerryd.h"
#include "skerryd/status.h"

task_search::~task_search() = default;

namespace {

// Collects an answer in memory and hands it to reply delivery in one piece.
class answer_stream {
  public:
    answer_stream()
    {
        out_ = open_memstream(&bytes_, &size_);
        if (out_ == nullptr)
            abort();
    }
    ~answer_stream()
    {
        if (out_ != nullptr)
            fclose(out_);
        free(bytes_);
    }
    FILE *file() { return out_; }
    void send(skerryd_ctx *ctx, uint64_t id)
    {
        fclose(out_);
        out_ = nullptr;
        skerryd_reply(ctx, id, bytes_, size_);
    }

  private:
    char *bytes_ = nullptr;
    size_t size_ = 0;
    FILE *out_;
};

std::optional<std::vector<int>> search_attr(est::Database *db, const char *name, const std::string &value)
{
    char expr[1024];
    snprintf(expr, sizeof(expr), "%s STREQ %s", name, value.c_str());
    est::Condition cond;
    cond.add_attr(expr);
    return db->search(cond);
}

// One document met during a smew lookup.
struct smew_node {
    std::unique_ptr<est::Document> doc;
    const std::string *msgid = nullptr;
    const char *path = nullptr;

    const char *relpath(const skerryd_ctx *ctx)
    {
        if (path == nullptr) {
            const std::string *uri = doc->attr("@uri");
            path = skerryd_uri_path(ctx, uri != nullptr ? uri->c_str() : nullptr);
            if (path == nullptr)
                path = "";
        }
        return path;
    }
};
using smew_list = std::list<smew_node>;

// An empty message-id names no message, like a missing one: a lookup by it
// would match every document whose attribute is empty.
const std::string *nonempty(const std::string *value)
{
    return value != nullptr && !value->empty() ? value : nullptr;
}

bool fetch_node(est::Database *db, int id, smew_node *node)
{
    node->doc = db->get_doc(id, est::GDNOTEXT);
    if (node->doc == nullptr) {
        skerryd_db_get_failed(db, id);
        return false;
    }
    node->msgid = nonempty(node->doc->attr("message-id"));
    return true;
}

bool is_stored(est::Database *db, const std::string &msgid)
{
    std::optional<std::vector<int>> hits = search_attr(db, "message-id", msgid);
    return hits && !hits->empty();
}

// The first stored document with the message-id; false when there is none.
bool fetch_by_msgid(est::Database *db, const std::string &msgid, smew_node *node)
{
    std::optional<std::vector<int>> hits = search_attr(db, "message-id", msgid);
    return hits && !hits->empty() && fetch_node(db, hits->front(), node);
}

// The message-ids that may name a document's stored parent, nearest
// first: its parent, then the messages its References name from the last
// back to the first.
std::vector<std::string> ancestor_ids(const est::Document &doc)
{
    std::vector<std::string> ids;
    const std::string *self = doc.attr("message-id");
    auto add = [&](std::string_view id) {
        if (!id.empty() && (self == nullptr || id != *self) &&
            std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.emplace_back(id);
    };
    if (const std::string *parent = doc.attr("x-mew-parid"))
        add(*parent);
    if (const std::string *refs = doc.attr("references")) {
        std::vector<std::string_view> named = skerryd_msgid_tokens(*refs);
        std::for_each(named.rbegin(), named.rend(), add);
    }
    return ids;
}

// The nearest ancestor of the document that the store holds, into node:
// its parent, else, when that is missing, the last message its References
// name that is there. Its id, or nothing.
std::optional<std::string> stored_ancestor(est::Database *db, const est::Document &doc,
                                           smew_node *node)
{
    for (const std::string &id : ancestor_ids(doc))
        if (fetch_by_msgid(db, id, node))
            return id;
    return std::nullopt;
}

// Ancestors from the oldest down to the nearest stored one into result;
// the message itself into to_visit. A chain that leads back to a message
// already met ends there.
void walk_up(est::Database *db, const char *msgid, smew_list *result, smew_list *to_visit)
{
    smew_node self;
    if (*msgid == '\0' || !fetch_by_msgid(db, msgid, &self))
        return;
    std::set<std::string> met = {msgid};
    const est::Document *current = self.doc.get();
    to_visit->push_back(std::move(self));
    for (;;) {
        smew_node parent;
        std::optional<std::string> id = stored_ancestor(db, *current, &parent);
        if (!id || !met.insert(*id).second)
            return;
        result->push_front(std::move(parent));
        current = result->front().doc.get();
    }
}

// Replies whose parent is missing, each filed under the nearest message
// before it that the store holds. They are found through the thread roots
// of the messages the walk meets, each root's thread read once.
class orphan_index {
  public:
    explicit orphan_index(est::Database *db) : db_(db) {}

    // The documents that hang under the message, through the thread roots
    // it may share with them: its own id and the root it names.
    const std::vector<int> &under(const smew_node &node)
    {
        load(*node.msgid);
        if (const std::string *root = nonempty(node.doc->attr(SKERRYD_THREAD_ROOT)))
            load(*root);
        return orphans_[*node.msgid];
    }

  private:
    void load(const std::string &root)
    {
        if (!roots_.insert(root).second)
            return;
        std::optional<std::vector<int>> hits = search_attr(db_, SKERRYD_THREAD_ROOT, root);
        if (!hits)
            return;
        for (int id : *hits) {
            std::unique_ptr<est::Document> doc = db_->get_doc(id, est::GDNOTEXT);
            const std::string *parent = doc != nullptr ? doc->attr("x-mew-parid") : nullptr;
            // A reply whose parent is there is found through it.
            if (parent == nullptr || is_stored(db_, *parent))
                continue;
            smew_node found;
            if (std::optional<std::string> ancestor = stored_ancestor(db_, *doc, &found))
                orphans_[*ancestor].push_back(id);
        }
    }

    est::Database *db_;
    std::set<std::string> roots_;
    std::unordered_map<std::string, std::vector<int>> orphans_;
};

// The ids of a message's replies in ascending order, as the engine gives
// those that name it as their parent, and those whose parent is missing.
std::vector<int> reply_ids(est::Database *db, orphan_index &orphans, const smew_node &node)
{
    std::vector<int> ids = search_attr(db, "x-mew-parid", *node.msgid).value_or(std::vector<int>{});
    const std::vector<int> &more = orphans.under(node);
    ids.insert(ids.end(), more.begin(), more.end());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Whether the path lies in the folder (its first folder_len bytes are the
// folder's and a "/" follows).
bool in_folder(const char *path, const char *folder, int folder_len)
{
    return folder_len >= 0 && strncmp(path, folder, folder_len) == 0 && path[folder_len] == '/';
}

// Depth first through the replies. Copies of one message (the same message
// filed twice) are listed once, and the replies of a message are looked up
// only when it first enters the result, so a reply cycle cannot loop. The
// result is indexed by message-id: a copy is found without a scan, which
// matters for threads with thousands of replies.
void walk_down(skerryd_ctx *ctx, est::Database *db, const char *folder, int folder_len,
               smew_list *result, smew_list *to_visit)
{
    std::unordered_map<std::string, smew_list::iterator> listed;
    orphan_index orphans(db);
    for (auto it = result->begin(); it != result->end(); ++it)
        if (it->msgid != nullptr)
            listed.emplace(*it->msgid, it);
    while (!to_visit->empty()) {
        auto node = to_visit->begin();
        if (node->msgid == nullptr) {
            result->splice(result->end(), *to_visit, node);
            continue;
        }
        auto [copy, is_new] = listed.try_emplace(*node->msgid, node);
        if (!is_new) {
            if (in_folder(copy->second->relpath(ctx), folder, folder_len)) {
                to_visit->erase(node);
            } else {
                result->erase(copy->second);
                copy->second = node;
                result->splice(result->end(), *to_visit, node);
            }
            continue;
        }
        result->splice(result->end(), *to_visit, node);
        for (int id : reply_ids(db, orphans, *node)) {
            smew_node reply;
            if (fetch_node(db, id, &reply))
                to_visit->push_front(std::move(reply));
        }
    }
}

// The id of the latest message whose title ends with the subject and, when
// the reply has a date, that is dated before it; 0 when there is none. The reply
// itself may match when it has no date: one more hit is asked for, and the
// reply is never taken.
int latest_earlier(est::Database *db, int reply_id, const char *subject, const std::string *date)
{
    char expr[128];
    est::Condition cond;
    snprintf(expr, sizeof(expr), "@title STREW %s", subject);
    cond.add_attr(expr);
    if (date != nullptr) {
        snprintf(expr, sizeof(expr), "@cdate NUMLT %s", date->c_str());
        cond.add_attr(expr);
    }
    cond.set_order("@cdate NUMD");
    cond.set_max(2);
    std::vector<int> hits = db->search(cond).value_or(std::vector<int>{});
    auto other = std::find_if(hits.begin(), hits.end(), [reply_id](int id) { return id != reply_id; });
    return other != hits.end() ? *other : 0;
}

// What the reply's "x-mew-parid" becomes: the guessed parent's message-id or
// a marker saying that there is no usable parent; nothing when the guessed
// parent cannot be read.
std::optional<std::string> guessed_parent(est::Database *db, const message_entry *entry, const est::Document &doc)
{
    const char *path = entry->path.c_str();
    const std::string *title = doc.attr("@title");
    const char *subject = skerryd_reply_subject(title != nullptr ? title->c_str() : nullptr);
    // A stored title without a reply prefix has no subject to look for either.
    if (subject == nullptr || strlen(subject) < 5) {
        skerryd_log(LOG_INFO, "guessing %s failed: subject too short", path);
        return "notexist";
    }
    int hit = latest_earlier(db, entry->doc_id, subject, doc.attr("@cdate"));
    if (hit == 0) {
        skerryd_log(LOG_INFO, "guess %s's parent message doesn't exist", path);
        return "notexist";
    }
    std::unique_ptr<est::Document> parent = db->get_doc(hit, est::GDNOTEXT);
    if (parent == nullptr) {
        skerryd_log(LOG_WARNING, "guessing %s failed: search result no doc %d", path, hit);
        return std::nullopt;
    }
    const std::string *msgid = nonempty(parent->attr("message-id"));
    if (msgid == nullptr) {
        skerryd_log(LOG_DEBUG, "guessing %s failed: guessed parent (doc id=%d) has no msgid ", path, hit);
        return "noidparent";
    }
    const std::string *uri = parent->attr("@uri");
    skerryd_log(LOG_INFO, "guess %s's parent message is %s", path,
                uri != nullptr && uri->size() >= 7 ? uri->c_str() + 7 : "");
    return *msgid;
}

} // namespace

namespace {

// What a user needs to mend a refused search: the part of the condition
// the engine refused, else the engine's reason.
std::string search_failure_reason(const est::Database &db)
{
    const est::SearchRefusal &refused = db.search_refusal();
    switch (refused.part) {
    case est::SearchRefusal::Part::ATTR:
        return "attribute expression not understood: \"" + refused.expression + "\"";
    case est::SearchRefusal::Part::ORDER:
        return "order expression not understood: \"" + refused.expression + "\"";
    case est::SearchRefusal::Part::PHRASE:
        return "search phrase not understood: \"" + refused.expression + "\"";
    case est::SearchRefusal::Part::NONE:
        break;
    }
    return "search failed: " + skerryd_db_failure_text(db.error(), db.error_message());
}

// The failed open has been logged; the engine's reason is had again from a
// reader of its own.
std::string casket_failure_reason(const skerryd_ctx *ctx)
{
    int ecode = est::ERRNOERR;
    std::string detail;
    std::string reason = "cannot open the database " + ctx->conf.db_path;
    if (skerryd_casket_documents(ctx, &ecode, &detail) < 0)
        return reason + ": " + skerryd_db_failure_text(ecode, detail);
    return reason + " (see the log)";
}

// A client that asked for it learns why; any other sees the connection
// closed without data, as a failure has always looked.
void fail_search(skerryd_ctx *ctx, const task_search &task, const std::string &reason)
{
    if (!task.say_failure) {
        skerryd_reply(ctx, task.id, nullptr, 0);
        return;
    }
    std::string notice(1, CTL_FAILURE_MARK);
    notice.append(reason, 0, CTL_REPLY_RECORD_SIZE - 1);
    skerryd_reply(ctx, task.id, notice.data(), notice.size());
}

// The answer line of one hit in the form the client asked for; no line for
// a form it does not know. Built by hand: formatting tens of thousands of
// lines through printf costs the database thread more than reading them.
void append_hit_line(const skerryd_ctx *ctx, int32_t form, int id, std::string_view uri, std::string *answer)
{
    if (form == CTL_FORM_ID_URI) {
        char digits[16];
        auto end = std::to_chars(digits, digits + sizeof(digits), id).ptr;
        answer->append(digits, end);
        answer->push_back('\t');
        answer->append(uri);
    } else if (form == CTL_FORM_RELPATH) {
        answer->append(skerryd_uri_path(ctx, std::string(uri).c_str()));
    } else {
        return;
    }
    answer->push_back('\n');
}

// The messages of the hits' threads, each thread in the order smew gives,
// a message met again in a later thread left out.
std::vector<int> with_threads(skerryd_ctx *ctx, const std::vector<int> &hits)
{
    est::Database *db = ctx->db->handle.get();
    std::vector<int> ids;
    std::set<int> listed;
    for (int id : hits) {
        if (listed.contains(id))
            continue;
        smew_node hit;
        if (!fetch_node(db, id, &hit)) {
            skerryd_log(LOG_WARNING, "est_db_get_doc(id=%d) failed: %s", id, skerryd_db_errmsg(ctx));
            continue;
        }
        smew_list thread, to_visit;
        if (hit.msgid != nullptr) {
            walk_up(db, hit.msgid->c_str(), &thread, &to_visit);
            walk_down(ctx, db, "", -1, &thread, &to_visit);
        }
        // A copy of a message stands in the thread for all its copies; the
        // hit itself is answered all the same.
        if (std::none_of(thread.begin(), thread.end(), [id](const smew_node &n) { return n.doc->id() == id; })) {
            ids.push_back(id);
            listed.insert(id);
        }
        for (const smew_node &node : thread)
            if (listed.insert(node.doc->id()).second)
                ids.push_back(node.doc->id());
    }
    return ids;
}

// Lines of hits are written this many to a piece, pieces side by side.
constexpr std::size_t kHitsPerPiece = 1024;

// The answer to a query by field: one line per message, its attributes
// read for all of them in one pass.
void answer_fields(skerryd_ctx *ctx, const task_search &task, const std::vector<int> &hits, std::string *out)
{
    std::vector<int> ids = task.threads ? with_threads(ctx, hits) : hits;
    std::span<const std::string> names = search_hit_attrs(task.fields);
    std::optional<est::Database::AttrTable> table = ctx->db->handle->get_attr_table(ids, names);
    const std::size_t pieces = (ids.size() + kHitsPerPiece - 1) / kHitsPerPiece;
    std::vector<std::string> lines(pieces);
    std::vector<std::vector<int>> unread(pieces);
    run_batch(
        pieces,
        [&](std::size_t p) {
            constexpr std::string_view scheme = "file://";
            std::vector<std::optional<std::string_view>> row(names.size());
            std::string uri;
            for (std::size_t i = p * kHitsPerPiece; i < std::min(ids.size(), (p + 1) * kHitsPerPiece); i++) {
                if (table && table->has_row(i))
                    for (std::size_t n = 0; n < names.size(); n++)
                        row[n] = table->value(i, n);
                // The URI comes first among the names of every form.
                if (!table || !table->has_row(i) || !row[0] || !row[0]->starts_with(scheme)) {
                    unread[p].push_back(ids[i]);
                    continue;
                }
                uri.assign(*row[0]);
                const char *u = uri.c_str();
                search_hit_write(row, skerryd_uri_path(ctx, u), u + scheme.size(), task.fields, &lines[p]);
            }
        },
        {.items_per_thread = 2, .run = 1});
    std::size_t size = 0;
    for (const std::string &piece : lines)
        size += piece.size();
    out->reserve(size);
    for (std::size_t p = 0; p < pieces; p++) {
        out->append(lines[p]);
        for (int id : unread[p])
            skerryd_log(LOG_WARNING, "est_db_get_doc(id=%d) failed: %s", id, skerryd_db_errmsg(ctx));
    }
}

void search(skerryd_ctx *ctx, const task_search &task)
{
    if (task.fields_refused) {
        skerryd_log(LOG_INFO, "Search(%s) failed: query not understood", task.label);
        fail_search(ctx, task, "query not understood (is skerryd older than skerryctl?)");
        return;
    }
    if (ctx->db->handle == nullptr && skerryd_db_open(ctx) == nullptr) {
        fail_search(ctx, task, casket_failure_reason(ctx));
        return;
    }
    std::optional<std::vector<int>> hits = ctx->db->handle->search(*task.cond);
    if (!hits) {
        skerryd_log(LOG_INFO, "Search(%s) failed: %s", task.label, skerryd_db_errmsg(ctx));
        fail_search(ctx, task, search_failure_reason(*ctx->db->handle));
        return;
    }
    skerryd_log(LOG_INFO, "Searched(%s).  Hit %d", task.label, static_cast<int>(hits->size()));
    if (task.cond->fields()) {
        std::string lines;
        answer_fields(ctx, task, *hits, &lines);
        skerryd_reply(ctx, task.id, std::move(lines));
        return;
    }
    // Only the URI of each hit is written: one pass reads them all.
    std::optional<est::Database::AttrList> uris = ctx->db->handle->get_attr_list(*hits, "@uri");
    std::string answer;
    if (uris) {
        // Room for every line at once: an answer of megabytes is not copied
        // over and over while it grows.
        std::size_t room = 0;
        for (std::size_t i = 0; i < uris->size(); i++)
            room += (*uris)[i].value_or("").size() + 16;
        answer.reserve(room);
    }
    for (std::size_t i = 0; i < hits->size(); i++) {
        int id = (*hits)[i];
        std::optional<std::string_view> uri = uris ? (*uris)[i] : std::nullopt;
        if (!uri) {
            skerryd_log(LOG_WARNING, "est_db_get_doc(id=%d) failed: %s", id, skerryd_db_errmsg(ctx));
            continue;
        }
        append_hit_line(ctx, task.form, id, *uri, &answer);
    }
    skerryd_reply(ctx, task.id, std::move(answer));
}

void smew(skerryd_ctx *ctx, const task_smew &task)
{
    int folder_len = task.folder[0] != '\0' ? static_cast<int>(strlen(task.folder)) : -1;
    answer_stream answer;
    int count = 0;
    if (ctx->db->handle != nullptr || skerryd_db_open(ctx) != nullptr) {
        smew_list result, to_visit;
        walk_up(ctx->db->handle.get(), task.msgid, &result, &to_visit);
        walk_down(ctx, ctx->db->handle.get(), task.folder, folder_len, &result, &to_visit);
        for (smew_node &node : result) {
            fprintf(answer.file(), "%s\n", node.relpath(ctx));
            count++;
        }
    }
    skerryd_log(LOG_INFO, "Done smew (%s%s%s)  Hit %d", task.msgid, folder_len >= 0 ? ", +" : "",
                folder_len >= 0 ? task.folder : "", count);
    answer.send(ctx, task.id);
}

// A client's query answers from the last commit while the writers are
// busy storing: waiting for them to be idle before every query would take
// their work away from them with each one, and a stream of queries would
// hold an update back. Not once an update has told its client it is done
// (its client must find what it stored), and never for the daemon's own
// lookups, such as a parent's. The handle may go with a failure meanwhile.
class client_reads {
  public:
    explicit client_reads(skerryd_ctx *ctx)
        : ctx_(ctx), db_(ctx->jobs->told_since_commit ? nullptr : ctx->db->handle.get())
    {
        if (db_ != nullptr)
            db_->begin_committed_reads();
    }
    ~client_reads()
    {
        if (db_ != nullptr && ctx_->db->handle.get() == db_)
            db_->end_committed_reads();
    }
    client_reads(const client_reads &) = delete;
    client_reads &operator=(const client_reads &) = delete;

  private:
    skerryd_ctx *ctx_;
    est::Database *db_;
};

} // namespace

void skerryd_search(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_search> task)
{
    {
        client_reads reads(ctx);
        search(ctx, *task);
    }
    skerryd_db_tail(ctx, wake);
}

void skerryd_smew(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_smew> task)
{
    {
        client_reads reads(ctx);
        smew(ctx, *task);
    }
    skerryd_db_tail(ctx, wake);
}

void skerryd_guess_parent(skerryd_ctx *ctx, db_wake_state *wake, std::unique_ptr<task_message> task)
{
    message_entry *entry = task->entry;
    if (!skerryd_db_writer_or_hold(ctx, wake, task))
        return;
    est::Database *db = ctx->db->handle.get();
    std::unique_ptr<est::Document> doc = entry->doc_id != 0 ? db->get_doc(entry->doc_id, est::GDNOTEXT) : nullptr;
    if (doc != nullptr) {
        if (std::optional<std::string> value = guessed_parent(db, entry, *doc)) {
            doc->add_attr("x-mew-parid", *value);
            db->edit_doc(*doc);
        }
    }
    entry->parid_known = true;
    skerryd_finish_pending(ctx, entry);
    skerryd_db_tail(ctx, wake);
}
