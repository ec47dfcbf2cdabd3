// The index layer against plain Xapian on the same mail: indexing
// throughput, word and phrase searches, attribute lookups, iteration, and
// the size and memory of a full load.
//
// SKERRY_BENCH_MAIL names an unpacked bulk corpus (else it is unpacked into
// a temporary directory); SKERRY_BENCH_DOCS bounds the number of messages
// (default 100000).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <xapian.h>
#include <zlib.h>
#include <zstd.h>

#include "est/database.h"
#include "est/schema.h"

namespace fs = std::filesystem;

namespace {

// The fields of one message that both index layers are fed. The date stays the raw header text,
// and lines holds the non-blank body lines in order.
struct Mail {
    std::string uri, title, author, date, message_id;
    std::vector<std::string> lines;
};

// Returns the value of the first field called name, with its folded lines joined and leading
// blanks removed, or an empty string if there is none. "Subject: a" followed by the folded line "
// b" gives "a b".
std::string header(const std::string &head, const char *name)
{
    std::istringstream in(head);
    std::string line, value;
    bool in_field = false;
    std::size_t n = std::strlen(name);
    while (std::getline(in, line)) {
        // getline removes only the newline, so a CRLF file would otherwise leave a carriage return
        // inside the value.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line that starts with a blank continues the field above it. It counts only once the
        // wanted field has been found; continuations of other fields fall through and do not
        // match.
        if (in_field && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            value += line;
            continue;
        }
        // The first line that is not a continuation ends the field, so a later field of the same
        // name is ignored.
        if (in_field)
            break;
        // The size test makes line[n] a valid index, and the colon test demands the full name:
        // "Date" does not match "Date-Received:".
        if (line.size() > n && strncasecmp(line.c_str(), name, n) == 0 && line[n] == ':') {
            value = line.substr(n + 1);
            in_field = true;
        }
    }
    std::size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
}

// Enough of a message for the index: a few headers and the body lines. No
// MIME decoding; both sides get the same text.
Mail read_mail(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first empty line separates headers from body. Without one, the whole file is searched as
    // headers and the body is empty. The body is cut at 131072 bytes, which bounds the work a
    // single huge message can cause.
    std::size_t split = data.find("\n\n");
    std::string head = data.substr(0, split);
    std::string body = split == std::string::npos ? std::string() : data.substr(split + 2, 131072);
    Mail m;
    m.uri = "file://" + file.string();
    m.title = header(head, "Subject");
    m.author = header(head, "From");
    m.date = header(head, "Date");
    m.message_id = header(head, "Message-ID");
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            m.lines.push_back(line);
    return m;
}

// Each body line becomes a text of its own. The subject is also added as hidden text, the
// counterpart of to_xapian indexing the title after the body.
est::Document to_document(const Mail &m)
{
    est::Document doc;
    doc.add_attr("@uri", m.uri);
    doc.add_attr("@title", m.title);
    doc.add_attr("@author", m.author);
    doc.add_attr("@cdate", m.date);
    doc.add_attr("message-id", m.message_id);
    for (const std::string &l : m.lines)
        doc.add_text(l);
    doc.add_hidden_text(m.title);
    return doc;
}

// Plain Xapian as a user of it would index the same mail: TermGenerator
// with positions, a unique URI term, a boolean message-id term, the date in
// a slot and the text as document data.
Xapian::Document to_xapian(const Mail &m, Xapian::TermGenerator &tg)
{
    Xapian::Document doc;
    // A Xapian::Document is a reference-counted handle, so the generator writes its terms into
    // this same doc. The call also restarts term positions, which is why one generator can serve
    // many messages in turn.
    tg.set_document(doc);
    std::string data = m.title + "\n" + m.author + "\n" + m.date + "\n";
    for (const std::string &l : m.lines) {
        tg.index_text(l);
        data += l;
        data += '\n';
    }
    // The gap in positions keeps a phrase from matching across the last body word and the first
    // word of the subject. Body lines have no such gap between them.
    tg.increase_termpos(100);
    tg.index_text(m.title);
    // Xapian limits the length of a term, so URI and message-id are cut to 200 bytes after the
    // prefix. BM_Streq_Xapian has to cut its ids the same way, or long ones would not be found.
    doc.add_boolean_term(std::string("Q").append(m.uri, 0, 200));
    doc.add_boolean_term(std::string("XMID").append(m.message_id, 0, 200));
    doc.add_value(1, m.date);
    doc.set_data(data);
    return doc;
}

// The mail and the scratch directory shared by the benchmarks that index the corpus. The
// constructor does all the work; afterwards the members are only read.
class Corpus {
  public:
    static Corpus &get()
    {
        // Built on the first call, so a run limited to the casket benchmarks, which do not call
        // get, neither unpacks nor reads any mail.
        static Corpus c;
        return c;
    }

