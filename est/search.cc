// Searches: a condition turned into a Xapian query over the shards
// together, with posting-list and value-range filters where an index or a
// slot serves an attribute expression, the stored attributes checked for
// the rest, the order applied, and the search's bounds kept.
#include "est/database_impl.h"

#include <algorithm>
#include <climits>
#include <limits>
#include <queue>
#include <tuple>

#include "est/attrexpr.h"
#include "est/field_terms.h"
#include "est/phrase.h"

namespace est {

namespace {

// Thrown through Xapian's matcher by a search that went past its time.
struct LimitReached {};

// Checks the expressions the posting lists could not settle against the
// stored attributes of each candidate.
class ResidualDecider : public Xapian::MatchDecider {
  public:
    ResidualDecider(std::vector<const AttrExpr *> exprs, schema::Codec codec, Clock::time_point deadline)
        : exprs_(std::move(exprs)), codec_(codec), deadline_(deadline)
    {
    }

    bool operator()(const Xapian::Document &doc) const override
    {
        if ((++calls_ & 255) == 0 && Clock::now() > deadline_)
            throw LimitReached();
        if (exprs_.empty())
            return true;
        const std::string data = schema::stored_attrs(doc, codec_);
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
    schema::Codec codec_;
    Clock::time_point deadline_;
    mutable unsigned calls_ = 0;
};

// The sort key of an order expression: a value slot where one serves, the
// stored attribute otherwise. A missing value sorts as "" or as -1.
class OrderKey : public Xapian::KeyMaker {
  public:
    OrderKey(std::string name, bool numeric, std::optional<Xapian::valueno> slot, schema::Codec codec)
        : name_(std::move(name)), numeric_(numeric), slot_(slot), codec_(codec)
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
        const std::string data = schema::stored_attrs(doc, codec_);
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
    schema::Codec codec_;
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

// Whether at most a few hundred terms begin with term_prefix.
bool few_terms(Xapian::Database &d, const std::string &term_prefix)
{
    constexpr int MAX_WALKED_TERMS = 256;
    int n = 0;
    for (auto it = d.allterms_begin(term_prefix); it != d.allterms_end(term_prefix); ++it)
        if (++n > MAX_WALKED_TERMS)
            return false;
    return true;
}

std::optional<Filter> string_filter(const Database::Impl &m, const AttrExpr &e, const schema::AttrIndex &ix,
                                    Xapian::Database &d)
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
        if (m.version < 2) // no reversed terms: an empty term prefix takes the range
            return starts_with("", slot + 1, schema::reversed(e.operand));
        return starts_with(schema::reversed_term_prefix(ix.number), slot + 1, schema::reversed(e.operand));
    default:
        return std::nullopt;
    }
}

std::optional<Filter> number_filter(const AttrExpr &e, Xapian::valueno slot)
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
std::optional<Filter> fast_filter(const Database::Impl &m, const AttrExpr &e, Xapian::Database &d)
{
    if (e.names.size() != 1 || e.negated || e.icase)
        return std::nullopt;
    if (e.is_numeric()) {
        if (auto slot = m.number_slot(e.names[0]))
            return number_filter(e, *slot);
        return std::nullopt;
    }
    const schema::AttrIndex *ix = m.index_of(e.names[0]);
    if (ix && ix->type == schema::IndexType::STR)
        return string_filter(m, e, *ix, d);
    return std::nullopt;
}

// How the hits are sorted by an order expression: by id (set on enq at
// once), else by a key read from a slot where one serves, from the stored
// attribute otherwise. Ties keep ascending ids either way.
struct Ordering {
    std::unique_ptr<OrderKey> key; // null: Xapian's own order
    bool descending = false;
};

bool is_descending(const OrderExpr &order) { return order.kind == OrderKind::STRD || order.kind == OrderKind::NUMD; }

Ordering apply_order(const Database::Impl &m, Xapian::Enquire &enq, const OrderExpr &order)
{
    if (order.kind == OrderKind::NONE || order.kind == OrderKind::SCORE_ASC)
        return {};
    bool numeric = order.kind == OrderKind::NUMA || order.kind == OrderKind::NUMD;
    bool descending = is_descending(order);
    if (order.name == "@id") {
        enq.set_weighting_scheme(Xapian::BoolWeight());
        enq.set_docid_order(descending ? Xapian::Enquire::DESCENDING : Xapian::Enquire::ASCENDING);
        return {};
    }
    std::optional<Xapian::valueno> slot;
    if (numeric) {
        slot = m.number_slot(order.name);
    } else if (const schema::AttrIndex *ix = m.index_of(order.name); ix && ix->type == schema::IndexType::STR) {
        slot = schema::FIRST_INDEX_SLOT + 2 * static_cast<Xapian::valueno>(ix->number);
    }
    return {std::make_unique<OrderKey>(order.name, numeric, slot, m.codec()), descending};
}

// Xapian ranks best first only: take every hit and turn the order round.
std::vector<int> ascending_score(Xapian::Enquire &enq, const Xapian::MatchDecider *md, Xapian::doccount skip,
                                 Xapian::doccount max, Xapian::doccount all_docs)
{
    Xapian::MSet all = enq.get_mset(0, all_docs, 0, nullptr, md);
    std::vector<std::pair<double, Xapian::docid>> hits;
    for (auto it = all.begin(); it != all.end(); ++it)
        hits.emplace_back(it.get_weight(), *it);
    std::sort(hits.begin(), hits.end());
    std::vector<int> ids;
    for (std::size_t i = skip; i < hits.size() && ids.size() < max; i++)
        ids.push_back(static_cast<int>(hits[i].second));
    return ids;
}

// Xapian's remote backend runs no decider or key maker of ours: where the
// shards are remote and either is needed, every hit comes back in Xapian's
// order and is checked, ordered and cut here.
std::vector<int> checked_here(Xapian::Enquire &enq, const ResidualDecider &decider, const Ordering &ordering,
                              bool ascending_score, Xapian::doccount skip, Xapian::doccount max,
                              Xapian::doccount all_docs, std::unordered_map<Xapian::docid, std::string> *uris)
{
    struct Hit {
        double weight;
        std::string key;
        Xapian::docid id;
    };
    std::vector<Hit> hits;
    Xapian::MSet all = enq.get_mset(0, all_docs);
    all.fetch();
    for (auto it = all.begin(); it != all.end(); ++it) {
        const Xapian::Document doc = it.get_document();
        if (!decider(doc))
            continue;
        hits.push_back({it.get_weight(), ordering.key ? (*ordering.key)(doc) : std::string(), *it});
        (*uris)[*it] = it.get_collapse_key();
    }
    if (ascending_score) {
        std::sort(hits.begin(), hits.end(),
                  [](const Hit &a, const Hit &b) { return std::tie(a.weight, a.id) < std::tie(b.weight, b.id); });
    } else if (ordering.key) {
        std::sort(hits.begin(), hits.end(), [&](const Hit &a, const Hit &b) {
            if (a.key != b.key)
                return ordering.descending ? a.key > b.key : a.key < b.key;
            return a.id < b.id;
        });
    }
    std::vector<int> ids;
    for (std::size_t i = skip; i < hits.size() && ids.size() < max; i++)
        ids.push_back(static_cast<int>(hits[i].id));
    return ids;
}

// The hits of a search on remote shards, each with its URI. Collapsing on
// the URI slot (a URI being unique) brings the URIs back whatever the order
// and bounds. Where every match is answered in relevance order, sorting
// ties by that slot instead brings them back at a third of the servers'
// cost, and the ties are put back in id order here.
std::vector<int> remote_hits(Xapian::Enquire &enq, Xapian::doccount skip, Xapian::doccount max, bool whole,
                             std::unordered_map<Xapian::docid, std::string> *uris)
{
    std::vector<int> ids;
    if (!whole) {
        enq.set_collapse_key(schema::SLOT_URI);
        Xapian::MSet mset = enq.get_mset(skip, max);
        for (auto it = mset.begin(); it != mset.end(); ++it) {
            ids.push_back(static_cast<int>(*it));
            (*uris)[*it] = it.get_collapse_key();
        }
        return ids;
    }
    enq.set_sort_by_relevance_then_value(schema::SLOT_URI, false);
    Xapian::MSet mset = enq.get_mset(0, max);
    std::vector<std::pair<double, Xapian::docid>> hits;
    hits.reserve(mset.size());
    for (auto it = mset.begin(); it != mset.end(); ++it) {
        hits.emplace_back(it.get_weight(), *it);
        (*uris)[*it] = it.get_sort_key();
    }
    std::sort(hits.begin(), hits.end(), [](const auto &a, const auto &b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    ids.reserve(hits.size());
    for (const auto &hit : hits)
        ids.push_back(static_cast<int>(hit.second));
    return ids;
}

// A search ordered by a key, on local shards: each shard matched on a
// thread of its own with its own copy of the query, decider and key, and
// the hits merged in the order Xapian gives the shards together (the key,
// then the id). Weights order nothing here, so none are computed.
std::vector<int> ordered_by_shard(const Database::Impl &m, const std::vector<Xapian::Database> &shards,
                                  const Xapian::Query &query, const OrderExpr &order,
                                  const std::vector<const AttrExpr *> &residual, Clock::time_point deadline,
                                  Xapian::doccount skip, Xapian::doccount max)
{
    struct Hit {
        std::string key;
        Xapian::docid id;
    };
    // Xapian's queries share their parts without locks: each thread reads
    // its own.
    const std::string wire = query.serialise();
    const auto count = static_cast<Xapian::docid>(shards.size());
    const Xapian::doccount wanted = skip + std::min(max, std::numeric_limits<Xapian::doccount>::max() - skip);
    std::vector<std::vector<Hit>> found(shards.size());
    const bool descending = is_descending(order);
    std::size_t docs = 0;
    for (const Xapian::Database &shard : shards)
        docs += shard.get_doccount();
    for_each_shard(shards.size(), docs, [&](std::size_t s) {
        Xapian::Enquire enq(shards[s]);
        enq.set_query(Xapian::Query::unserialise(wire));
        enq.set_weighting_scheme(Xapian::BoolWeight());
        enq.set_docid_order(Xapian::Enquire::ASCENDING);
        Ordering ordering = apply_order(m, enq, order);
        enq.set_sort_by_key(ordering.key.get(), descending);
        ResidualDecider decider(residual, m.codec(), deadline);
        Xapian::MSet mset = enq.get_mset(0, std::min(wanted, shards[s].get_doccount()), 0, nullptr, &decider);
        found[s].reserve(mset.size());
        for (auto it = mset.begin(); it != mset.end(); ++it)
            found[s].push_back({it.get_sort_key(), (*it - 1) * count + static_cast<Xapian::docid>(s) + 1});
    });
    // Each shard's hits are in that order already: merge them.
    auto before = [descending](const Hit &a, const Hit &b) {
        if (a.key != b.key)
            return descending ? a.key > b.key : a.key < b.key;
        return a.id < b.id;
    };
    using Head = std::pair<std::size_t, std::size_t>; // shard, place in its hits
    auto later = [&](const Head &a, const Head &b) { return before(found[b.first][b.second], found[a.first][a.second]); };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (std::size_t s = 0; s < found.size(); s++)
        if (!found[s].empty())
            heads.push({s, 0});
    std::vector<int> ids;
    for (Xapian::doccount taken = 0; !heads.empty() && taken < wanted; taken++) {
        auto [s, at] = heads.top();
        heads.pop();
        if (taken >= skip)
            ids.push_back(static_cast<int>(found[s][at].id));
        if (at + 1 < found[s].size())
            heads.push({s, at + 1});
    }
    return ids;
}

} // namespace

std::optional<std::vector<int>> Database::Impl::search(const Condition &cond)
{
    refusal = SearchRefusal();
    hit_uris.clear();
    auto refuse = [&](SearchRefusal::Part part, const std::string &expression) {
        ecode = ERRINVAL;
        refusal = {part, expression};
        return std::nullopt;
    };
    std::vector<AttrExpr> exprs;
    for (const std::string &text : cond.attrs()) {
        std::optional<AttrExpr> e = parse_attr_expr(text);
        if (!e)
            return refuse(SearchRefusal::Part::ATTR, text);
        exprs.push_back(std::move(*e));
    }
    std::optional<OrderExpr> order = parse_order_expr(cond.order());
    if (!order)
        return refuse(SearchRefusal::Part::ORDER, cond.order());
    bool has_phrase = cond.phrase().find_first_not_of(" \t\r\n") != std::string::npos;
    if (cond.fields() && version < schema::FIELD_TERMS_VERSION) {
        ecode = ERRSCHEMA;
        emessage = "the database predates searches by field; rebuild it with skerry-index rebuild";
        return std::nullopt;
    }
    if (!has_phrase && exprs.empty() && !cond.fields())
        return std::vector<int>();

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(limits.max_seconds));
    std::vector<int> ids;
    bool bad_phrase = false;
    bool too_costly = false;
    bool ok = run([&] {
        Xapian::Database &d = view();
        Xapian::Query query = Xapian::Query::MatchAll;
        if (has_phrase) {
            ExpansionBudget budget;
            budget.words = limits.max_expansion;
            budget.walked_terms = limits.max_walked_terms;
            budget.deadline = deadline;
            std::optional<Xapian::Query> pq = parse_phrase(cond.phrase(), cond.options(), d, &budget);
            if (!pq) {
                (budget.exceeded ? too_costly : bad_phrase) = true;
                return;
            }
            query = *pq;
        }
        if (cond.fields()) {
            Xapian::Query fq = schema::field_query(*cond.fields(), d);
            query = has_phrase ? Xapian::Query(Xapian::Query::OP_AND, query, fq) : fq;
        }
        std::vector<const AttrExpr *> residual;
        for (const AttrExpr &e : exprs) {
            std::optional<Filter> f = fast_filter(*this, e, d);
            if (f)
                query = Xapian::Query(Xapian::Query::OP_FILTER, query, f->query);
            if (!f || !f->exact)
                residual.push_back(&e);
        }
        Xapian::Enquire enq(d);
        enq.set_query(query);
        enq.set_docid_order(Xapian::Enquire::ASCENDING);
        Ordering ordering = apply_order(*this, enq, *order);
        // Always there, even with nothing left to check: Xapian's matcher
        // has no deadline of its own, and the decider is where the clock is read.
        ResidualDecider decider(residual, codec(), deadline);
        const Xapian::MatchDecider *md = &decider;
        Xapian::doccount skip = static_cast<Xapian::doccount>(std::max(cond.skip(), 0));
        Xapian::doccount max = cond.max() < 0 ? d.get_doccount() : static_cast<Xapian::doccount>(cond.max());
        const bool ascending = order->kind == OrderKind::SCORE_ASC;
        try {
            if (any_remote() && (!residual.empty() || ordering.key || ascending)) {
                enq.set_collapse_key(schema::SLOT_URI);
                ids = checked_here(enq, decider, ordering, ascending, skip, max, d.get_doccount(), &hit_uris);
            } else if (any_remote()) {
                // The server's matcher has nothing of ours to run: the
                // deadline is read once it has answered.
                const bool whole = skip == 0 && max >= d.get_doccount() && order->kind == OrderKind::NONE;
                ids = remote_hits(enq, skip, max, whole, &hit_uris);
            } else if (ascending) {
                ids = ascending_score(enq, md, skip, max, d.get_doccount());
            } else if (std::vector<Xapian::Database> shards = shards_of(d); ordering.key && shards.size() > 1) {
                ids = ordered_by_shard(*this, shards, query, *order, residual, deadline, skip, max);
            } else {
                if (ordering.key)
                    enq.set_sort_by_key(ordering.key.get(), ordering.descending);
                Xapian::MSet mset = enq.get_mset(skip, max, 0, nullptr, md);
                ids.reserve(mset.size());
                for (auto it = mset.begin(); it != mset.end(); ++it)
                    ids.push_back(static_cast<int>(*it));
            }
        } catch (const LimitReached &) {
            too_costly = true;
        }
        // Xapian's own matcher has no deadline that fails; a search that
        // took longer than allowed is refused rather than half answered.
        if (Clock::now() > deadline)
            too_costly = true;
    });
    // Every expression parsed: what Xapian finds invalid in the query
    // comes of the phrase (a wildcard it will not expand, for one).
    if (!ok) {
        if (ecode == ERRINVAL)
            refusal = {SearchRefusal::Part::PHRASE, cond.phrase()};
        return std::nullopt;
    }
    if (too_costly) {
        ecode = ERRLIMIT;
        emessage = "search stopped at its limit of " + std::to_string(limits.max_expansion) +
                   " expanded words or " + std::to_string(limits.max_seconds) + " s";
        return std::nullopt;
    }
    if (bad_phrase) {
        emessage.clear();
        return refuse(SearchRefusal::Part::PHRASE, cond.phrase());
    }
    return ids;
}

const schema::AttrIndex *Database::Impl::index_of(std::string_view name) const
{
    for (const auto &ix : indexes())
        if (ix.name == name)
            return &ix;
    return nullptr;
}

std::optional<Xapian::valueno> Database::Impl::number_slot(std::string_view name) const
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
} // namespace est
