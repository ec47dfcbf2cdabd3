#include "est/database.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <new>
#include <numeric>

#include <xapian.h>

#include "est/attrexpr.h"
#include "est/phrase.h"
#include "est/schema.h"

namespace est {

namespace {

using Attrs = std::vector<std::pair<std::string_view, std::string_view>>;
using Clock = std::chrono::steady_clock;

// Changes buffered before the layer commits by itself, unless the caller
// says otherwise with set_cache_size.
constexpr long long DEFAULT_CACHE_LIMIT = 64LL << 20;

// Xapian's exception classes are not polymorphic; their type name says which
// one was thrown.
int code_of(const Xapian::Error &e)
{
    static const struct {
        const char *type;
        int code;
    } codes[] = {
        {"DatabaseLockError", ERRLOCK},        {"DatabaseCorruptError", ERRCORRUPT},
        {"DatabaseVersionError", ERRSCHEMA},   {"DatabaseNotFoundError", ERRNODB},
        {"DocNotFoundError", ERRNOITEM},       {"InvalidArgumentError", ERRINVAL},
        {"InvalidOperationError", ERRINVAL},   {"WildcardError", ERRINVAL},
        {"DatabaseClosedError", ERRINVAL},
    };
    const char *type = e.get_type();
    for (const auto &c : codes)
        if (std::strcmp(type, c.type) == 0)
            return c.code;
    if (const char *why = e.get_error_string()) {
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

std::optional<std::string_view> find_attr(const Attrs &attrs, std::string_view name)
{
    for (const auto &[n, v] : attrs)
        if (n == name)
            return v;
    return std::nullopt;
}

// Checks the expressions the posting lists could not settle against the
// stored attributes of each candidate.
class ResidualDecider : public Xapian::MatchDecider {
  public:
    explicit ResidualDecider(std::vector<const AttrExpr *> exprs) : exprs_(std::move(exprs)) {}

    bool operator()(const Xapian::Document &doc) const override
    {
        const std::string data = schema::stored_attrs(doc);
        Attrs attrs;
        if (!schema::decode_attrs(data, &attrs))
            return false;
        std::string scratch;
        AttrLookup lookup = [&](std::string_view name) -> const std::string * {
            auto v = find_attr(attrs, name);
            if (!v)
                return nullptr;
            scratch.assign(*v);
            return &scratch;
        };
        for (const AttrExpr *e : exprs_)
            if (!e->matches(lookup))
                return false;
        return true;
    }

  private:
    std::vector<const AttrExpr *> exprs_;
};

// The sort key of an order expression: a value slot where one serves, the
// stored attribute otherwise. A missing value sorts as "" or as -1.
class OrderKey : public Xapian::KeyMaker {
  public:
    OrderKey(std::string name, bool numeric, std::optional<Xapian::valueno> slot)
        : name_(std::move(name)), numeric_(numeric), slot_(slot)
    {
    }

    std::string operator()(const Xapian::Document &doc) const override
    {
        if (slot_) {
            std::string v = doc.get_value(*slot_);
            if (v.empty() && numeric_)
                return schema::encode_number(-1);
            return v;
        }
        const std::string data = schema::stored_attrs(doc);
        Attrs attrs;
        std::optional<std::string_view> v;
        if (schema::decode_attrs(data, &attrs))
            v = find_attr(attrs, name_);
        if (numeric_)
            return schema::encode_number(v ? read_number(*v) : -1);
        return v ? std::string(*v) : std::string();
    }

  private:
    std::string name_;
    bool numeric_;
    std::optional<Xapian::valueno> slot_;
};

// The smallest string greater than every string that begins with s; empty
// when there is none (s is all 0xff bytes).
std::string prefix_successor(std::string s)
{
    while (!s.empty() && static_cast<unsigned char>(s.back()) == 0xff)
        s.pop_back();
    if (!s.empty())
        s.back() = static_cast<char>(static_cast<unsigned char>(s.back()) + 1);
    return s;
}

struct Filter {
    Xapian::Query query;
    bool exact;
};

void remove_tree(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool exchange_dirs(const std::string &a, const std::string &b)
{
    return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

} // namespace

struct Database::Impl {
    std::string path;
    bool writable = false;
    Xapian::Database rdb;
    std::optional<Xapian::WritableDatabase> wdb;
    std::vector<schema::AttrIndex> indexes;
    int version = schema::VERSION;
    int ecode = ERRNOERR;
    bool fatal = false;
    bool closed = false;
    Informer informer = nullptr;
    void *informer_opaque = nullptr;
    long long pending_bytes = 0;
    int pending_changes = 0;
    long long cache_limit = DEFAULT_CACHE_LIMIT;

    // The URI-ordered iterator: the last URI given out (or the one to resume
    // after) and a live position in the unique-term list.
    std::optional<std::string> iter_last;
    Xapian::TermIterator iter_pos;
    bool iter_stale = true;
    // The members of the long-URI group read last, by descending URI, so
    // that a group is read once however many URIs it holds.
    std::vector<std::pair<std::string, Xapian::docid>> iter_group;

    Xapian::Database &db() { return writable ? *wdb : rdb; }

    void fail(int code)
    {
        ecode = code;
        if (code == ERRCORRUPT || code == ERRIO)
            fatal = true;
    }

    // Every Xapian call of the layer runs in here, so no exception leaves it.
    // A reader that finds the database changed under it reopens and tries once
    // more.
    template <class F> bool run(F &&body)
    {
        if (closed) {
            ecode = ERRINVAL;
            return false;
        }
        for (int attempt = 0;; attempt++) {
            try {
                body();
                return true;
            } catch (const Xapian::DatabaseModifiedError &e) {
                if (attempt > 0 || writable) {
                    fail(code_of(e));
                    return false;
                }
                iter_stale = true;
                try {
                    rdb.reopen();
                    load_version();
                } catch (const Xapian::Error &e2) {
                    fail(code_of(e2));
                    return false;
                }
            } catch (const Xapian::Error &e) {
                fail(code_of(e));
                return false;
            } catch (const std::bad_alloc &) {
                throw;
            } catch (const std::exception &) {
                fail(ERRMISC);
                return false;
            }
        }
    }

    bool need_writer()
    {
        if (closed) {
            ecode = ERRINVAL;
            return false;
        }
        if (!writable) {
            ecode = ERRACCES;
            return false;
        }
        return true;
    }

    void inform(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!informer)
            return;
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        informer(line, informer_opaque);
    }

    void commit()
    {
        auto start = Clock::now();
        int changes = pending_changes;
        wdb->commit();
        pending_bytes = 0;
        pending_changes = 0;
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        inform("committed %d changes (%u documents) in %.3f s", changes, wdb->get_doccount(), secs);
    }

    void changed(long long bytes)
    {
        iter_stale = true;
        pending_bytes += bytes;
        pending_changes++;
        if (pending_bytes > cache_limit)
            commit();
    }

    void load_indexes() { indexes = schema::parse_indexes(db().get_metadata(schema::KEY_ATTR_INDEXES)); }

    void load_version() { version = std::stoi(db().get_metadata(schema::KEY_SCHEMA)); }

    void upgrade();

    // The id of the document stored under uri, 0 when none.
    Xapian::docid find_uri(std::string_view uri)
    {
        schema::ValueTerm t = schema::uri_term(uri);
        Xapian::Database &d = db();
        for (auto it = d.postlist_begin(t.term); it != d.postlist_end(t.term); ++it) {
            if (!t.hashed)
                return *it;
            const std::string data = schema::stored_attrs(d.get_document(*it));
            Attrs attrs;
            if (schema::decode_attrs(data, &attrs) && find_attr(attrs, "@uri") == uri)
                return *it;
        }
        return 0;
    }

    const schema::AttrIndex *index_of(std::string_view name) const
    {
        for (const auto &ix : indexes)
            if (ix.name == name)
                return &ix;
        return nullptr;
    }

    std::optional<Xapian::valueno> number_slot(std::string_view name) const
    {
        if (name == "@cdate")
            return schema::SLOT_CDATE;
        if (name == "@mdate")
            return schema::SLOT_MDATE;
        const schema::AttrIndex *ix = index_of(name);
        if (ix && ix->type == schema::IndexType::NUM)
            return schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix->number);
        return std::nullopt;
    }

    std::optional<Filter> string_filter(const AttrExpr &e, const schema::AttrIndex &ix, Xapian::Database &d) const
    {
        std::string prefix = schema::index_term_prefix(ix.number);
        Xapian::valueno slot = schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix.number);
        // The values that begin with start, reversed ones under STREW: the
        // index terms that begin with it when there are few of them (a walk
        // over those alone), else a range over the slot of every document,
        // which costs the same however many values match.
        auto starts_with = [&](const std::string &term_prefix, Xapian::valueno s,
                               const std::string &start) -> Filter {
            schema::ValueTerm t = schema::value_prefix_term(term_prefix, start);
            if (!term_prefix.empty() && few_terms(d, t.term))
                return Filter{Xapian::Query(Xapian::Query::OP_WILDCARD, t.term), !t.hashed};
            std::string upper = prefix_successor(start);
            if (upper.empty())
                return Filter{Xapian::Query(Xapian::Query::OP_VALUE_GE, s, start), true};
            // The range includes its upper end, which the stored values decide.
            return Filter{Xapian::Query(Xapian::Query::OP_VALUE_RANGE, s, start, upper), false};
        };
        switch (e.op) {
        case AttrOp::STREQ: {
            schema::ValueTerm t = schema::value_term(prefix, e.operand);
            return Filter{Xapian::Query(t.term), !t.hashed};
        }
        case AttrOp::STROREQ: {
            std::vector<Xapian::Query> terms;
            bool exact = true;
            for (const std::string &v : e.operands) {
                schema::ValueTerm t = schema::value_term(prefix, v);
                exact = exact && !t.hashed;
                terms.emplace_back(t.term);
            }
            return Filter{Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end()), exact};
        }
        case AttrOp::STRBW:
            if (e.operand.empty())
                return std::nullopt;
            return starts_with(prefix, slot, e.operand);
        case AttrOp::STREW:
            if (e.operand.empty())
                return std::nullopt;
            if (version < 2) // no reversed terms: an empty term prefix takes the range
                return starts_with("", slot + 1, schema::reversed(e.operand));
            return starts_with(schema::reversed_term_prefix(ix.number), slot + 1, schema::reversed(e.operand));
        default:
            return std::nullopt;
        }
    }