    // Sorted by path and cut to the document limit; sample is read from the front of this list.
    std::vector<fs::path> files;
    std::vector<Mail> sample; // the first messages, held in memory
    std::string work;         // temporary directory for the databases

    std::string est_db() const { return work + "/est"; }
    std::string xapian_db() const { return work + "/xapian"; }

  private:
    Corpus()
    {
        std::string tmpl = (fs::temp_directory_path() / "est-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer that it can
        // change.
        work = mkdtemp(tmpl.data());
        std::string root;
        // A corpus named by the environment is read where it lies. It is outside work, so the
        // destructor leaves it alone; the unpacked copy goes away with work.
        if (const char *env = getenv("SKERRY_BENCH_MAIL")) {
            root = env;
        } else {
            root = work + "/mail";
            fs::create_directory(root);
            std::string cmd = "tar -C '" + root + "' -xJf '" SKERRY_SHARED_DIR "/corpus/bulk.tar.xz'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "est_bench: could not unpack the corpus\n");
        }
        std::size_t limit = 100000;
        if (const char *env = getenv("SKERRY_BENCH_DOCS"))
            limit = std::strtoul(env, nullptr, 10);
        // A message is a regular file whose name consists of digits alone, which leaves out any
        // index or state files beside the mail.
        for (const auto &e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().filename().string().find_first_not_of("0123456789") == std::string::npos)
                files.push_back(e.path());
        // Directory order is unspecified. Sorting before the cut makes the same limit choose the
        // same messages on every run over the same tree.
        std::sort(files.begin(), files.end());
        if (files.size() > limit)
            files.resize(limit);
        // At most 5000 messages stay in memory. As a prefix of files, each of them is also among
        // the messages loaded into the full databases.
        for (std::size_t i = 0; i < files.size() && i < 5000; i++)
            sample.push_back(read_mail(files[i]));
    }
    ~Corpus()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
};

// Adds up the lengths of the regular files below dir, not the disk blocks they occupy. A directory
// that cannot be opened gives 0, since the iterator then starts at its end.
long long dir_bytes(const std::string &dir)
{
    long long total = 0;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            total += static_cast<long long>(e.file_size());
    return total;
}

// Sent through a pipe as raw bytes by load_in_child, so it must stay trivially copyable: no
// strings, vectors or pointers. All zeros stands for a load that gave no result.
struct LoadResult {
    double seconds = 0;
    long peak_kb = 0;
};

// Builds a database of every corpus file in a child process, so that the
// child's peak memory is the load's own.
template <class Build> LoadResult load_in_child(Build build)
{
    // The child times build, writes one LoadResult to the pipe and exits; the parent blocks in
    // read until that arrives or the pipe closes. The clock starts after the fork, so process
    // creation is not counted.
    int fds[2];
    LoadResult r;
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto start = std::chrono::steady_clock::now();
        build();
        LoadResult out;
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        // Linux gives ru_maxrss in kilobytes, which report_load divides by 1024.
        out.peak_kb = ru.ru_maxrss;
        ssize_t n = write(fds[1], &out, sizeof out);
        // _exit skips static destructors. A plain exit would run ~Corpus in the child and delete
        // the work directory, with the database just built, under the parent.
        _exit(n == sizeof out ? 0 : 1);
    }
    // The parent must drop its own write end before reading. Otherwise a child that dies without
    // writing would never produce end of file, and read would wait forever.
    close(fds[1]);
    // The struct is far smaller than PIPE_BUF, so it arrives in one piece; anything shorter means
    // the child failed, and the result is reset to zeros.
    if (read(fds[0], &r, sizeof r) != sizeof r)
        r = LoadResult{};
    close(fds[0]);
    // Reaps the child so that no zombie remains. The exit status is not needed, since a failed
    // child already shows as a zero result.
    waitpid(pid, nullptr, 0);
    return r;
}

// Loads the files into a new or existing database at path; callers remove an old one first if they
// need a fresh load. Only BM_Shards passes a shard count.
void build_est(const std::string &path, const std::vector<fs::path> &files, int shards = 0)
{
    int ecode;
    est::OpenOptions how;
    how.shards = shards;
    auto db = est::Database::open(path, est::DBWRITER | est::DBCREAT | est::DBHUGE, &ecode, how);
    // Both attribute indexes are declared before the first document goes in, so their upkeep is
    // part of the measured load.
    db->add_attr_index("message-id", est::IDXATTRSTR);
    db->add_attr_index("@title", est::IDXATTRSTR);
    for (const fs::path &f : files) {
        // Messages are read and converted one at a time, so the peak memory reported does not
        // include the whole corpus as text.
        est::Document doc = to_document(read_mail(f));
        db->put_doc(doc, 0);
    }
    // Closing happens inside the build, so the work it does is counted in the load time.
    db->close(&ecode);
}

// The Xapian side of the load, with the same reading per message. The final commit writes out
// pending documents within the timed build, as close does in build_est.
void build_xapian(const std::string &path, const std::vector<fs::path> &files)
{
    Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator tg;
    for (const fs::path &f : files)
        db.add_document(to_xapian(read_mail(f), tg));
    db.commit();
}

// Gives the search benchmarks their full databases. Only existence is tested, so what BM_Load_Est
// and BM_Load_Xapian left behind is reused, and a run filtered to searches builds both here,
// before its timed loop.
void ensure_databases()
{
    Corpus &c = Corpus::get();
    if (!fs::exists(c.est_db()))
        load_in_child([&] { build_est(c.est_db(), c.files); });
    if (!fs::exists(c.xapian_db()))
        load_in_child([&] { build_xapian(c.xapian_db(), c.files); });
}

// Turns a load into counters: 100000 documents in 50 s with a peak of 512000 kB give 2000
// docs_per_s and 500 MB. The lower bounds only prevent division by zero.
void report_load(benchmark::State &state, const LoadResult &r, const std::string &path, std::size_t docs)
{
    state.counters["docs"] = static_cast<double>(docs);
    state.counters["docs_per_s"] = docs / std::max(r.seconds, 1e-9);
    state.counters["peak_rss_MB"] = r.peak_kb / 1024.0;
    state.counters["bytes_per_doc"] = static_cast<double>(dir_bytes(path)) / std::max<std::size_t>(docs, 1);
}

void BM_Load_Est(benchmark::State &state)
{
    Corpus &c = Corpus::get();
    for (auto _ : state) {
        std::error_code ec;
        // The old database must go first, or the load would add to it. The new one is left in
        // place for ensure_databases. The docs_per_s counter uses the child's own clock, so this
        // removal does not affect it.
        fs::remove_all(c.est_db(), ec);
        LoadResult r = load_in_child([&] { build_est(c.est_db(), c.files); });
        report_load(state, r, c.est_db(), c.files.size());
    }
}

void BM_Load_Xapian(benchmark::State &state)
{
    Corpus &c = Corpus::get();
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(c.xapian_db(), ec);
        LoadResult r = load_in_child([&] { build_xapian(c.xapian_db(), c.files); });
        report_load(state, r, c.xapian_db(), c.files.size());
    }
}

