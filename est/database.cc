// The database handle: what it reports of itself, and its settings. The
// rest lies along its seams: casket.cc, writing.cc, reading.cc, search.cc.
#include "est/database_impl.h"

#include <cstdarg>
#include <cstdio>

namespace est {

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database()
{
    if (impl_ && !impl_->closed) {
        int ecode;
        close(&ecode);
    }
}

int Database::error() const { return impl_->ecode; }

std::string Database::error_message() const { return impl_->emessage; }

bool Database::fatal() const { return impl_->fatal; }

bool Database::server_lost() const { return impl_->server_lost; }

void Database::begin_committed_reads() { impl_->committed_scopes++; }

void Database::end_committed_reads()
{
    Impl &m = *impl_;
    if (m.committed_scopes > 0 && --m.committed_scopes == 0)
        m.scope_on_rdb.reset();
}

std::optional<std::vector<int>> Database::search(const Condition &cond) { return impl_->search(cond); }

const SearchRefusal &Database::search_refusal() const { return impl_->refusal; }

void Database::set_search_limits(const SearchLimits &limits) { impl_->limits = limits; }

bool Database::compacting() const { return impl_->compactions > 0; }

void Database::set_informer(Informer fn, void *opaque)
{
    impl_->informer = fn;
    impl_->informer_opaque = opaque;
}

void Database::Impl::fail_xapian(const Xapian::Error &e)
{
    std::string where = path;
    const bool network = is_network_error(e);
    if (network) {
        // The connections of a reader are opened anew at its next call.
        readers_lost = true;
        if (const Shard *gone = unreachable_shard())
            where += ": " + gone->name();
    }
    fail(code_of(e), where + ": " + describe(e));
    server_lost = network;
}

// The first remote shard whose server does not take a connection now; null
// when all do. A connection of the failed call is no witness: one broken
// off in the middle of a combined search is out of step with its server.
const Shard *Database::Impl::unreachable_shard() const
{
    for (const auto &shard : shards) {
        if (!shard->location.remote())
            continue;
        try {
            shard->open_reader();
        } catch (const Xapian::Error &) {
            return shard.get();
        }
    }
    return nullptr;
}

void Database::Impl::inform(const char *fmt, ...)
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

} // namespace est