    // Whether at most a few hundred terms begin with term_prefix.
    static bool few_terms(Xapian::Database &d, const std::string &term_prefix)
    {
        constexpr int MAX_WALKED_TERMS = 256;
        int n = 0;
        for (auto it = d.allterms_begin(term_prefix); it != d.allterms_end(term_prefix); ++it)
            if (++n > MAX_WALKED_TERMS)
                return false;
        return true;
    }

    static std::optional<Filter> number_filter(const AttrExpr &e, Xapian::valueno slot)
    {
        using Q = Xapian::Query;
        auto le = [&](long long n) { return Q(Q::OP_VALUE_LE, slot, schema::encode_number(n)); };
        auto ge = [&](long long n) { return Q(Q::OP_VALUE_GE, slot, schema::encode_number(n)); };
        auto between = [&](long long a, long long b) {
            return a > b ? Q::MatchNothing
                         : Q(Q::OP_VALUE_RANGE, slot, schema::encode_number(a), schema::encode_number(b));
        };
        long long n = e.num;
        switch (e.op) {
        case AttrOp::NUMEQ:
            return Filter{between(n, n), true};
        case AttrOp::NUMNE:
            return Filter{Q(Q::OP_OR, n == LLONG_MIN ? Q::MatchNothing : le(n - 1),
                            n == LLONG_MAX ? Q::MatchNothing : ge(n + 1)),
                          true};
        case AttrOp::NUMGT:
            return Filter{n == LLONG_MAX ? Q::MatchNothing : ge(n + 1), true};
        case AttrOp::NUMGE:
            return Filter{ge(n), true};
        case AttrOp::NUMLT:
            return Filter{n == LLONG_MIN ? Q::MatchNothing : le(n - 1), true};
        case AttrOp::NUMLE:
            return Filter{le(n), true};
        case AttrOp::NUMBT:
            return Filter{between(n, e.num2), true};
        default:
            return std::nullopt;
        }
    }