// Indexing alone, from documents already in memory, into a fresh database.
void BM_Put_Est(benchmark::State &state)
{
    Corpus &c = Corpus::get();
    // Converted once, outside the loop, so that the timed part holds only put_doc and close.
    std::vector<est::Document> docs;
    for (const Mail &m : c.sample)
        docs.push_back(to_document(m));
    std::string path = c.work + "/put-est";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        // The database object of the previous round was destroyed at the end of its iteration, so
        // the directory is no longer in use when it is removed here. Removal and opening are kept
        // off the clock.
        fs::remove_all(path, ec);
        int ecode;
        auto db = est::Database::open(path, est::DBWRITER | est::DBCREAT, &ecode);
        db->add_attr_index("message-id", est::IDXATTRSTR);
        state.ResumeTiming();
        for (est::Document &d : docs)
            db->put_doc(d, 0);
        db->close(&ecode);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * docs.size()));
}

void BM_Put_Xapian(benchmark::State &state)
{
    Corpus &c = Corpus::get();
    std::string path = c.work + "/put-xapian";
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(path, ec);
        Xapian::WritableDatabase db(path, Xapian::DB_CREATE_OR_OVERWRITE);
        Xapian::TermGenerator tg;
        state.ResumeTiming();
        // to_xapian runs on the clock because that is where the text is split into terms; only
        // reading the mail was done beforehand.
        for (const Mail &m : c.sample)
            db.add_document(to_xapian(m, tg));
        db.commit();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.sample.size()));
}