    // A posting-list or value-range form of the expression, when the
    // attribute has an index or a slot that serves it.
    std::optional<Filter> fast_filter(const AttrExpr &e, Xapian::Database &d) const
    {
        if (e.names.size() != 1 || e.negated || e.icase)
            return std::nullopt;
        if (e.is_numeric()) {
            if (auto slot = number_slot(e.names[0]))
                return number_filter(e, *slot);
            return std::nullopt;
        }
        const schema::AttrIndex *ix = index_of(e.names[0]);
        if (ix && ix->type == schema::IndexType::STR)
            return string_filter(e, *ix, d);
        return std::nullopt;
    }

    std::optional<std::vector<int>> search(const Condition &cond);
    std::unique_ptr<Xapian::KeyMaker> apply_order(Xapian::Enquire &enq, const OrderExpr &order) const;
    std::vector<int> ascending_score(Xapian::Enquire &enq, const Xapian::MatchDecider *md, Xapian::doccount skip,
                                     Xapian::doccount max);
    int iter_next();
    bool compact();
};

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database()
{
    if (impl_ && !impl_->closed) {
        int ecode;
        close(&ecode);
    }
}

namespace {

int set_code(int *ecode, int code)
{
    if (ecode)
        *ecode = code;
    return code;
}

// What is at path, before anything is opened there: nothing, an empty
// directory, something else, or an error code.
enum class Place { MISSING, EMPTY_DIR, DIR, OTHER };

int inspect(const std::string &path, bool write, Place *place)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            *place = Place::MISSING;
            return ERRNOERR;
        }
        return errno == EACCES ? ERRACCES : ERRIO;
    }
    if (!S_ISDIR(st.st_mode)) {
        *place = Place::OTHER;
        return ERRNOERR;
    }
    if (access(path.c_str(), write ? R_OK | W_OK | X_OK : R_OK | X_OK) != 0)
        return errno == EACCES || errno == EROFS ? ERRACCES : ERRIO;
    std::error_code ec;
    bool empty = std::filesystem::is_empty(path, ec);
    if (ec)
        return ERRIO;
    *place = empty ? Place::EMPTY_DIR : Place::DIR;
    return ERRNOERR;
}

// Reads the marker and schema of an existing directory without writing.
int check_schema(const std::string &path)
{
    try {
        Xapian::Database probe(path, Xapian::DB_BACKEND_GLASS);
        if (probe.get_metadata(schema::KEY_FORMAT) != schema::FORMAT_NAME)
            return ERRFOREIGN;
        const std::string v = probe.get_metadata(schema::KEY_SCHEMA);
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return ERRFOREIGN;
        int version = std::stoi(v);
        if (version > schema::VERSION || version < schema::OLDEST_VERSION)
            return ERRSCHEMA;
        return ERRNOERR;
    } catch (const Xapian::DatabaseVersionError &) {
        return ERRSCHEMA;
    } catch (const Xapian::DatabaseOpeningError &e) {
        int code = code_of(e);
        return code == ERRIO || code == ERRNODB ? ERRFOREIGN : code;
    } catch (const Xapian::Error &e) {
        return code_of(e);
    }
}

void write_marker(Xapian::WritableDatabase &db)
{
    db.set_metadata(schema::KEY_FORMAT, schema::FORMAT_NAME);
    db.set_metadata(schema::KEY_SCHEMA, std::to_string(schema::VERSION));
    db.commit();
}

} // namespace

std::unique_ptr<Database> Database::open(const std::string &path, int mode, int *ecode)
{
    set_code(ecode, ERRNOERR);
    bool write = mode & DBWRITER;
    bool create = write && (mode & DBCREAT);
    Place place;
    if (int code = inspect(path, write, &place)) {
        set_code(ecode, code);
        return nullptr;
    }
    if (place == Place::OTHER) {
        set_code(ecode, ERRFOREIGN);
        return nullptr;
    }
    bool fresh = place == Place::MISSING || place == Place::EMPTY_DIR;
    if (fresh && !create) {
        set_code(ecode, ERRNODB);
        return nullptr;
    }
    if (!fresh) {
        if (int code = check_schema(path)) {
            set_code(ecode, code);
            return nullptr;
        }
    }
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->writable = write;
    try {
        if (write) {
            int how = fresh || (mode & DBTRUNC) ? Xapian::DB_CREATE_OR_OVERWRITE : Xapian::DB_OPEN;
            impl->wdb.emplace(path, how | Xapian::DB_BACKEND_GLASS);
            if (fresh || (mode & DBTRUNC))
                write_marker(*impl->wdb);
        } else {
            impl->rdb = Xapian::Database(path, Xapian::DB_BACKEND_GLASS);
        }
        impl->load_indexes();
        impl->load_version();
        if (write && impl->version < schema::VERSION)
            impl->upgrade();
    } catch (const Xapian::Error &e) {
        set_code(ecode, code_of(e));
        return nullptr;
    }
    return std::unique_ptr<Database>(new Database(std::move(impl)));
}

bool Database::close(int *ecode)
{
    Impl &m = *impl_;
    if (m.closed) {
        set_code(ecode, ERRINVAL);
        return false;
    }
    auto start = Clock::now();
    unsigned docs = 0;
    bool ok = m.run([&] {
        docs = m.db().get_doccount();
        if (m.writable && m.pending_changes > 0)
            m.commit();
        m.db().close();
    });
    m.closed = true;
    if (ok) {
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        m.inform("closed database of %u documents in %.3f s", docs, secs);
    }
    set_code(ecode, ok ? ERRNOERR : m.ecode);
    return ok;
}

int Database::error() const { return impl_->ecode; }

bool Database::fatal() const { return impl_->fatal; }

int Database::doc_num() const
{
    Impl &m = *impl_;
    unsigned n = 0;
    if (!m.run([&] { n = m.db().get_doccount(); }))
        return -1;
    return static_cast<int>(std::min<unsigned>(n, INT_MAX));
}

bool Database::put_doc(Document &doc, int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    const std::string *uri = doc.attr("@uri");
    if (!uri) {
        m.ecode = ERRINVAL;
        return false;
    }
    return m.run([&] {
        Xapian::Document xdoc = schema::make_document(doc, m.indexes);
        Xapian::docid id = m.find_uri(*uri);
        if (id)
            m.wdb->replace_document(id, xdoc);
        else
            id = m.wdb->add_document(xdoc);
        doc.set_id(static_cast<int>(id));
        m.changed(static_cast<long long>(xdoc.get_data().size()) * 2);
    });
}

bool Database::out_doc(int id, int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return false;
    }
    return m.run([&] {
        Xapian::docid did = static_cast<Xapian::docid>(id);
        m.wdb->get_document(did, Xapian::DOC_ASSUME_VALID);
        m.wdb->delete_document(did);
        m.changed(64);
    });
}