// Kept in lower case: the generator in to_xapian has no stemmer and lowercases words, and
// BM_Word_Xapian looks these up as exact terms without a query parser.
const std::vector<std::string> words = {"patch", "release", "kernel", "bug", "thanks", "debian"};
const std::vector<std::pair<std::string, std::string>> phrases = {
    {"mailing", "list"}, {"pull", "request"}, {"on", "the"}, {"signed", "off"}};

// Up to 1000 non-empty ids in file order. They come from sample, so both full databases hold the
// messages they name.
std::vector<std::string> message_ids()
{
    std::vector<std::string> ids;
    for (const Mail &m : Corpus::get().sample)
        if (!m.message_id.empty() && ids.size() < 1000)
            ids.push_back(m.message_id);
    return ids;
}

// One benchmark iteration runs the whole query list, so the reported time is for the list, while
// items per second counts single queries. hits_per_query lets the two engines' answers be
// compared; queries must not be empty, as it divides by their number.
template <class Search> void run_searches(benchmark::State &state, const std::vector<std::string> &queries, Search search)
{
    std::size_t hits = 0;
    for (auto _ : state)
        for (const std::string &q : queries)
            hits += search(q);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * queries.size()));
    state.counters["hits_per_query"] =
        static_cast<double>(hits) / static_cast<double>(state.iterations() * queries.size());
}

std::unique_ptr<est::Database> open_est()
{
    ensure_databases();
    int ecode;
    return est::Database::open(Corpus::get().est_db(), est::DBREADER, &ecode);
}

// Counts the hits of a phrase, an attribute condition or both. An empty attr adds no condition; an
// attribute lookup passes an empty phrase instead. A search that returns no value counts as 0
// hits.
std::size_t est_search(est::Database &db, const std::string &phrase, const std::string &attr)
{
    est::Condition cond;
    cond.set_phrase(phrase);
    if (!attr.empty())
        cond.add_attr(attr);
    auto ids = db.search(cond);
    return ids ? ids->size() : 0;
}

std::size_t xapian_search(Xapian::Database &db, const Xapian::Query &q)
{
    Xapian::Enquire enq(db);
    enq.set_query(q);
    // Asking for as many results as there are documents returns every match, so the count is
    // comparable with est_search, which sets no maximum.
    return enq.get_mset(0, db.get_doccount()).size();
}

// Writes each pair as "a b" with exactly one blank, which BM_Phrase_Xapian relies on to split it
// again.
std::vector<std::string> joined(const std::vector<std::pair<std::string, std::string>> &ps)
{
    std::vector<std::string> out;
    for (const auto &[a, b] : ps)
        out.push_back(a + " " + b);
    return out;
}

void BM_Word_Est(benchmark::State &state)
{
    auto db = open_est();
    run_searches(state, words, [&](const std::string &w) { return est_search(*db, w, ""); });
}

void BM_Word_Xapian(benchmark::State &state)
{
    ensure_databases();
    Xapian::Database db(Corpus::get().xapian_db());
    run_searches(state, words, [&](const std::string &w) { return xapian_search(db, Xapian::Query(w)); });
}

void BM_Phrase_Est(benchmark::State &state)
{
    auto db = open_est();
    run_searches(state, joined(phrases), [&](const std::string &p) { return est_search(*db, p, ""); });
}

void BM_Phrase_Xapian(benchmark::State &state)
{
    ensure_databases();
    Xapian::Database db(Corpus::get().xapian_db());
    run_searches(state, joined(phrases), [&](const std::string &p) {
        std::size_t blank = p.find(' ');
        // A window of 2 for two terms demands that they stand next to each other in this order.
        // "pull request" is split at offset 4 into "pull" and "request".
        std::vector<Xapian::Query> terms = {Xapian::Query(p.substr(0, blank)), Xapian::Query(p.substr(blank + 1))};
        return xapian_search(db, Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), 2));
    });
}