bool Database::edit_doc(const Document &doc)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    const std::string *uri = doc.attr("@uri");
    if (doc.id() <= 0 || !uri) {
        m.ecode = ERRINVAL;
        return false;
    }
    bool clash = false;
    bool ok = m.run([&] {
        Xapian::docid id = static_cast<Xapian::docid>(doc.id());
        Xapian::Document xdoc = m.wdb->get_document(id);
        std::unique_ptr<Document> old = schema::decode_record(xdoc.get_data(), true);
        if (!old)
            throw Xapian::DatabaseCorruptError("stored record cannot be read");
        const std::string *old_uri = old->attr("@uri");
        if (!old_uri || *old_uri != *uri) {
            Xapian::docid other = m.find_uri(*uri);
            if (other && other != id) {
                clash = true;
                return;
            }
            if (old_uri)
                xdoc.remove_term(schema::uri_term(*old_uri).term);
            xdoc.add_boolean_term(schema::uri_term(*uri).term);
        }
        schema::remove_index_entries(xdoc, *old, m.indexes);
        Document merged;
        for (const auto &[name, value] : doc.attrs())
            merged.add_attr(name, value);
        for (const std::string &t : old->texts())
            merged.add_text(t);
        for (const std::string &t : old->hidden_texts())
            merged.add_hidden_text(t);
        schema::add_index_entries(xdoc, merged, m.indexes);
        schema::store_record(xdoc, merged);
        m.wdb->replace_document(id, xdoc);
        m.changed(static_cast<long long>(xdoc.get_data().size()));
    });
    if (ok && clash) {
        m.ecode = ERRINVAL;
        return false;
    }
    return ok;
}

std::unique_ptr<Document> Database::get_doc(int id, int options)
{
    Impl &m = *impl_;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return nullptr;
    }
    std::unique_ptr<Document> doc;
    bool ok = m.run([&] {
        Xapian::Document xdoc = m.db().get_document(static_cast<Xapian::docid>(id));
        const bool with_texts = !(options & GDNOTEXT);
        doc = schema::decode_record(with_texts ? xdoc.get_data() : schema::stored_attrs(xdoc), with_texts);
        if (!doc)
            throw Xapian::DatabaseCorruptError("stored record cannot be read");
    });
    if (!ok)
        return nullptr;
    if (options & GDNOATTR) {
        auto bare = std::make_unique<Document>();
        for (const std::string &t : doc->texts())
            bare->add_text(t);
        for (const std::string &t : doc->hidden_texts())
            bare->add_hidden_text(t);
        doc = std::move(bare);
    }
    doc->set_id(id);
    return doc;
}

std::optional<std::string> Database::get_attr(int id, std::string_view name)
{
    Impl &m = *impl_;
    if (id <= 0) {
        m.ecode = ERRNOITEM;
        return std::nullopt;
    }
    std::optional<std::string> value;
    bool ok = m.run([&] {
        const std::string data = schema::stored_attrs(m.db().get_document(static_cast<Xapian::docid>(id)));
        std::optional<std::string_view> v;
        if (!schema::find_stored_attr(data, name, &v))
            throw Xapian::DatabaseCorruptError("stored record cannot be read");
        if (v)
            value.emplace(*v);
    });
    if (ok && !value)
        m.ecode = ERRNOERR;
    return value;
}

std::optional<std::vector<std::optional<std::string>>> Database::get_attrs(const std::vector<int> &ids,
                                                                           std::string_view name)
{
    Impl &m = *impl_;
    std::vector<std::size_t> by_id(ids.size());
    std::iota(by_id.begin(), by_id.end(), 0);
    std::sort(by_id.begin(), by_id.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::vector<std::optional<std::string>> values;
    bool ok = m.run([&] {
        values.assign(ids.size(), std::nullopt);
        Xapian::Database &d = m.db();
        // One forward walk through the slot that holds the attribute; a
        // document without it predates the slot and is read from its record.
        const bool uri = name == "@uri";
        const Xapian::valueno slot_no = uri ? schema::SLOT_URI : schema::SLOT_ATTRS;
        Xapian::ValueIterator slot = d.valuestream_begin(slot_no);
        const Xapian::ValueIterator end = d.valuestream_end(slot_no);
        for (std::size_t i : by_id) {
            if (ids[i] <= 0)
                continue;
            Xapian::docid did = static_cast<Xapian::docid>(ids[i]);
            if (slot != end && slot.get_docid() < did)
                slot.skip_to(did);
            std::string data;
            if (slot == end || slot.get_docid() != did) {
                try {
                    data = d.get_document(did).get_data();
                } catch (const Xapian::DocNotFoundError &) {
                    continue;
                }
            } else if (uri) {
                values[i] = *slot;
                continue;
            } else {
                data = *slot;
            }
            std::optional<std::string_view> v;
            if (schema::find_stored_attr(data, name, &v) && v)
                values[i].emplace(*v);
        }
    });
    if (!ok)
        return std::nullopt;
    return values;
}

int Database::uri_to_id(std::string_view uri)
{
    Impl &m = *impl_;
    Xapian::docid id = 0;
    if (!m.run([&] { id = m.find_uri(uri); }))
        return -1;
    if (!id) {
        m.ecode = ERRNOITEM;
        return -1;
    }
    return static_cast<int>(id);
}

std::optional<std::vector<int>> Database::search(const Condition &cond) { return impl_->search(cond); }

// Sorts by the order expression: by id, by a slot where one serves, else by
// the stored attribute. Ties keep ascending ids either way.
std::unique_ptr<Xapian::KeyMaker> Database::Impl::apply_order(Xapian::Enquire &enq, const OrderExpr &order) const
{
    if (order.kind == OrderKind::NONE || order.kind == OrderKind::SCORE_ASC)
        return nullptr;
    bool numeric = order.kind == OrderKind::NUMA || order.kind == OrderKind::NUMD;
    bool descending = order.kind == OrderKind::STRD || order.kind == OrderKind::NUMD;
    if (order.name == "@id") {
        enq.set_weighting_scheme(Xapian::BoolWeight());
        enq.set_docid_order(descending ? Xapian::Enquire::DESCENDING : Xapian::Enquire::ASCENDING);
        return nullptr;
    }
    std::optional<Xapian::valueno> slot;
    if (numeric) {
        slot = number_slot(order.name);
    } else if (const schema::AttrIndex *ix = index_of(order.name); ix && ix->type == schema::IndexType::STR) {
        slot = schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix->number);
    }
    auto key = std::make_unique<OrderKey>(order.name, numeric, slot);
    enq.set_sort_by_key(key.get(), descending);
    return key;
}

std::optional<std::vector<int>> Database::Impl::search(const Condition &cond)
{
    std::vector<AttrExpr> exprs;
    for (const std::string &text : cond.attrs()) {
        std::optional<AttrExpr> e = parse_attr_expr(text);
        if (!e) {
            ecode = ERRINVAL;
            return std::nullopt;
        }
        exprs.push_back(std::move(*e));
    }
    std::optional<OrderExpr> order = parse_order_expr(cond.order());
    if (!order) {
        ecode = ERRINVAL;
        return std::nullopt;
    }
    bool has_phrase = cond.phrase().find_first_not_of(" \t\r\n") != std::string::npos;
    if (!has_phrase && exprs.empty())
        return std::vector<int>();

    std::vector<int> ids;
    bool bad_phrase = false;
    bool ok = run([&] {
        Xapian::Database &d = db();
        Xapian::Query query = Xapian::Query::MatchAll;
        if (has_phrase) {
            std::optional<Xapian::Query> pq = parse_phrase(cond.phrase(), cond.options(), d);
            if (!pq) {
                bad_phrase = true;
                return;
            }
            query = *pq;
        }
        std::vector<const AttrExpr *> residual;
        for (const AttrExpr &e : exprs) {
            std::optional<Filter> f = fast_filter(e, d);
            if (f)
                query = Xapian::Query(Xapian::Query::OP_FILTER, query, f->query);
            if (!f || !f->exact)
                residual.push_back(&e);
        }
        Xapian::Enquire enq(d);
        enq.set_query(query);
        enq.set_docid_order(Xapian::Enquire::ASCENDING);
        std::unique_ptr<Xapian::KeyMaker> key = apply_order(enq, *order);
        ResidualDecider decider(residual);
        const Xapian::MatchDecider *md = residual.empty() ? nullptr : &decider;
        Xapian::doccount skip = static_cast<Xapian::doccount>(std::max(cond.skip(), 0));
        Xapian::doccount max = cond.max() < 0 ? d.get_doccount() : static_cast<Xapian::doccount>(cond.max());
        if (order->kind == OrderKind::SCORE_ASC) {
            ids = ascending_score(enq, md, skip, max);
            return;
        }
        Xapian::MSet mset = enq.get_mset(skip, max, 0, nullptr, md);
        ids.reserve(mset.size());
        for (auto it = mset.begin(); it != mset.end(); ++it)
            ids.push_back(static_cast<int>(*it));
    });
    if (!ok)
        return std::nullopt;
    if (bad_phrase) {
        ecode = ERRINVAL;
        return std::nullopt;
    }
    return ids;
}

// Xapian ranks best first only: take every hit and turn the order round.
std::vector<int> Database::Impl::ascending_score(Xapian::Enquire &enq, const Xapian::MatchDecider *md,
                                                 Xapian::doccount skip, Xapian::doccount max)
{
    Xapian::MSet all = enq.get_mset(0, db().get_doccount(), 0, nullptr, md);
    std::vector<std::pair<double, Xapian::docid>> hits;
    for (auto it = all.begin(); it != all.end(); ++it)
        hits.emplace_back(it.get_weight(), *it);
    std::sort(hits.begin(), hits.end());
    std::vector<int> ids;
    for (std::size_t i = skip; i < hits.size() && ids.size() < max; i++)
        ids.push_back(static_cast<int>(hits[i].second));
    return ids;
}

bool Database::iter_init(const char *prev_uri)
{
    Impl &m = *impl_;
    if (m.closed) {
        m.ecode = ERRINVAL;
        return false;
    }
    m.iter_last.reset();
    if (prev_uri)
        m.iter_last = prev_uri;
    m.iter_stale = true;
    return true;
}