void BM_Streq_Est(benchmark::State &state)
{
    auto db = open_est();
    run_searches(state, message_ids(), [&](const std::string &id) { return est_search(*db, "", "message-id STREQ " + id); });
}

void BM_Streq_Xapian(benchmark::State &state)
{
    ensure_databases();
    Xapian::Database db(Corpus::get().xapian_db());
    run_searches(state, message_ids(), [&](const std::string &id) {
        // Filtering MatchAll by the term selects documents without ranking them by it. The prefix
        // and the 200-byte cut repeat what to_xapian stored.
        return xapian_search(db, Xapian::Query(Xapian::Query::OP_FILTER, Xapian::Query::MatchAll,
                                               Xapian::Query("XMID" + id.substr(0, 200))));
    });
}

void BM_IterateNoText_Est(benchmark::State &state)
{
    auto db = open_est();
    std::size_t n = 0;
    for (auto _ : state) {
        // The iterator is restarted for each round; an id of 0 or below ends the walk. n adds up
        // the documents of all rounds.
        db->iter_init(nullptr);
        for (int id; (id = db->iter_next()) > 0; n++)
            benchmark::DoNotOptimize(db->get_doc(id, est::GDNOTEXT));
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The daemon's own database of the bulk corpus, named by SKERRY_BENCH_CASKET
// (a casket directory built by `skerryctl update`).
std::unique_ptr<est::Database> open_casket(benchmark::State &state)
{
    // A null return means the benchmark is already marked as skipped with a message, so callers
    // must return before entering their timing loop.
    const char *path = getenv("SKERRY_BENCH_CASKET");
    if (!path) {
        state.SkipWithError("SKERRY_BENCH_CASKET is not set");
        return nullptr;
    }
    int ecode = 0;
    auto db = est::Database::open(path, est::DBREADER, &ecode);
    if (!db)
        state.SkipWithError(est::err_msg(ecode));
    return db;
}

// A failed search is turned into an empty list, so callers can loop over the result without a
// check.
std::vector<int> casket_hits(est::Database &db, const char *phrase)
{
    est::Condition cond;
    cond.set_phrase(phrase);
    return db.search(cond).value_or(std::vector<int>{});
}

// The match alone, the floor of every listing below.
void BM_Casket_Search(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    // Items are hits, not searches, so the rate can be set beside those of the listings, which
    // count the same way.
    std::size_t n = 0;
    for (auto _ : state)
        n += casket_hits(*db, "kernel").size();
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// Every hit of a frequent word listed as its URI, as a search answer does.
void BM_Casket_ListUris(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::size_t n = 0;
    for (auto _ : state) {
        // The search is repeated in each round, so the cost of listing is the difference from
        // BM_Casket_Search.
        std::vector<int> hits = casket_hits(*db, "kernel");
        for (int id : hits) {
            std::unique_ptr<est::Document> doc = db->get_doc(id, est::GDNOKWD | est::GDNOTEXT);
            benchmark::DoNotOptimize(doc->attr("@uri"));
        }
        n += hits.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The same listing, but with one get_attr call per hit in place of building a document for each.
void BM_Casket_ListUrisGetAttr(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<int> hits = casket_hits(*db, "kernel");
        for (int id : hits)
            benchmark::DoNotOptimize(db->get_attr(id, "@uri"));
        n += hits.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The same listing again, with the whole hit list handed over in a single call.
void BM_Casket_ListUrisGetAttrs(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::size_t n = 0;
    for (auto _ : state) {
        std::vector<int> hits = casket_hits(*db, "kernel");
        benchmark::DoNotOptimize(db->get_attrs(hits, "@uri"));
        n += hits.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// The URIs of a search's hits alone, the search done once, as the daemon
// reads them.
void BM_Casket_UrisOfHits(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::vector<int> hits = casket_hits(*db, "kernel");
    for (auto _ : state)
        benchmark::DoNotOptimize(db->get_attr_list(hits, "@uri"));
    state.SetItemsProcessed(static_cast<int64_t>(hits.size() * state.iterations()));
}

// A subject and date used to form queries against the casket; unrelated to Corpus::sample.
struct Sample {
    std::string title, date;
};

// Titles and dates of every 500th document, cut after a "Re: " as the
// daemon's reply-subject rule does.
std::vector<Sample> casket_samples(est::Database &db)
{
    std::vector<Sample> out;
    // Visits ids 1, 501, 1001 and so on. An id without a document, or a document lacking either
    // attribute, is passed over and not replaced by a neighbour.
    for (int id = 1; id <= db.doc_num(); id += 500) {
        std::unique_ptr<est::Document> doc = db.get_doc(id, est::GDNOTEXT);
        if (!doc || !doc->attr("@title") || !doc->attr("@cdate"))
            continue;
        std::string title = *doc->attr("@title");
        // Strips repeated prefixes in any case: "Re: RE: fix it" becomes "fix it". A bare "Re: "
        // is left by the size test and then dropped below for being under 5 bytes, as is "Re: ab",
        // which shrinks to "ab".
        while (title.size() > 4 && strncasecmp(title.c_str(), "re: ", 4) == 0)
            title.erase(0, 4);
        if (title.size() >= 5)
            out.push_back({title, *doc->attr("@cdate")});
    }
    return out;
}

// The parent guess: the latest earlier message whose title ends with the subject.
void BM_Casket_Guess(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::vector<Sample> samples = casket_samples(*db);
    std::size_t n = 0;
    for (auto _ : state) {
        for (const Sample &s : samples) {
            est::Condition cond;
            // The two conditions and the descending date order together put the latest earlier
            // match first; at most 2 results are asked for.
            cond.add_attr("@title STREW " + s.title);
            cond.add_attr("@cdate NUMLT " + s.date);
            cond.set_order("@cdate NUMD");
            cond.set_max(2);
            benchmark::DoNotOptimize(db->search(cond));
        }
        n += samples.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

void BM_Casket_Strbw(benchmark::State &state)
{
    auto db = open_casket(state);
    if (!db)
        return;
    std::vector<Sample> samples = casket_samples(*db);
    std::size_t n = 0, hits = 0;
    for (auto _ : state) {
        for (const Sample &s : samples) {
            est::Condition cond;
            // Only the first 8 bytes form the prefix. substr stops at the end, so a shorter title
            // such as "fix it" is used whole.
            cond.add_attr("@title STRBW " + s.title.substr(0, 8));
            hits += db->search(cond).value_or(std::vector<int>{}).size();
        }
        n += samples.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
    // hits grows with each round; kAvgIterations divides it by the number of rounds, so the
    // counter shows the hits of one pass over the samples.
    state.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}

// Per shard count: loading every corpus file into a new casket (read and
// conversion on the calling thread, as the daemon's database thread gets its
// documents), the compaction of the idle maintenance after it, and then the
// latency of a rare word, a phrase and a message-id lookup.
void BM_Shards(benchmark::State &state)
{
    Corpus &c = Corpus::get();
    const int shards = static_cast<int>(state.range(0));
    const std::string path = c.work + "/shards-" + std::to_string(shards);
    for (auto _ : state) {
        std::error_code ec;
        fs::remove_all(path, ec);
        LoadResult r = load_in_child([&] { build_est(path, c.files, shards); });
        report_load(state, r, path, c.files.size());
        int ecode;
        auto start = std::chrono::steady_clock::now();
        {
            // The inner scope destroys the writer before the reader below is opened. The clock
            // spans the block, so compact_s includes opening and closing as well as optimize.
            auto db = est::Database::open(path, est::DBWRITER, &ecode);
            db->optimize(0);
            db->close(&ecode);
        }
        state.counters["compact_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Measured after compaction; bytes_per_doc from report_load was taken before it, so the
        // two show what compaction saved.
        state.counters["compacted_bytes_per_doc"] =
            static_cast<double>(dir_bytes(path)) / std::max<std::size_t>(c.files.size(), 1);
        auto db = est::Database::open(path, est::DBREADER, &ecode);
        // Mean milliseconds per query over 20 rounds: 100 ids make 2000 searches, so 0.5 s in
        // total gives 0.25 ms. The first, colder round is part of the mean. With a null
        // attr_prefix the queries are phrases, otherwise operands of that attribute condition.
        auto per_query_ms = [&](const std::vector<std::string> &queries, const char *attr_prefix) {
            auto t0 = std::chrono::steady_clock::now();
            constexpr int ROUNDS = 20;
            for (int i = 0; i < ROUNDS; i++)
                for (const std::string &q : queries)
                    attr_prefix ? est_search(*db, "", std::string(attr_prefix).append(q)) : est_search(*db, q, "");
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            return secs * 1000 / (ROUNDS * static_cast<double>(queries.size()));
        };
        state.counters["rare_word_ms"] = per_query_ms({"loongson"}, nullptr);
        state.counters["phrase_ms"] = per_query_ms({"linux kernel"}, nullptr);
        std::vector<std::string> ids = message_ids();
        // The min matters because resize would otherwise pad a shorter list with empty ids.
        ids.resize(std::min<std::size_t>(ids.size(), 100));
        state.counters["msgid_ms"] = per_query_ms(ids, "message-id STREQ ");
        // Each shard count has a path of its own, so without this the work directory would hold a
        // full database for every count at once.
        fs::remove_all(path, ec);
    }
}

// The stored record under each codec that could keep it: size against the
// raw record, and compression and decompression speed, over the sample's
// documents one at a time as the layer stores them. range(0): 0 zstd,
// 1 zlib; range(1): the level.
void BM_RecordCodec(benchmark::State &state)
{
    const bool zstd = state.range(0) == 0;
    const int level = static_cast<int>(state.range(1));
    // Encoded once before the loop, so the timings cover the codecs alone.
    std::vector<std::string> records;
    for (const Mail &m : Corpus::get().sample)
        records.push_back(est::schema::encode_record(to_document(m), {2}));
    double raw = 0, packed = 0, pack_s = 0, unpack_s = 0;
    std::string out, back;
    for (auto _ : state) {
        for (const std::string &r : records) {
            auto t0 = std::chrono::steady_clock::now();
            if (zstd) {
                // The buffer first gets the worst-case size and is then cut to what the codec
                // wrote, so out.size() below is the packed size.
                out.resize(ZSTD_compressBound(r.size()));
                out.resize(ZSTD_compress(out.data(), out.size(), r.data(), r.size(), level));
            } else {
                // n is the room available on entry and the bytes written on return; uncompress
                // uses it the same way.
                uLongf n = compressBound(static_cast<uLong>(r.size()));
                out.resize(n);
                compress2(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(r.data()),
                          static_cast<uLong>(r.size()), level);
                out.resize(n);
            }
            auto t1 = std::chrono::steady_clock::now();
            back.resize(r.size());
            if (zstd) {
                ZSTD_decompress(back.data(), back.size(), out.data(), out.size());
            } else {
                uLongf n = static_cast<uLongf>(back.size());
                uncompress(reinterpret_cast<Bytef *>(back.data()), &n, reinterpret_cast<const Bytef *>(out.data()),
                           static_cast<uLong>(out.size()));
            }
            auto t2 = std::chrono::steady_clock::now();
            raw += static_cast<double>(r.size());
            packed += static_cast<double>(out.size());
            pack_s += std::chrono::duration<double>(t1 - t0).count();
            unpack_s += std::chrono::duration<double>(t2 - t1).count();
        }
    }
    // Below 1 means smaller: 1000000 raw bytes packed into 250000 give 0.25. Both speeds count raw
    // bytes, so decompression is rated by its output. The sums cover all rounds, which leaves
    // ratio and speeds unaffected.
    state.counters["size_ratio"] = packed / raw;
    state.counters["compress_MB_per_s"] = raw / pack_s / 1e6;
    state.counters["decompress_MB_per_s"] = raw / unpack_s / 1e6;
}

} // namespace

// Each pair is codec and level: zstd at 1, 3 and 9, zlib at 1 and 6.
BENCHMARK(BM_RecordCodec)->Args({0, 1})->Args({0, 3})->Args({0, 9})->Args({1, 1})->Args({1, 6})->Unit(benchmark::kMillisecond);
// One iteration is a full load, so it is not repeated. Real time is used because the load runs in
// a child process, whose CPU time is not charged to this one.
BENCHMARK(BM_Shards)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// Registered ahead of the searches, which by default run later and so find these databases already
// built.
BENCHMARK(BM_Load_Est)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Load_Xapian)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Put_Est)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Put_Xapian)->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_Word_Est)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Word_Xapian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phrase_Est)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Phrase_Xapian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streq_Est)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Streq_Xapian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IterateNoText_Est)->Unit(benchmark::kMillisecond);

// From here on the benchmarks need SKERRY_BENCH_CASKET; without it each reports an error and the
// rest of the run goes on.
BENCHMARK(BM_Casket_Search)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_ListUris)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_ListUrisGetAttr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_ListUrisGetAttrs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_UrisOfHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_Guess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Casket_Strbw)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