int Database::iter_next()
{
    Impl &m = *impl_;
    int id = -1;
    if (!m.run([&] { id = m.iter_next(); }))
        return -1;
    return id;
}

// Unique terms are in URI order, except that long URIs sharing their cut
// prefix form one group whose members are ordered by reading their URIs.
int Database::Impl::iter_next()
{
    Xapian::Database &d = db();
    const std::string prefix = schema::PREFIX_URI;
    if (iter_stale) {
        iter_group.clear();
        iter_pos = d.allterms_begin(prefix);
        if (iter_last) {
            schema::ValueTerm t = schema::uri_term(*iter_last);
            iter_pos.skip_to(t.hashed ? std::string(schema::hashed_group(t.term)) : t.term);
        }
        iter_stale = false;
    }
    for (;;) {
        while (!iter_group.empty()) {
            auto [uri, id] = std::move(iter_group.back());
            iter_group.pop_back();
            if (iter_last && uri <= *iter_last)
                continue;
            iter_last = std::move(uri);
            return static_cast<int>(id);
        }
        if (iter_pos == d.allterms_end(prefix))
            return 0;
        const std::string term = *iter_pos;
        if (!schema::is_hashed_term(term, prefix.size())) {
            std::string uri = term.substr(prefix.size());
            ++iter_pos;
            if (iter_last && uri <= *iter_last)
                continue;
            auto post = d.postlist_begin(term);
            if (post == d.postlist_end(term))
                continue;
            iter_last = uri;
            return static_cast<int>(*post);
        }
        const std::string group(schema::hashed_group(term));
        for (; iter_pos != d.allterms_end(prefix) && (*iter_pos).rfind(group, 0) == 0; ++iter_pos) {
            const std::string member = *iter_pos;
            for (auto post = d.postlist_begin(member); post != d.postlist_end(member); ++post) {
                const std::string data = schema::stored_attrs(d.get_document(*post));
                Attrs attrs;
                if (!schema::decode_attrs(data, &attrs))
                    continue;
                auto uri = find_attr(attrs, "@uri");
                if (uri && (!iter_last || *uri > *iter_last))
                    iter_group.emplace_back(std::string(*uri), *post);
            }
        }
        std::sort(iter_group.begin(), iter_group.end(), std::greater<>());
    }
}

bool Database::flush(int max)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    return m.run([&] { m.commit(); });
}

long long Database::used_cache_size() const { return impl_->pending_bytes; }

void Database::set_cache_size(long long size, int anum, int tnum, int rnum)
{
    if (size > 0)
        impl_->cache_limit = size;
}

bool Database::optimize(int options)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (!m.run([&] { m.commit(); }))
        return false;
    if (options & OPTNODBOPT)
        return true;
    return m.compact();
}

// Gives every document of a version 1 database what the current version
// reads, in one commit, so that the database is either wholly old or wholly
// new.
void Database::Impl::upgrade()
{
    Xapian::WritableDatabase &w = *wdb;
    for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it) {
        Xapian::Document xdoc = w.get_document(*it);
        std::unique_ptr<Document> doc = schema::decode_record(xdoc.get_data(), false);
        if (!doc)
            continue;
        schema::upgrade_document(xdoc, *doc, indexes);
        w.replace_document(*it, xdoc);
    }
    w.set_metadata(schema::KEY_SCHEMA, std::to_string(schema::VERSION));
    w.commit();
    version = schema::VERSION;
}

// Compacts into a sibling directory and swaps it in with one atomic rename,
// so the database is whole at every moment.
bool Database::Impl::compact()
{
    const std::string tmp = path + ".compact";
    remove_tree(tmp);
    bool ok = run([&] {
        wdb->close();
        Xapian::Database src(path, Xapian::DB_BACKEND_GLASS);
        src.compact(tmp);
        src.close();
    });
    if (ok && !exchange_dirs(tmp, path)) {
        fail(ERRIO);
        ok = false;
    }
    remove_tree(tmp);
    bool reopened = run([&] {
        wdb.emplace(path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
        iter_stale = true;
    });
    if (!reopened)
        closed = true;
    return ok && reopened;
}

void Database::set_informer(Informer fn, void *opaque)
{
    impl_->informer = fn;
    impl_->informer_opaque = opaque;
}

bool Database::add_attr_index(std::string_view name, int type)
{
    Impl &m = *impl_;
    if (!m.need_writer())
        return false;
    if (name.empty() || name.find('\n') != std::string_view::npos || type < IDXATTRSEQ ||
        type > IDXATTRNUM || m.index_of(name)) {
        m.ecode = ERRINVAL;
        return false;
    }
    return m.run([&] {
        std::vector<schema::AttrIndex> added = {
            {std::string(name), static_cast<schema::IndexType>(type), m.indexes.size()}};
        Xapian::WritableDatabase &w = *m.wdb;
        for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it) {
            Xapian::Document xdoc = w.get_document(*it);
            std::unique_ptr<Document> doc = schema::decode_record(schema::stored_attrs(xdoc), false);
            if (!doc || !doc->attr(name))
                continue;
            schema::add_index_entries(xdoc, *doc, added);
            w.replace_document(*it, xdoc);
        }
        std::vector<schema::AttrIndex> all = m.indexes;
        all.push_back(added[0]);
        w.set_metadata(schema::KEY_ATTR_INDEXES, schema::format_indexes(all));
        m.commit();
        m.indexes = std::move(all);
    });
}

std::vector<std::string> Database::attr_index_exprs()
{
    Impl &m = *impl_;
    std::vector<std::string> out;
    m.run([&] {
        if (!m.writable)
            m.load_indexes();
        for (const auto &ix : m.indexes)
            out.push_back(ix.name + "=" + schema::index_type_name(ix.type));
    });
    std::sort(out.begin(), out.end());
    return out;
}

int Database::schema_version() const
{
    Impl &m = *impl_;
    int v = 0;
    m.run([&] { v = std::stoi(m.db().get_metadata(schema::KEY_SCHEMA)); });
    return v;
}

bool Database::check(std::vector<std::string> *report)
{
    Impl &m = *impl_;
    auto note = [&](Xapian::docid id, const std::string &what) {
        report->push_back("document " + std::to_string(id) + ": " + what);
    };
    const std::size_t start = report->size();
    return m.run([&] {
        report->resize(start); // a retry after a reopen starts over
        Xapian::Database &d = m.db();
        Xapian::doccount seen = 0;
        for (auto it = d.postlist_begin(""); it != d.postlist_end(""); ++it) {
            seen++;
            Xapian::Document xdoc = d.get_document(*it);
            std::unique_ptr<Document> doc = schema::decode_record(xdoc.get_data(), true);
            if (!doc) {
                note(*it, "stored record cannot be read");
                continue;
            }
            const std::string *uri = doc->attr("@uri");
            if (!uri) {
                note(*it, "no @uri");
                continue;
            }
            Xapian::docid owner = m.find_uri(*uri);
            if (owner != *it)
                note(*it, "its URI " + *uri + " leads to document " + std::to_string(owner));
            for (const auto &ix : m.indexes) {
                const std::string *v = doc->attr(ix.name);
                if (!v || ix.type != schema::IndexType::STR)
                    continue;
                auto has_term = [&](const std::string &term) {
                    auto t = xdoc.termlist_begin();
                    t.skip_to(term);
                    return t != xdoc.termlist_end() && *t == term;
                };
                const std::string forward = schema::value_term(schema::index_term_prefix(ix.number), *v).term;
                const std::string backward =
                    schema::value_term(schema::reversed_term_prefix(ix.number), schema::reversed(*v)).term;
                if (!has_term(forward) || (m.version >= 2 && !has_term(backward)))
                    note(*it, "attribute " + ix.name + " missing from its index");
            }
        }
        const std::string prefix = schema::PREFIX_URI;
        for (auto it = d.allterms_begin(prefix); it != d.allterms_end(prefix); ++it)
            if (it.get_termfreq() > 1 && !schema::is_hashed_term(*it, prefix.size()))
                report->push_back("URI " + (*it).substr(prefix.size()) + " held by " +
                                  std::to_string(it.get_termfreq()) + " documents");
        if (seen != d.get_doccount())
            report->push_back("document count " + std::to_string(d.get_doccount()) + " but " +
                              std::to_string(seen) + " documents found");
    });
}

bool Database::rebuild(const std::string &path, int *skipped, int *ecode)
{
    set_code(ecode, ERRNOERR);
    *skipped = 0;
    std::unique_ptr<Database> src = open(path, DBWRITER, ecode);
    if (!src)
        return false;
    Impl &m = *src->impl_;
    const std::string tmp = path + ".rebuild";
    remove_tree(tmp);
    bool ok = m.run([&] {
        Xapian::WritableDatabase out(tmp, Xapian::DB_CREATE_OR_OVERWRITE | Xapian::DB_BACKEND_GLASS);
        out.set_metadata(schema::KEY_ATTR_INDEXES, schema::format_indexes(m.indexes));
        Xapian::WritableDatabase &in = *m.wdb;
        for (auto it = in.postlist_begin(""); it != in.postlist_end(""); ++it) {
            std::unique_ptr<Document> doc = schema::decode_record(in.get_document(*it).get_data(), true);
            if (!doc || !doc->attr("@uri")) {
                ++*skipped;
                continue;
            }
            out.replace_document(*it, schema::make_document(*doc, m.indexes));
        }
        write_marker(out);
        out.close();
        in.close();
    });
    m.closed = true;
    if (ok && !exchange_dirs(tmp, path)) {
        set_code(ecode, ERRIO);
        remove_tree(tmp);
        return false;
    }
    remove_tree(tmp);
    if (!ok)
        set_code(ecode, m.ecode);
    return ok;
}

} // namespace est
