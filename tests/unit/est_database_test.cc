/*
 * Drives the document database through its public interface and compares ids, hits, orders and
 * error codes, mostly once with one shard and once with four. Most cases open a casket in a
 * temporary directory, put documents, then read them back through the writer, after a flush or
 * after a close and reopen. Where a state cannot be reached that way, the case edits a shard
 * directly with Xapian, which needs the casket closed first because Xapian admits one writer.
 * Other cases fork a child to stand in for a killed process, or mount a small file system to run
 * out of space.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>

#include <xapian.h>
#include <zstd.h>

#include "est/database.h"
#include "est/schema.h"
#include "tests/unit/est_tempdir.h"

namespace {

using Ids = std::vector<int>;

// Every case runs against a casket of one shard and of several: the same
// hits, order and ids either way.
class DatabaseTest : public ::testing::TestWithParam<int> {
  protected:
    // A failed open is reported here but still returns null, so a caller that would go on to use a
    // database that may not open asserts on the result. The message pointer refers to a local and
    // is only valid for the duration of this call's open.
    std::unique_ptr<est::Database> open(int mode = est::DBWRITER | est::DBCREAT)
    {
        int ecode = -1;
        std::string why;
        est::OpenOptions how;
        how.shards = GetParam();
        how.message = &why;
        auto db = est::Database::open(path_, mode, &ecode, how);
        EXPECT_TRUE(db) << est::err_msg(ecode) << ": " << why;
        return db;
    }

    // The shard directory that holds document id, and its id there.
    std::string shard_of(int id) const
    {
        // Ids are dealt out to the shards in turn. With 4 shards, id 6 lies in shard (6 - 1) % 4 =
        // 1, the directory /.shard-01, and is document (6 - 1) / 4 + 1 = 2 there. With one shard
        // the local id equals the global one.
        char name[16];
        std::snprintf(name, sizeof name, "/.shard-%02d", (id - 1) % GetParam());
        return path_ + name;
    }
    Xapian::docid local_id(int id) const { return static_cast<Xapian::docid>((id - 1) / GetParam() + 1); }

    // Returns the id that put_doc wrote into the document. The check is an EXPECT because an
    // ASSERT, which returns without a value, cannot be used in a function that returns an int.
    static int put(est::Database &db, const std::string &uri, const std::string &text,
                   std::map<std::string, std::string> attrs = {})
    {
        est::Document doc;
        doc.add_attr("@uri", uri);
        for (const auto &[k, v] : attrs)
            doc.add_attr(k, v);
        doc.add_text(text);
        EXPECT_TRUE(db.put_doc(doc, 0)) << est::err_msg(db.error());
        return doc.id();
    }

    // The optional keeps two outcomes apart: nullopt means the search failed, an engaged empty
    // list means that it ran and found nothing. Comparing the result with Ids{} therefore also
    // asserts success.
    static std::optional<Ids> search(est::Database &db, const std::string &phrase,
                                     const std::string &attr = "")
    {
        est::Condition cond;
        cond.set_phrase(phrase);
        if (!attr.empty())
            cond.add_attr(attr);
        return db.search(cond);
    }

    // Collects the ids the iterator yields after the URI prev, or from the start for null. The
    // walk ends at the first id that is not positive.
    static Ids iterate(est::Database &db, const char *prev)
    {
        Ids ids;
        EXPECT_TRUE(db.iter_init(prev));
        for (int id; (id = db.iter_next()) > 0;)
            ids.push_back(id);
        return ids;
    }

    // path_ is initialised from dir_, so dir_ has to be declared first. A case may point path_
    // elsewhere, as the ones with a file system of their own do.
    TempDir dir_;
    std::string path_ = dir_.sub("casket");
};

TEST_P(DatabaseTest, PutOfAnExistingUriKeepsItsId)
{
    auto db = open();
    int a = put(*db, "file:///m/1", "first version");
    int b = put(*db, "file:///m/2", "other");
    EXPECT_EQ(put(*db, "file:///m/1", "second version"), a);
    EXPECT_NE(a, b);
    EXPECT_EQ(db->doc_num(), 2);
    EXPECT_EQ(db->uri_to_id("file:///m/1"), a);
    // The old text must stop matching once the document is replaced; a replacement that merely
    // added terms would still find it under "first".
    EXPECT_EQ(search(*db, "first"), Ids{});
    EXPECT_EQ(search(*db, "second"), Ids{a});
    est::Document no_uri;
    EXPECT_FALSE(db->put_doc(no_uri, 0));
    EXPECT_EQ(db->error(), est::ERRINVAL);
}

// A refused search says which part of its condition was refused, as given;
// the next search that succeeds leaves nothing refused.
TEST_P(DatabaseTest, ARefusedSearchNamesThePartItRefused)
{
    auto db = open();
    put(*db, "file:///m/1", "apple");
    using Part = est::SearchRefusal::Part;
    // In the first case the first attribute expression is valid, so naming the first one, or just
    // the last part looked at, would not pass by accident. Each expression is expected back
    // exactly as it was given.
    const struct {
        std::string phrase;
        std::vector<std::string> attrs;
        std::string order;
        Part part;
        std::string expression;
    } cases[] = {
        {"apple", {"@uri STRBW file", "@title NOSUCHOP x"}, "", Part::ATTR, "@title NOSUCHOP x"},
        {"apple", {"@uri STRBW file"}, "@cdate SIDEWAYS", Part::ORDER, "@cdate SIDEWAYS"},
        {"[SIMILAR] budget", {}, "", Part::PHRASE, "[SIMILAR] budget"},
    };
    for (const auto &c : cases) {
        est::Condition cond;
        cond.set_phrase(c.phrase);
        for (const std::string &attr : c.attrs)
            cond.add_attr(attr);
        cond.set_order(c.order);
        EXPECT_FALSE(db->search(cond)) << c.expression;
        EXPECT_EQ(db->error(), est::ERRINVAL) << c.expression;
        EXPECT_EQ(db->search_refusal().part, c.part) << c.expression;
        EXPECT_EQ(db->search_refusal().expression, c.expression);
    }
    EXPECT_TRUE(search(*db, "apple"));
    EXPECT_EQ(db->search_refusal().part, Part::NONE);
}

TEST_P(DatabaseTest, GetOptionsAndRemoval)
{
    auto db = open();
    est::Document doc;
    doc.add_attr("@uri", "file:///m/1");
    doc.add_attr("@title", "Hi");
    doc.add_text("body text");
    doc.add_hidden_text("hidden");
    ASSERT_TRUE(db->put_doc(doc, 0));

    auto full = db->get_doc(doc.id(), 0);
    ASSERT_TRUE(full);
    // The draft dump is compared as a whole, so attributes, text and hidden text are covered at
    // once. The flags below then leave out one kind of content at a time, and the attributes must
    // survive the loss of the texts.
    EXPECT_EQ(full->dump_draft(), doc.dump_draft());
    EXPECT_EQ(full->id(), doc.id());
    auto bare = db->get_doc(doc.id(), est::GDNOTEXT | est::GDNOKWD);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->texts().empty());
    EXPECT_TRUE(bare->hidden_texts().empty());
    EXPECT_EQ(*bare->attr("@title"), "Hi");
    EXPECT_TRUE(db->get_doc(doc.id(), est::GDNOATTR)->attr_names().empty());

    // After the removal the id, the URI and a second removal must all agree that nothing is there:
    // ERRNOITEM for the id, -1 for the URI.
    EXPECT_TRUE(db->out_doc(doc.id(), 0));
    EXPECT_FALSE(db->get_doc(doc.id(), 0));
    EXPECT_EQ(db->error(), est::ERRNOITEM);
    EXPECT_EQ(db->uri_to_id("file:///m/1"), -1);
    EXPECT_FALSE(db->out_doc(doc.id(), 0));
    EXPECT_EQ(db->error(), est::ERRNOITEM);
}

TEST_P(DatabaseTest, EditChangesAttributeLookupsButNotTextHits)
{
    auto db = open();
    ASSERT_TRUE(db->add_attr_index("message-id", est::IDXATTRSTR));
    int id = put(*db, "file:///m/1", "apple pie", {{"message-id", "<a@x>"}, {"@cdate", "2000-01-01"}});
    put(*db, "file:///m/2", "banana");

    // The document is fetched without its texts and handed to edit_doc in that state. The edit
    // must take over the attributes alone; if it stored the document as given, the text hits and
    // the stored text checked further down would be gone.
    auto doc = db->get_doc(id, est::GDNOTEXT);
    doc->add_attr("message-id", "<b@x>");
    doc->add_attr("x-mew-parid", "notexist");
    // Passing nullopt removes the attribute. A document without @cdate matches no date comparison,
    // so the NUMLT search below comes back empty, though the old date would have matched.
    doc->add_attr("@cdate", std::nullopt);
    ASSERT_TRUE(db->edit_doc(*doc)) << est::err_msg(db->error());

    EXPECT_EQ(search(*db, "", "message-id STREQ <a@x>"), Ids{});
    EXPECT_EQ(search(*db, "", "message-id STREQ <b@x>"), Ids{id});
    EXPECT_EQ(search(*db, "", "x-mew-parid STREQ notexist"), Ids{id});
    EXPECT_EQ(search(*db, "", "@cdate NUMLT 2001-01-01"), Ids{});
    EXPECT_EQ(search(*db, "apple pie"), Ids{id});
    EXPECT_EQ(db->get_doc(id, 0)->texts(), std::vector<std::string>{"apple pie"});

    // A URI names one document, so taking another document's URI is refused with ERRINVAL. The
    // refused value stays in the local object until the next add_attr overwrites it, and only then
    // does the edit go through.
    doc->add_attr("@uri", "file:///m/2"); // belongs to the other document
    EXPECT_FALSE(db->edit_doc(*doc));
    EXPECT_EQ(db->error(), est::ERRINVAL);
    doc->add_attr("@uri", "file:///m/renamed");
    ASSERT_TRUE(db->edit_doc(*doc));
    EXPECT_EQ(db->uri_to_id("file:///m/renamed"), id);
    EXPECT_EQ(db->uri_to_id("file:///m/1"), -1);
    doc->set_id(999);
    EXPECT_FALSE(db->edit_doc(*doc));
    EXPECT_EQ(db->error(), est::ERRNOITEM);
}

TEST_P(DatabaseTest, IteratorGoesInUriOrderAndResumesAfterADeletedUri)
{
    auto db = open();
    // The prefix is 208 bytes long and the two URIs built on it differ in their last byte alone.
    // Sorting or looking them up by a shortened form would swap or confuse them. They come first
    // in the walk because "f" sorts before "u".
    std::string long_prefix = "file:///" + std::string(200, 'p');
    int d = put(*db, "u/d", "x");
    int b = put(*db, "u/b", "x");
    int l2 = put(*db, long_prefix + "2", "x");
    int a = put(*db, "u/a", "x");
    int c = put(*db, "u/c", "x");
    int l1 = put(*db, long_prefix + "1", "x");
    EXPECT_EQ(iterate(*db, nullptr), (Ids{l1, l2, a, b, c, d}));
    ASSERT_TRUE(db->out_doc(b, 0));
    // The starting URI need not exist any more: the walk resumes at the next greater one, so a
    // caller may delete documents while going through them and carry on from the last URI it saw.
    EXPECT_EQ(iterate(*db, "u/b"), (Ids{c, d}));
    EXPECT_EQ(iterate(*db, (long_prefix + "1").c_str()), (Ids{l2, a, c, d}));
    EXPECT_EQ(iterate(*db, "u/z"), Ids{});
    EXPECT_EQ(db->uri_to_id(long_prefix + "2"), l2);
}

// Maps each path below dir to its last write time. Comparing two snapshots shows a file that was
// added, removed or rewritten, which is how a refused open is shown to have left the directory
// alone.
std::map<std::string, std::filesystem::file_time_type> snapshot(const std::string &dir)
{
    std::map<std::string, std::filesystem::file_time_type> files;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
        files[e.path().string()] = e.last_write_time();
    return files;
}

// Reads that may answer from the last commit: a burst keeps the writers
// busy while they search, and what is written in the scope is read back.
TEST_P(DatabaseTest, ReadsFromTheLastCommitSeeWhatTheScopeWrites)
{
    auto db = open();
    int committed = put(*db, "file:///m/committed", "common");
    ASSERT_TRUE(db->flush(0));
    // These 300 documents are put without a flush, so a search may find them pending or, inside
    // the scope, may answer from the commit before them. That is why the number of hits is not
    // checked until the scope has ended.
    Ids burst;
    for (int i = 0; i < 300; i++)
        burst.push_back(put(*db, "file:///m/b" + std::to_string(i), "common burst"));
    // The scope nests: it is entered twice here and must be left twice. The search for "fresh"
    // runs inside both levels and still has to find the document written a line before, so a write
    // in the scope overrides the older view.
    db->begin_committed_reads();
    db->begin_committed_reads();
    std::optional<Ids> hits = search(*db, "common");
    ASSERT_TRUE(hits);
    // Whatever state the scope reads, it reads it whole: every hit's URI.
    auto uris = db->get_attrs(*hits, "@uri");
    ASSERT_TRUE(uris);
    for (const auto &uri : *uris)
        EXPECT_TRUE(uri.has_value());
    // The one document that was flushed is part of the last commit and of the current state alike,
    // so it must be among the hits whichever of the two answered.
    EXPECT_NE(std::find(hits->begin(), hits->end(), committed), hits->end());
    int written = put(*db, "file:///m/written", "common fresh");
    EXPECT_EQ(search(*db, "fresh"), Ids{written});
    db->end_committed_reads();
    db->end_committed_reads();
    db->end_committed_reads(); // one too many does nothing
    hits = search(*db, "burst");
    ASSERT_TRUE(hits);
    EXPECT_EQ(hits->size(), burst.size());
}

TEST_P(DatabaseTest, OneAttributeOfOneOrManyDocuments)
{
    auto db = open();
    int a = put(*db, "file:///m/a", "x", {{"@title", "first"}});
    int b = put(*db, "file:///m/b", "x");
    int gone = put(*db, "file:///m/c", "x");
    ASSERT_TRUE(db->out_doc(gone, 0));

    // Both a missing attribute and a missing document give nullopt. The error code tells them
    // apart: ERRNOERR for the first, ERRNOITEM for the second.
    EXPECT_EQ(db->get_attr(a, "@title"), "first");
    EXPECT_EQ(db->get_attr(b, "@title"), std::nullopt);
    EXPECT_EQ(db->error(), est::ERRNOERR);
    EXPECT_EQ(db->get_attr(gone, "@uri"), std::nullopt);
    EXPECT_EQ(db->error(), est::ERRNOITEM);

    using Values = std::vector<std::optional<std::string>>;
    // The result has one entry for each id asked, in the order asked. A removed id and the invalid
    // id 0 leave nullopt in their places and do not shift the others, and an id asked twice is
    // answered twice.
    EXPECT_EQ(db->get_attrs({b, gone, a, 0, b}, "@uri"),
              (Values{"file:///m/b", std::nullopt, "file:///m/a", std::nullopt, "file:///m/b"}));
    EXPECT_EQ(db->get_attrs({}, "@uri"), Values{});
}

// Many hits in an order of their own, read shard by shard: each value must
// land at its hit's place, from a writer's view as from a reader's.
TEST_P(DatabaseTest, AttributesOfManyHitsKeepTheHitsOrder)
{
    auto db = open();
    Ids ids;
    for (int i = 0; i < 23; i++)
        ids.push_back(put(*db, "file:///m/" + std::to_string(i), "x", {{"@title", "t" + std::to_string(i)}}));
    ASSERT_TRUE(db->out_doc(ids[5], 0));
    // The ids are asked in reverse with one of them repeated at the end, so a result that came
    // back in id order, or with duplicates merged, would not match.
    Ids ask(ids.rbegin(), ids.rend());
    ask.push_back(ids[7]);
    using Values = std::vector<std::optional<std::string>>;
    Values uris, titles;
    for (int id : ask) {
        bool gone = id == ids[5];
        // The position of an id in ids is the number its URI and title were built from, so the
        // expected values do not assume which ids the database handed out.
        int n = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        uris.push_back(gone ? std::nullopt : std::optional<std::string>("file:///m/" + std::to_string(n)));
        titles.push_back(gone ? std::nullopt : std::optional<std::string>("t" + std::to_string(n)));
    }
    EXPECT_EQ(db->get_attrs(ask, "@uri"), uris);
    EXPECT_EQ(db->get_attrs(ask, "@title"), titles);
    // A reader sees committed documents only; without this flush the second half of the case would
    // compare against an empty or older state.
    ASSERT_TRUE(db->flush(0));
    auto reader = open(est::DBREADER);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->get_attrs(ask, "@uri"), uris);
    EXPECT_EQ(reader->get_attrs(ask, "@title"), titles);
    // A few hits far apart are ordered another way than most of them.
    EXPECT_EQ(reader->get_attrs({ids[22], ids[1]}, "@uri"),
              (Values{"file:///m/22", "file:///m/1"}));
}

using Row = std::vector<std::optional<std::string>>;

// A table of attributes as rows of strings, nullopt for a hit without one.
std::optional<std::vector<std::optional<Row>>> rows_of(est::Database &db, const Ids &ids,
                                                       std::span<const std::string> names)
{
    // The outer optional reports failure of the whole lookup. Inside it, a hit without any of the
    // names has no row at all, while a hit with some of them has a row with gaps. The tests below
    // rely on that distinction.
    std::optional<est::Database::AttrTable> table = db.get_attr_table(ids, names);
    if (!table)
        return std::nullopt;
    std::vector<std::optional<Row>> rows(ids.size());
    for (std::size_t i = 0; i < ids.size(); i++) {
        if (!table->has_row(i))
            continue;
        // The row starts out with nullopt in each column and only the present values are filled
        // in. The table hands out string views, so emplace copies the characters and the rows can
        // outlive the table.
        rows[i].emplace(names.size());
        for (std::size_t n = 0; n < names.size(); n++)
            if (std::optional<std::string_view> v = table->value(i, n))
                (*rows[i])[n].emplace(*v);
    }
    return rows;
}

// Rows of several attributes for more hits than one thread reads: every
// row lands at its hit's place, and a document that lacks every name, or is
// gone, has none.
TEST_P(DatabaseTest, AttributeRowsOfManyHitsKeepTheHitsOrder)
{
    auto db = open();
    constexpr int kDocs = 2100;
    Ids ids;
    for (int i = 0; i < kDocs; i++) {
        std::map<std::string, std::string> attrs = {{"@title", "t" + std::to_string(i)}};
        if (i % 3 == 0)
            attrs["@author"] = "a" + std::to_string(i);
        // Document 17 is stored without any of the optional attributes, document 5 is removed
        // after the loop, and 0 is not an id at all. These are the three ways a hit ends up
        // without a row.
        ids.push_back(put(*db, "file:///m/" + std::to_string(i), "x", i == 17 ? decltype(attrs){} : attrs));
    }
    ASSERT_TRUE(db->out_doc(ids[5], 0));
    Ids ask(ids.rbegin(), ids.rend());
    ask.push_back(0);
    std::vector<std::optional<Row>> expected;
    for (int id : ask) {
        // For the id 0 the search runs to the end and n becomes 2100, which is no document, so the
        // test for id 0 has to come along with the tests on n.
        int n = static_cast<int>(std::find(ids.begin(), ids.end(), id) - ids.begin());
        if (id == 0 || n == 5 || n == 17) {
            expected.emplace_back();
            continue;
        }
        std::optional<std::string> author;
        if (n % 3 == 0)
            author = "a" + std::to_string(n);
        expected.push_back(Row{"t" + std::to_string(n), author});
    }
    // The summary attributes come from a slot of their own; others from the
    // records.
    const std::string names[] = {"@title", "@author"};
    const std::string with_record[] = {"@title", "@author", "@digest"};
    // No document carries @digest, so the wider table must equal the narrow one with one empty
    // column added. Hits without a row stay without one.
    auto with_column = [](std::vector<std::optional<Row>> rows) {
        for (auto &row : rows)
            if (row)
                row->emplace_back();
        return rows;
    };
    EXPECT_EQ(rows_of(*db, ask, names), expected);
    EXPECT_EQ(rows_of(*db, ask, with_record), with_column(expected));
    int ecode;
    // The shards are changed directly with Xapian next, and the writer must have released its lock
    // and committed before that.
    ASSERT_TRUE(db->close(&ecode));
    db.reset();
    // A document stored before the summary slot existed is read from its
    // record.
    for (int n : {0, 1, 17, 30}) {
        // The database object lives for one pass of the loop. Two of the documents can lie in the
        // same shard, as ids 2 and 18 do with four shards, and a second writer on it could not be
        // opened while the first still held the lock.
        Xapian::WritableDatabase x(shard_of(ids[n]), Xapian::DB_OPEN);
        Xapian::Document d = x.get_document(local_id(ids[n]));
        d.remove_value(est::schema::SLOT_SUMMARY);
        x.replace_document(local_id(ids[n]), d);
        x.commit();
    }
    auto reader = open(est::DBREADER);
    ASSERT_TRUE(reader);
    EXPECT_EQ(rows_of(*reader, ask, names), expected);
    const std::string with_uri[] = {"@uri", "@title"};
    // Document 17 has no title but, like the others, a URI. One present name is enough for a row,
    // so it has one with a gap here, whereas it had none when only the title and author were
    // asked.
    auto rows = rows_of(*reader, {ids[0], ids[1], ids[2], ids[17]}, with_uri);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<std::optional<Row>>{Row{"file:///m/0", "t0"}, Row{"file:///m/1", "t1"},
                                                       Row{"file:///m/2", "t2"}, Row{"file:///m/17", std::nullopt}}));
}

// A search ordered by a key is matched shard by shard once there are many
// documents; the hits come in the order of the key, ties by id, and skip
// and max cut that order as they would one shard's.
TEST_P(DatabaseTest, OrderedSearchesOfManyHitsKeepKeyThenIdOrder)
{
    auto db = open();
    constexpr int kDocs = 2100;
    struct Doc {
        int id, key;
        bool has_word;
    };
    std::vector<Doc> docs; // in id order
    for (int i = 0; i < kDocs; i++) {
        // 7919 leaves 2 when divided by 13, so the keys run 0, 2, 4 and so on through all 13
        // values, and about 161 documents share each. That gives many ties, spread over the
        // shards. Every fifth document lacks "word", which leaves 1680 of 2100 for that phrase.
        int key = (i * 7919) % 13;
        int id = put(*db, "file:///m/" + std::to_string(i), i % 5 ? "common word" : "common",
                     {{"@cdate", std::to_string(1000 + key)}, {"rank", "r" + std::to_string(key % 4)}});
        docs.push_back({id, key, i % 5 != 0});
    }
    // The expected order is built by a stable sort on the key alone, so ties keep the order they
    // had before it. Sorting by id here is what makes that tie order the id order.
    std::sort(docs.begin(), docs.end(), [](const Doc &a, const Doc &b) { return a.id < b.id; });
    ASSERT_TRUE(db->flush(0));
    // The cases cover no cut, a small window near the front, a large window, and a window that
    // reaches past the end: with 2100 hits, a skip of 2097 and a max of 10, three are left.
    const struct {
        const char *phrase, *order;
        int skip, max;
    } cases[] = {
        {"common", "@cdate NUMD", 0, -1},
        {"common", "@cdate NUMA", 5, 40},
        {"word", "rank STRD", 100, 1000},
        {"common", "rank STRA", kDocs - 3, 10},
    };
    for (const auto &c : cases) {
        est::Condition cond;
        cond.set_phrase(c.phrase);
        cond.set_order(c.order);
        cond.set_skip(c.skip);
        if (c.max >= 0)
            cond.set_max(c.max);
        const std::string order = c.order;
        // Rank strings run from r0 to r3 and are built from the key modulo 4, so comparing that
        // remainder gives the same order as comparing the strings. The direction is read from the
        // last letter of the order expression.
        auto key_of = [&](const Doc &d) { return order.starts_with("rank") ? d.key % 4 : d.key; };
        std::vector<Doc> hits;
        std::copy_if(docs.begin(), docs.end(), std::back_inserter(hits),
                     [&](const Doc &d) { return std::string(c.phrase) == "common" || d.has_word; });
        std::stable_sort(hits.begin(), hits.end(), [&](const Doc &a, const Doc &b) {
            return order.ends_with("D") ? key_of(a) > key_of(b) : key_of(a) < key_of(b);
        });
        Ids expected;
        for (std::size_t i = static_cast<std::size_t>(c.skip); i < hits.size(); i++)
            if (c.max < 0 || expected.size() < static_cast<std::size_t>(c.max))
                expected.push_back(hits[i].id);
        EXPECT_EQ(db->search(cond), expected) << c.order << " " << c.skip;
    }
}

// Beyond a few hundred values sharing the operand, STRBW and STREW take a
// range over the slot, whose upper end must not match.
TEST_P(DatabaseTest, APrefixOfManyValuesIsMatchedAsExactlyAsAFewValues)
{
    auto db = open();
    ASSERT_TRUE(db->add_attr_index("@title", est::IDXATTRSTR));
    for (int i = 0; i < 260; i++) {
        put(*db, "file:///a/" + std::to_string(i), "x", {{"@title", "common " + std::to_string(i)}});
        put(*db, "file:///b/" + std::to_string(i), "x", {{"@title", std::to_string(i) + " tail"}});
    }
    put(*db, "file:///c/1", "x", {{"@title", "commoo"}});
    put(*db, "file:///c/2", "x", {{"@title", "uail"}});
    // "commoo" is "common" with its last byte raised by one, the first value after the prefix
    // range, and "uail" plays the same part for "tail" read backwards. Neither may be counted. The
    // prefix "common 25" finds 25 and 250 to 259, which is 11; "5 tail" finds 5, 15 and so on to
    // 255, which is 26.
    const struct {
        const char *expr;
        std::size_t hits;
    } cases[] = {
        {"@title STRBW common", 260},  {"@title STRBW common 25", 11}, {"@title STREW tail", 260},
        {"@title STREW 5 tail", 26},   {"@title STRBW commoo", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(search(*db, "", c.expr)->size(), c.hits) << c.expr;
}

// A database as the layer wrote it before shards: one Xapian database at the
// path itself, whole records of version 2, ids as Xapian numbered them.
void make_unsharded(const std::string &path, const std::vector<est::Document> &docs)
{
    // The metadata has to agree with what is written: the index list named there is the one handed
    // to make_document, so that the terms and slots of each record fit the index the layer will
    // expect. add_document numbers the records from 1 in a new database.
    Xapian::WritableDatabase x(path, Xapian::DB_CREATE);
    x.set_metadata("format", "skerry-est");
    x.set_metadata("schema", "2");
    x.set_metadata("attr-indexes", "@title=str\n");
    const std::vector<est::schema::AttrIndex> indexes = {{"@title", est::schema::IndexType::STR, 0}};
    for (const est::Document &doc : docs)
        x.add_document(est::schema::make_document(doc, indexes, {2}));
    x.commit();
}

// The same as the first schema version wrote it: no attribute and URI slots
// and no reversed index terms.
void make_version_1(const std::string &path)
{
    Xapian::WritableDatabase x(path, Xapian::DB_OPEN);
    for (auto it = x.postlist_begin(""); it != x.postlist_end(""); ++it) {
        Xapian::Document d = x.get_document(*it);
        d.remove_value(3);
        d.remove_value(4);
        // The terms are collected first and removed afterwards, because removing a term while the
        // document's term list is being walked would change the list under the iterator.
        std::vector<std::string> reversed;
        for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t)
            if ((*t).rfind("XR", 0) == 0)
                reversed.push_back(*t);
        for (const std::string &t : reversed)
            d.remove_term(t);
        x.replace_document(*it, d);
    }
    // The version number is lowered only once the records have lost what version 1 did not have,
    // and the commit puts both into the same revision.
    x.set_metadata("schema", "1");
    x.commit();
}

est::Document mail(const std::string &uri, const std::string &title, const std::string &cdate)
{
    est::Document doc;
    doc.add_attr("@uri", uri);
    doc.add_attr("@title", title);
    doc.add_attr("@cdate", cdate);
    doc.add_text("x");
    return doc;
}

// Both schema versions before shards open as one shard, keep their ids and
// take new documents after them.
TEST(UnshardedDatabase, IsReadUpgradedAndExtended)
{
    for (bool first_version : {false, true}) {
        TempDir dir;
        const std::string path = dir.sub("casket");
        make_unsharded(path, {mail("file:///m/gone", "gone", "2000-01-01"),
                              mail("file:///m/a", "Re: hello", "2001-01-01"),
                              mail("file:///m/b", "hello there", "2002-01-01")});
        {
            // Document 1 is deleted so that the ids begin at 2. An upgrade that numbered the
            // documents afresh would turn 2 and 3 into 1 and 2 and fail the checks.
            Xapian::WritableDatabase x(path, Xapian::DB_OPEN);
            x.delete_document(1);
            x.commit();
        }
        if (first_version)
            make_version_1(path);
        // The same checks run against the reader and the writer. The STREW search depends on the
        // reversed terms in one version and has to work without them in the other, so the same
        // answer is required from both layouts.
        auto check_all = [&](est::Database &db) {
            est::Condition cond;
            cond.add_attr("@title STREW hello");
            EXPECT_EQ(db.search(cond), Ids{2});
            EXPECT_EQ(*db.get_doc(2, est::GDNOTEXT)->attr("@title"), "Re: hello");
            EXPECT_EQ(db.get_attr(3, "@uri"), "file:///m/b");
            EXPECT_EQ(db.get_attrs({3, 2}, "@uri"),
                      (std::vector<std::optional<std::string>>{"file:///m/b", "file:///m/a"}));
            EXPECT_EQ(db.uri_to_id("file:///m/a"), 2);
        };
        int ecode;
        {
            // A reader leaves the files alone and reports the version it found, 1 or 2. Opening
            // for writing is what raises version 1 to 2, so the writer below reports 2 in both
            // rounds. The reader is closed at the end of this block, before that happens.
            auto reader = est::Database::open(path, est::DBREADER, &ecode);
            ASSERT_TRUE(reader) << est::err_msg(ecode);
            EXPECT_EQ(reader->schema_version(), first_version ? 1 : 2);
            EXPECT_EQ(reader->shards().size(), 1u);
            check_all(*reader);
        }
        auto writer = est::Database::open(path, est::DBWRITER, &ecode);
        ASSERT_TRUE(writer) << est::err_msg(ecode);
        EXPECT_EQ(writer->schema_version(), 2);
        check_all(*writer);
        est::Document added = mail("file:///m/c", "new hello", "2003-01-01");
        ASSERT_TRUE(writer->put_doc(added, 0));
        // Ids 2 and 3 are in use, so a new URI gets 4 and does not fill the gap at 1. The known
        // URI put next keeps its id 2.
        EXPECT_EQ(added.id(), 4);
        est::Document again = mail("file:///m/a", "Re: hello again", "2001-01-01");
        ASSERT_TRUE(writer->put_doc(again, 0));
        EXPECT_EQ(again.id(), 2);
        ASSERT_TRUE(writer->close(&ecode));
        auto db = est::Database::open(path, est::DBREADER, &ecode);
        est::Condition cond;
        cond.set_phrase("[UVSET]");
        cond.add_attr("@title STRINC hello");
        EXPECT_EQ(db->search(cond), (Ids{2, 3, 4}));
        std::vector<std::string> report;
        ASSERT_TRUE(db->check(&report));
        EXPECT_EQ(report, std::vector<std::string>{});
    }
}

TEST_P(DatabaseTest, ForeignAndNewerDirectoriesAreRefusedUntouched)
{
    int ecode;
    // Reading a path that does not exist fails and must not leave an empty directory behind, which
    // a later open could take for a casket.
    EXPECT_FALSE(est::Database::open(path_, est::DBREADER, &ecode));
    EXPECT_EQ(ecode, est::ERRNODB);
    EXPECT_FALSE(std::filesystem::exists(path_));

    std::string plain = dir_.sub("plain");
    std::filesystem::create_directory(plain);
    std::ofstream(plain + "/notes.txt") << "mine\n";
    std::string file = dir_.sub("file");
    std::ofstream(file) << "stub?\n";
    std::string other = dir_.sub("other-xapian");
    {
        Xapian::WritableDatabase x(other, Xapian::DB_CREATE);
        Xapian::Document d;
        d.set_data("not ours");
        x.add_document(d);
    }
    for (const std::string &p : {plain, file, other}) {
        auto before = snapshot(dir_.path());
        // The strongest mode is used on purpose: even with permission to create and to truncate, a
        // directory, a plain file or a Xapian database that lacks the layer's marks must be
        // refused before anything is changed.
        EXPECT_FALSE(est::Database::open(p, est::DBWRITER | est::DBCREAT | est::DBTRUNC, &ecode)) << p;
        EXPECT_EQ(ecode, est::ERRFOREIGN) << p;
        EXPECT_EQ(snapshot(dir_.path()), before) << p;
    }

    open()->close(&ecode);
    {
        // The version is raised in the shard of document 1 alone, and one such shard is enough for
        // the whole casket to be refused. Xapian commits the change when this object is destroyed
        // at the end of the block.
        Xapian::WritableDatabase x(shard_of(1), Xapian::DB_OPEN);
        x.set_metadata("schema", "999");
    }
    // The snapshot is taken after the edit, so what is compared is the effect of the two refused
    // opens alone, one for writing and one for reading.
    auto before = snapshot(path_);
    EXPECT_FALSE(est::Database::open(path_, est::DBWRITER | est::DBCREAT, &ecode));
    EXPECT_EQ(ecode, est::ERRSCHEMA);
    EXPECT_FALSE(est::Database::open(path_, est::DBREADER, &ecode));
    EXPECT_EQ(ecode, est::ERRSCHEMA);
    EXPECT_EQ(snapshot(path_), before);
}

TEST_P(DatabaseTest, ReopensAsOfTheLastCommitAfterAKill)
{
    // The temporary database creates the casket and is gone before the fork, so the child can take
    // the writer's lock and no handle is shared across the two processes.
    open();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int ecode;
        auto db = est::Database::open(path_, est::DBWRITER, &ecode);
        est::Document doc;
        doc.add_attr("@uri", "committed");
        doc.add_text("kept");
        // The flush marks the last commit. What follows it is accepted by put_doc but exists only
        // in the child's pending changes, and _exit runs no destructors that could still commit
        // it.
        bool ok = db && db->put_doc(doc, 0) && db->flush(0);
        doc.add_attr("@uri", "lost");
        ok = ok && db->put_doc(doc, 0);
        _exit(ok ? 0 : 1); // no close, no commit: as if killed
    }
    int status;
    // The parent has to wait for the child: until it has ended, its lock would keep the writer
    // opened below out. The exit status shows that both puts and the flush succeeded, so the
    // missing document is lost by the kill and not by a failed put.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto db = open(est::DBWRITER);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->doc_num(), 1);
    EXPECT_GT(db->uri_to_id("committed"), 0);
    EXPECT_EQ(db->uri_to_id("lost"), -1);
}

TEST_P(DatabaseTest, ASecondWriterIsLockedOut)
{
    auto writer = open();
    int ecode;
    EXPECT_FALSE(est::Database::open(path_, est::DBWRITER, &ecode));
    EXPECT_EQ(ecode, est::ERRLOCK);
    EXPECT_STREQ(est::err_msg(ecode), "database locked by another writer");
    auto reader = open(est::DBREADER);
    ASSERT_TRUE(reader);
    // put_doc writes the new id into its argument and so wants an object it can change; the
    // dereferenced unique_ptr supplies one that lives until the end of the statement. The refusal
    // is about the access mode, hence ERRACCES.
    EXPECT_FALSE(reader->put_doc(*std::make_unique<est::Document>(), 0));
    EXPECT_EQ(reader->error(), est::ERRACCES);
}

TEST_P(DatabaseTest, AReaderSeesLaterCommits)
{
    auto writer = open();
    put(*writer, "a", "one");
    ASSERT_TRUE(writer->flush(0));
    auto reader = open(est::DBREADER);
    EXPECT_EQ(reader->doc_num(), 1);
    // A Xapian reader looks at one revision, whose blocks the writer may reuse after later
    // commits. Fifty commits behind the reader's back make it likely that its revision is gone,
    // and the search must then move on to a newer one instead of failing.
    for (int i = 0; i < 50; i++) {
        put(*writer, "b" + std::to_string(i), "two " + std::to_string(i));
        ASSERT_TRUE(writer->flush(0));
    }
    EXPECT_EQ(search(*reader, "one"), Ids{1});
}

TEST_P(DatabaseTest, AttributeIndexCoversStoredDocuments)
{
    auto db = open();
    // Both documents are stored before the index is added, so add_attr_index has to index what is
    // already there. Adding the same index again is refused, and the consistency check must find
    // the filled index in agreement with the records.
    int id = put(*db, "a", "x", {{"@title", "Re: hello"}});
    put(*db, "b", "x", {{"@title", "other"}});
    ASSERT_TRUE(db->add_attr_index("@title", est::IDXATTRSTR));
    EXPECT_FALSE(db->add_attr_index("@title", est::IDXATTRSTR));
    ASSERT_TRUE(db->add_attr_index("@size", est::IDXATTRNUM));
    // The list comes back as name=type in name order, not in the order in which the indexes were
    // added.
    EXPECT_EQ(db->attr_index_exprs(), (std::vector<std::string>{"@size=num", "@title=str"}));
    EXPECT_EQ(search(*db, "", "@title STREW hello"), Ids{id});
    std::vector<std::string> report;
    ASSERT_TRUE(db->check(&report));
    EXPECT_EQ(report, std::vector<std::string>{});
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    EXPECT_EQ(open(est::DBREADER)->attr_index_exprs().size(), 2u);
}

// An informer callback that appends each message to the vector passed as opaque. The vector has to
// be alive for as long as messages can arrive, which is why the case below closes the database
// itself before it counts the last one.
void record(const char *message, void *opaque)
{
    static_cast<std::vector<std::string> *>(opaque)->push_back(message);
}

TEST_P(DatabaseTest, CacheFlushAndInformer)
{
    auto db = open();
    std::vector<std::string> messages;
    db->set_informer(record, &messages);
    // The cache counts what is waiting to be committed: nothing at first, something after a put,
    // nothing again once the flush has committed it. Flush and close send one message each, so the
    // count goes from 1 to 2.
    EXPECT_EQ(db->used_cache_size(), 0);
    put(*db, "a", "some text");
    EXPECT_GT(db->used_cache_size(), 0);
    ASSERT_TRUE(db->flush(1024));
    EXPECT_EQ(db->used_cache_size(), 0);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("1 documents"), std::string::npos) << messages[0];
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    EXPECT_EQ(messages.size(), 2u);
    // A closed database stays a valid object, but further calls on it fail with ERRINVAL.
    EXPECT_FALSE(db->put_doc(*std::make_unique<est::Document>(), 0));
    EXPECT_EQ(db->error(), est::ERRINVAL);
}

TEST_P(DatabaseTest, OptimizeAndRebuildKeepDocumentsAndIds)
{
    auto db = open();
    ASSERT_TRUE(db->add_attr_index("message-id", est::IDXATTRSTR));
    int a = put(*db, "a", "alpha", {{"message-id", "1"}});
    int b = put(*db, "b", "beta", {{"message-id", "2"}});
    int c = put(*db, "c", "gamma", {{"message-id", "3"}});
    // The removal leaves a gap between the ids of the first and third document. Compacting and
    // rebuilding must both keep the gap, since callers hold on to ids across them.
    ASSERT_TRUE(db->out_doc(b, 0));
    ASSERT_TRUE(db->optimize(est::OPTNOPURGE | est::OPTNODBOPT));
    ASSERT_TRUE(db->optimize(0));
    EXPECT_EQ(search(*db, "gamma"), Ids{c});
    put(*db, "d", "delta");
    int ecode;
    ASSERT_TRUE(db->close(&ecode));

    int skipped = -1;
    // rebuild works on the path and not on an open database, so the writer is closed first. It
    // skips no record here, and the directory it works in must be gone once it has succeeded.
    ASSERT_TRUE(est::Database::rebuild(path_, &skipped, &ecode)) << est::err_msg(ecode);
    EXPECT_EQ(skipped, 0);
    db = open(est::DBREADER);
    EXPECT_EQ(db->doc_num(), 3);
    EXPECT_EQ(db->uri_to_id("a"), a);
    EXPECT_EQ(db->uri_to_id("c"), c);
    EXPECT_EQ(search(*db, "alpha"), Ids{a});
    EXPECT_EQ(search(*db, "", "message-id STREQ 3"), Ids{c});
    EXPECT_FALSE(std::filesystem::exists(path_ + ".rebuild"));
}

TEST_P(DatabaseTest, CheckFindsDamageAndRebuildLeavesItOut)
{
    auto db = open();
    int good = put(*db, "good", "fine text");
    int bad = put(*db, "bad", "to be damaged");
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    {
        Xapian::WritableDatabase x(shard_of(bad), Xapian::DB_OPEN);
        Xapian::Document d = x.get_document(local_id(bad));
        // The record's data is replaced by bytes that cannot be read, while its terms and other
        // slots stay. The document therefore still exists and can be found, but fetching it must
        // give ERRCORRUPT and not ERRNOITEM.
        d.set_data("\xff\xff\xff");
        x.replace_document(local_id(bad), d);
    }
    db = open(est::DBREADER);
    std::vector<std::string> report;
    // check returns true because it could run to its end; what it found is in the report. A test
    // for damage has to look at the report and not at the return value.
    ASSERT_TRUE(db->check(&report));
    EXPECT_EQ(report, std::vector<std::string>{"document 2: stored record cannot be read"});
    EXPECT_FALSE(db->get_doc(bad, 0));
    EXPECT_EQ(db->error(), est::ERRCORRUPT);
    db.reset();

    int skipped = 0;
    ASSERT_TRUE(est::Database::rebuild(path_, &skipped, &ecode));
    // The damaged document is left out and counted, and the good one keeps its id, so a rebuild
    // does not close the gap it makes.
    EXPECT_EQ(skipped, 1);
    db = open(est::DBREADER);
    EXPECT_EQ(db->doc_num(), 1);
    EXPECT_EQ(db->uri_to_id("good"), good);
    db.reset();

    // With no record left readable (here the attributes), rebuild keeps
    // what there is instead of an empty database.
    {
        Xapian::WritableDatabase x(shard_of(good), Xapian::DB_OPEN);
        Xapian::Document d = x.get_document(local_id(good));
        d.add_value(3, "\x28\xb5\x2f\xfd broken");
        x.replace_document(local_id(good), d);
    }
    std::string why;
    EXPECT_FALSE(est::Database::rebuild(path_, &skipped, &ecode, &why));
    EXPECT_EQ(ecode, est::ERRCORRUPT);
    EXPECT_NE(why.find("nothing was replaced"), std::string::npos) << why;
    db = open(est::DBREADER);
    // The refused rebuild must leave the casket in place with its one unreadable document, so that
    // whatever can still be got out of it is not replaced by nothing.
    EXPECT_EQ(db->doc_num(), 1);
    report.clear();
    ASSERT_TRUE(db->check(&report));
    EXPECT_EQ(report, std::vector<std::string>{"document " + std::to_string(good) + ": stored record cannot be read"});
}

TEST_P(DatabaseTest, TruncateStartsEmptyAndMissingNeedsCreate)
{
    int ecode;
    EXPECT_FALSE(est::Database::open(path_, est::DBWRITER, &ecode));
    EXPECT_EQ(ecode, est::ERRNODB);
    // The temporary writer is destroyed at the end of this statement, which frees the lock for the
    // truncating open on the next line.
    put(*open(), "a", "text");
    auto db = open(est::DBWRITER | est::DBTRUNC);
    EXPECT_EQ(db->doc_num(), 0);
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
}

TEST_P(DatabaseTest, AnUnreadableDirectoryIsAccessForbidden)
{
    // Root may read a directory whatever its permission bits say, so the open would succeed and
    // the case would prove nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not bind root";
    open();
    std::filesystem::permissions(path_, std::filesystem::perms::none);
    int ecode;
    EXPECT_FALSE(est::Database::open(path_, est::DBREADER, &ecode));
    EXPECT_EQ(ecode, est::ERRACCES);
    // The permissions are given back so that the temporary directory can be entered and cleaned up
    // again.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

// Writers answer lookups from what is queued since the last commit and from
// the commit itself: a removed and re-stored URI gets a new id, a renamed
// document keeps its own, before and after the commit alike.
TEST_P(DatabaseTest, LookupsSeeChangesNotYetCommitted)
{
    auto db = open();
    int a = put(*db, "u/a", "first");
    int b = put(*db, "u/b", "second");
    ASSERT_TRUE(db->flush(0));
    ASSERT_TRUE(db->out_doc(a, 0));
    EXPECT_FALSE(db->out_doc(a, 0));
    EXPECT_EQ(db->error(), est::ERRNOITEM);
    int a2 = put(*db, "u/a", "again");
    // The id of the removed document is not used again although its URI comes back: the new id
    // lies above every one given out so far. The same holds further down for u/b, whose URI became
    // free through the rename.
    EXPECT_GT(a2, b);
    auto doc = db->get_doc(b, est::GDNOTEXT);
    doc->add_attr("@uri", "u/renamed");
    ASSERT_TRUE(db->edit_doc(*doc));
    int b2 = put(*db, "u/b", "new b");
    EXPECT_GT(b2, a2);
    int ecode;
    // The first round runs on pending changes, the second on the reopened casket. The put inside
    // the loop replaces the renamed document each time with the same text, so the id, the hits and
    // the count of 3 must be alike in both rounds.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(db->uri_to_id("u/a"), a2) << round;
        EXPECT_EQ(db->uri_to_id("u/renamed"), b) << round;
        EXPECT_EQ(db->uri_to_id("u/b"), b2) << round;
        EXPECT_EQ(put(*db, "u/renamed", "second again"), b) << round;
        EXPECT_EQ(search(*db, "again"), (Ids{a2, b})) << round; // the shorter text first
        EXPECT_EQ(db->doc_num(), 3) << round;
        ASSERT_TRUE(db->close(&ecode));
        db = open();
    }
}

// With a small cache limit the shards commit in turn every few changes, so
// the lookups cross many generations of changes, some in a shard's commit
// and some not yet.
TEST_P(DatabaseTest, RollingCommitsKeepEveryLookupRight)
{
    auto db = open();
    // The limit is 800 for each shard, far less than the changes below add up to, so commits
    // happen on their own between the puts. The case never calls flush.
    db->set_cache_size(GetParam() * 800LL, -1, -1, -1);
    auto uri = [](int i) { return "u/" + std::to_string(i); };
    // Holds the id that each URI should give, with -1 for one that is removed or renamed away,
    // which is the value uri_to_id returns for an unknown URI.
    std::map<std::string, int> expected;
    for (int i = 0; i < 60; i++)
        expected[uri(i)] = put(*db, uri(i), "word" + std::to_string(i % 7));
    // Sixty documents lose every third, 20 in all, and every sixth, 10 of them, comes back under a
    // new id. That leaves 50, the count checked below. The rename moves a document and does not
    // change the count.
    for (int i = 0; i < 60; i += 3) {
        ASSERT_TRUE(db->out_doc(expected[uri(i)], 0)) << i;
        expected[uri(i)] = -1;
    }
    for (int i = 0; i < 60; i += 6)
        expected[uri(i)] = put(*db, uri(i), "back");
    // Documents 1, 13, 25, 37 and 49 are replaced. None is a multiple of 3, so none was removed
    // before, and each must keep its id.
    for (int i = 1; i < 60; i += 12)
        EXPECT_EQ(put(*db, uri(i), "changed"), expected[uri(i)]) << i;
    auto moved = db->get_doc(expected[uri(2)], est::GDNOTEXT);
    ASSERT_TRUE(moved);
    moved->add_attr("@uri", "u/moved");
    ASSERT_TRUE(db->edit_doc(*moved));
    expected["u/moved"] = expected[uri(2)];
    expected[uri(2)] = -1;
    EXPECT_LE(db->used_cache_size(), GetParam() * 800LL);

    Ids changed;
    // The five replaced documents have the same text and so the same score, and equal scores are
    // expected in id order, which is the order they are collected in here.
    for (int i = 1; i < 60; i += 12)
        changed.push_back(expected[uri(i)]);
    int ecode;
    for (int round = 0; round < 2; round++) {
        for (const auto &[u, id] : expected)
            EXPECT_EQ(db->uri_to_id(u), id) << u << " round " << round;
        EXPECT_EQ(db->doc_num(), 50) << round;
        EXPECT_EQ(search(*db, "changed"), changed) << round;
        EXPECT_EQ(search(*db, "back")->size(), 10u) << round;
        ASSERT_TRUE(db->close(&ecode));
        db = open();
    }
}

// A write that the file system refuses (here: past the file size limit) fails
// the flush and the close that follow, never reads as stored, and leaves the
// casket as of its last commit.
TEST_P(DatabaseTest, AFailedShardWriteIsNeverReportedAsSuccess)
{
    // The temporary writer is destroyed at the end of the statement, without a flush or a close.
    // That must still commit the document, since the last lines of the case expect to find it.
    put(*open(), "kept", "committed before");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A write past the limit raises SIGXFSZ, which ends the process by default. Ignored, the
        // write fails with "File too large" instead, and that is the path under test. Both
        // settings are made in the child so that they do not bind the rest of the tests.
        signal(SIGXFSZ, SIG_IGN);
        // The limit is 64 KiB for a file. The loop below offers up to 400 documents of 300 words
        // that occur nowhere else, 120000 distinct terms, which cannot fit into shard files of
        // that size.
        struct rlimit small = {64 << 10, 64 << 10};
        setrlimit(RLIMIT_FSIZE, &small);
        int ecode;
        est::OpenOptions how;
        how.shards = GetParam();
        auto db = est::Database::open(path_, est::DBWRITER, &ecode, how);
        if (!db)
            _exit(10);
        for (int i = 0; i < 400; i++) {
            est::Document doc;
            doc.add_attr("@uri", "lost/" + std::to_string(i));
            std::string text;
            for (int w = 0; w < 300; w++)
                text += "w" + std::to_string(i * 1000 + w) + " ";
            doc.add_text(text);
            if (!db->put_doc(doc, 0))
                break;
        }
        // The error code is read right after the flush because the close reports its own result.
        // Both must fail: a failed write may not be forgotten by the call that follows it.
        bool flushed = db->flush(0);
        int flush_code = db->error();
        bool closed = db->close(&ecode);
        bool named = db->error_message().find("File too large") != std::string::npos;
        // Each failure has an exit code of its own, because the child cannot report through the
        // test framework: 10 for no database, 11 if the flush claimed success, 12 if the close
        // did, 13 for a wrong code, 14 for a message that does not name the cause.
        _exit(flushed ? 11 : closed ? 12 : flush_code != est::ERRIO ? 13 : !named ? 14 : 0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto db = open(est::DBREADER);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->uri_to_id("kept"), 1);
    EXPECT_EQ(search(*db, "committed before"), Ids{1});
}

// On a small file system of its own: filling it up reads as a full disk,
// and once it is read-only the casket says it cannot be written.
TEST_P(DatabaseTest, AFullOrReadOnlyFileSystemNamesItsCause)
{
    const std::string fs = dir_.sub("small");
    std::filesystem::create_directory(fs);
    // Mounting needs privileges that a test run often lacks, so failure to mount skips the case.
    if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    path_ = fs + "/casket";
    {
        auto db = open();
        ASSERT_TRUE(db);
        bool failed = false;
        // The failure may show up in a put or in the flush made after every 50 documents,
        // whichever meets the full disk first; either ends the loop. The bound of 2000 stops it if
        // no failure comes.
        for (int i = 0; i < 2000 && !failed; i++) {
            std::string text;
            for (int w = 0; w < 200; w++)
                text += "n" + std::to_string(i * 1000 + w) + " ";
            est::Document doc;
            doc.add_attr("@uri", "m/" + std::to_string(i));
            doc.add_text(text);
            failed = !db->put_doc(doc, 0) || (i % 50 == 49 && !db->flush(0));
        }
        EXPECT_TRUE(failed);
        EXPECT_EQ(db->error(), est::ERRNOSPC);
        EXPECT_STREQ(est::err_msg(db->error()), "No space left on device");
        EXPECT_NE(db->error_message().find("No space left on device"), std::string::npos) << db->error_message();
    }
    // Linux refuses to turn a file system read-only while a file on it is open for writing, so the
    // writer above lives in a block of its own and is gone by now.
    ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=512k"), 0) << std::strerror(errno);
    int ecode;
    EXPECT_FALSE(est::Database::open(path_, est::DBWRITER, &ecode));
    EXPECT_EQ(ecode, est::ERRRDONLY);
    // Reading needs no write access and must still work. The reader is a temporary and is closed
    // at the end of the line, so the plain umount after it does not find the file system busy.
    EXPECT_TRUE(open(est::DBREADER));
    umount(fs.c_str());
}

// The disk fills up during rolling commits: the failure is the layer's
// error, on whichever thread it came, never the end of the process. A
// compaction without room for its copy is not begun, so it cannot fill the
// disk, and the shards stay as they were.
TEST_P(DatabaseTest, AFullDiskInRollingCommitsOrCompactionIsAnError)
{
    const std::string fs = dir_.sub("tiny");
    std::filesystem::create_directory(fs);
    if (mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=1536k") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    // Each number is used once over all documents, i * 1000 + w with w below 200, so every
    // document adds 200 new terms and the shards keep growing.
    auto text_of = [](int i) {
        std::string text;
        for (int w = 0; w < 200; w++)
            text += "r" + std::to_string(i * 1000 + w) + " ";
        return text;
    };
    path_ = fs + "/rolling";
    {
        auto db = open();
        ASSERT_TRUE(db);
        // A commit on some shard every few documents.
        db->set_cache_size(64 << 10, -1, -1, -1);
        bool failed = false;
        for (int i = 0; i < 3000 && !failed; i++) {
            est::Document doc;
            doc.add_attr("@uri", "m/" + std::to_string(i));
            doc.add_text(text_of(i));
            failed = !db->put_doc(doc, 0);
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(db->error(), est::ERRNOSPC) << db->error_message();
        int ecode;
        // The failure sticks: after the put has failed for lack of space, the close must not
        // report success, because changes accepted earlier may not have reached the disk.
        EXPECT_FALSE(db->close(&ecode));
        EXPECT_EQ(ecode, est::ERRNOSPC);
    }
    // Both halves share the one small file system, so the first casket has to go to give the
    // second its space.
    std::filesystem::remove_all(path_);

    path_ = fs + "/compacted";
    auto db = open();
    ASSERT_TRUE(db);
    // Room for the documents, not for a second copy of them.
    int stored = 0;
    // Space is looked at after every 20 documents, right after a flush so that the files have
    // their real size. Filling stops once less than 512 KiB of the 1536 KiB are free, which leaves
    // more than 1 MiB in use and too little for a copy.
    for (bool room = true; room && stored < 3000;) {
        est::Document doc;
        doc.add_attr("@uri", "m/" + std::to_string(stored));
        doc.add_text(text_of(stored));
        if (!db->put_doc(doc, 0) || (++stored % 20 == 0 && !db->flush(0)))
            break;
        struct statvfs vfs;
        if (stored % 20 == 0 && statvfs(fs.c_str(), &vfs) == 0)
            room = vfs.f_bavail * vfs.f_frsize >= (512u << 10);
    }
    // If the disk filled up before the loop saw it coming, there is nothing to learn about the
    // compaction, and the count in stored might not match the casket either.
    if (db->error() != est::ERRNOERR)
        GTEST_SKIP() << "the disk filled before the compaction: " << db->error_message();
    // optimize reports success although no shard can be compacted, since going without a
    // compaction loses nothing. The wait is at most 6000 times 5 milliseconds, 30 seconds.
    ASSERT_TRUE(db->optimize(0)) << db->error_message();
    for (int i = 0; i < 6000 && db->compacting(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(db->compacting());
    int ecode;
    EXPECT_TRUE(db->close(&ecode)) << est::err_msg(ecode);
    db = open(est::DBREADER);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->doc_num(), stored);
    // The reader still has its files open here, so an ordinary umount would be refused as busy.
    // The lazy form detaches the file system now and lets go of it when the last file is closed.
    umount2(fs.c_str(), MNT_DETACH);
}

TEST_P(DatabaseTest, SearchesAreAnsweredWhileTheShardsAreCompacted)
{
    auto db = open();
    Ids all;
    for (int i = 0; i < 400; i++)
        all.push_back(put(*db, "m/" + std::to_string(i), "common words number" + std::to_string(i)));
    ASSERT_TRUE(db->optimize(0));
    // optimize returns while the shards may still be compacting, so this search runs against them
    // in the middle of it. The documents score alike, hence the expected order is the order of
    // their ids.
    EXPECT_EQ(search(*db, "common words"), all);
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (db->compacting() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(db->compacting());
    // Nothing grew since: the second optimize leaves every shard in place.
    struct stat before;
    // The inode stands for the shard's directory itself. A compacted copy moved into its place
    // would have another inode, so equal numbers before and after show that the second optimize
    // did not replace the shard.
    ASSERT_EQ(stat(shard_of(1).c_str(), &before), 0);
    ASSERT_TRUE(db->optimize(0));
    int ecode;
    all.push_back(put(*db, "m/new", "common words again"));
    EXPECT_EQ(search(*db, "common words"), all);
    ASSERT_TRUE(db->close(&ecode));
    struct stat after;
    ASSERT_EQ(stat(shard_of(1).c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    db = open(est::DBREADER);
    EXPECT_EQ(search(*db, "common words"), all);
    EXPECT_EQ(db->uri_to_id("m/399"), all[399]);
}

// Once the first documents of every shard are removed, a compaction must
// still leave each id naming its own document.
TEST_P(DatabaseTest, CompactionKeepsTheIdsAfterTheFirstDocumentsAreRemoved)
{
    auto db = open();
    Ids ids;
    for (int i = 0; i < 20; i++)
        ids.push_back(put(*db, "m/" + std::to_string(i), "word" + std::to_string(i)));
    // Removing ids 1 to 8 takes the first two documents from each of four shards, or the first
    // eight from a single one. Xapian's compaction can renumber documents, and since a global id
    // is computed from the shard and the local id, any shift would make ids name other documents.
    for (int i = 0; i < 8; i++)
        ASSERT_TRUE(db->out_doc(ids[i], 0));
    ASSERT_TRUE(db->optimize(0));
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    db = open();
    for (int i = 8; i < 20; i++)
        EXPECT_EQ(db->uri_to_id("m/" + std::to_string(i)), ids[i]) << i;
    // The id is also used for a removal, not just looked up: after a shift this would delete some
    // other document without an error.
    EXPECT_TRUE(db->out_doc(ids[8], 0));
    EXPECT_EQ(search(*db, "word19"), Ids{ids[19]});
}

TEST_P(DatabaseTest, TheCasketIsOwnerOnlyWhateverTheUmask)
{
    // Collects each path below the casket that grants anything to group or others, so an empty
    // list means owner-only throughout and a failure names the paths.
    auto loose = [&] {
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::recursive_directory_iterator(path_))
            if ((std::filesystem::status(e.path()).permissions() &
                 (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) !=
                std::filesystem::perms::none)
                found.push_back(e.path().string());
        return found;
    };
    // With an umask of 0 nothing is masked, so the files get just the permissions the code asks
    // for. The umask belongs to the whole process and is put back once the casket is written.
    mode_t old = umask(0);
    {
        auto db = open();
        put(*db, "a", "text");
        ASSERT_TRUE(db->flush(0));
        EXPECT_EQ(loose(), std::vector<std::string>{});
    }
    umask(old);
    EXPECT_EQ(std::filesystem::status(path_).permissions(), std::filesystem::perms::owner_all);
    // Loosens each entry the way an older or copied casket might be. The open that follows is for
    // reading only, and it too has to tighten the permissions again.
    for (const auto &e : std::filesystem::recursive_directory_iterator(path_))
        std::filesystem::permissions(e.path(), std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
    ASSERT_NE(loose(), std::vector<std::string>{});
    open(est::DBREADER);
    EXPECT_EQ(loose(), std::vector<std::string>{});
}

TEST_P(DatabaseTest, ACostlySearchFailsWithItsOwnCode)
{
    auto db = open();
    for (int i = 0; i < 40; i++)
        put(*db, "m/" + std::to_string(i), "alpha" + std::to_string(i) + " beta");
    // The 40 documents hold 40 different alpha words, so a first limit of 10 refuses the prefix.
    // The second limit counts the words walked: [EW] ta matches one word, yet walking a list of 41
    // passes a limit of 20. Three uses of ^alpha cost 120 words and fail at 100, two cost 80 and
    // just fit.
    const struct {
        const char *phrase;
        est::SearchLimits limits;
        std::size_t hits; // 0: fails at its limit
    } cases[] = {
        {"[BW] alpha", {}, 40},
        {"[BW] alpha", {10, 4'000'000, 10.0}, 0},
        {"[RX] ^alpha", {4096, 20, 10.0}, 0},
        {"[EW] ta", {4096, 20, 10.0}, 0},
        {"beta", {4096, 4'000'000, 0.0}, 0},
        // A pattern used again costs its words again, though it is walked once.
        {"[RX] ^alpha OR [RX] ^alpha", {80, 4'000'000, 10.0}, 40},
        {"[RX] ^alpha OR [RX] ^alpha OR [RX] ^alpha", {100, 4'000'000, 10.0}, 0},
        {"[EW] 1 OR [EW] 1 OR [EW] 1", {10, 4'000'000, 10.0}, 0},
    };
    for (const auto &c : cases) {
        // The limits stay in force on the database until they are set again, so each case sets its
        // own. A search that hits a limit must not spoil the one after it.
        db->set_search_limits(c.limits);
        std::optional<Ids> ids = search(*db, c.phrase);
        if (c.hits) {
            ASSERT_TRUE(ids) << c.phrase;
            EXPECT_EQ(ids->size(), c.hits) << c.phrase;
        } else {
            EXPECT_FALSE(ids) << c.phrase;
            EXPECT_EQ(db->error(), est::ERRLIMIT) << c.phrase;
        }
    }
}

// Mail-like documents varied enough for a dictionary to be trained on each
// shard's share: header lines that repeat across messages, words that do not.
est::Document varied_mail(int i)
{
    // The document depends on i alone, so a test can build it again later and compare. For i = 7
    // the list is osst-users and the title reads "Re: [osst-users] packet patch 7", from words 7
    // and 49 % 12 = 1.
    static const char *const lists[] = {"linux-mips", "usrp-users", "blinux-list", "osst-users"};
    static const char *const words[] = {"kernel", "patch", "driver", "buffer", "timer", "socket",
                                        "thread", "packet", "radio", "antenna", "braille", "tape"};
    const std::string n = std::to_string(i);
    const char *list = lists[i % 4];
    est::Document doc;
    doc.add_attr("@uri", std::string("file:///mail/") + list + "/" + n);
    doc.add_attr("@title", std::string("Re: [") + list + "] " + words[i % 12] + " " + words[i * 7 % 12] + " " + n);
    doc.add_attr("@cdate", "2009-" + std::to_string(1 + i % 12) + "-" + std::to_string(1 + i % 28) + "T10:" +
                               std::to_string(10 + i % 50) + ":00Z");
    doc.add_attr("from", "Person " + std::to_string(i % 37) + " <person" + std::to_string(i % 37) + "@example.org>");
    doc.add_attr("message-id", "<" + n + "." + std::to_string(i * 7919 % 100003) + "@mail.example.org>");
    doc.add_attr("list-id", std::string(list) + " discussion <" + list + ".lists.example.org>");
    // The product fits a 32-bit int up to i = 20505; the largest i used in these tests is 1680.
    // The remainders vary from message to message, so that part of a header is not something a
    // dictionary can learn.
    doc.add_attr("received", "from relay" + std::to_string(i % 5) + ".example.net by mx.example.org with ESMTP id " +
                                 std::to_string(i * 104729 % 999983));
    std::string text = "Hello list, ";
    for (int k = 0; k < 24; k++)
        text += std::string(words[(i + k * k) % 12]) + (k % 5 ? " " : " the ");
    doc.add_text(text + "word" + n);
    doc.add_text("Thanks, person" + std::to_string(i % 37));
    doc.add_hidden_text(list);
    return doc;
}

// Puts varied_mail(first) to varied_mail(last) into db.
void put_varied(est::Database &db, int first, int last)
{
    // An ASSERT in a helper returns from the helper only. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, without which a test would go on with some of its documents
    // missing.
    for (int i = first; i <= last; i++) {
        est::Document doc = varied_mail(i);
        ASSERT_TRUE(db.put_doc(doc, 0)) << i;
    }
}

void wait_compacted(est::Database &db)
{
    // The deadline turns a compaction that does not end into a failed check after two minutes
    // instead of a test that hangs.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (db.compacting() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(db.compacting());
}

// What a casket answers: every document as stored and a set of searches that
// read the records (attribute checks and orders without an index), with
// their hits in order.
std::vector<std::string> answers(est::Database &db, int last_id)
{
    // The result has one line for each id, then one for each of the four searches, then one
    // message id for each id. Tests that compare only the documents cut the list after the first
    // last_id lines, so this order matters.
    std::vector<std::string> out;
    for (int id = 1; id <= last_id; id++) {
        auto doc = db.get_doc(id, 0);
        // A missing document becomes a line with its error text, and a failed search further down
        // shows up as the id -1. Neither stops the collection, so a difference appears in the
        // comparison of two lists.
        out.push_back(doc ? doc->dump_draft() : "missing " + std::to_string(id) + ": " + est::err_msg(db.error()));
    }
    const struct {
        const char *phrase, *attr, *order;
    } searches[] = {
        {"kernel patch", "", ""},
        {"radio", "from STRINC person3", "@title STRD"},
        {"[UVSET]", "@title ISTRINC RE: [USRP", "received STRA"},
        {"", "list-id STREW .lists.example.org>", "@cdate NUMA"},
    };
    for (const auto &s : searches) {
        est::Condition cond;
        cond.set_phrase(s.phrase);
        if (*s.attr)
            cond.add_attr(s.attr);
        cond.set_order(s.order);
        auto ids = db.search(cond);
        std::string line = std::string(s.phrase) + "|" + s.attr + "|" + s.order + ":";
        for (int id : ids.value_or(Ids{-1}))
            line += " " + std::to_string(id);
        out.push_back(line);
    }
    Ids all(static_cast<std::size_t>(last_id));
    std::iota(all.begin(), all.end(), 1);
    const auto ids = db.get_attrs(all, "message-id");
    for (const auto &v : ids.value_or(std::vector<std::optional<std::string>>{}))
        out.push_back(v.value_or("-"));
    return out;
}

std::vector<std::string> check_report(est::Database &db)
{
    std::vector<std::string> report;
    EXPECT_TRUE(db.check(&report));
    return report;
}

// The id of the dictionary each part of a stored record was packed with, 0
// for none.
std::pair<unsigned, unsigned> dictionary_ids(const std::string &shard, Xapian::docid local)
{
    // Opens the shard anew for reading and so sees committed records only; callers flush or close
    // first. The attributes lie in a value slot and the texts in the document data, each a
    // Zstandard frame of its own whose header carries the dictionary id.
    Xapian::Document d = Xapian::Database(shard).get_document(local);
    const std::string attrs = d.get_value(est::schema::SLOT_ATTRS), texts = d.get_data();
    return {ZSTD_getDictID_fromFrame(attrs.data(), attrs.size()), ZSTD_getDictID_fromFrame(texts.data(), texts.size())};
}

bool every_shard_has_dictionaries(est::Database &db)
{
    // Both dictionaries are required of each shard, since attributes and texts are packed
    // separately. One shard without either makes the answer false.
    for (const auto &shard : db.shards())
        if (shard.attr_dictionary_bytes == 0 || shard.text_dictionary_bytes == 0)
            return false;
    return true;
}

// The compaction trains each shard's dictionaries on its own records and
// repacks them all: every document, hit and order stays, and documents put
// later are packed with the new dictionaries.
TEST_P(DatabaseTest, RecordsRepackedWithDictionariesReadBackTheSame)
{
    constexpr int N = 480;
    auto db = open();
    ASSERT_TRUE(db->add_attr_index("message-id", est::IDXATTRSTR));
    ASSERT_NO_FATAL_FAILURE(put_varied(*db, 1, N));
    ASSERT_TRUE(db->flush(-1));
    // These answers are the reference for the repacked shards. They include searches that read the
    // records themselves, so a record unpacked with the wrong dictionary would show in hits and
    // orders as well as in the documents.
    const std::vector<std::string> before = answers(*db, N);
    EXPECT_FALSE(every_shard_has_dictionaries(*db));

    ASSERT_TRUE(db->optimize(0));
    wait_compacted(*db);
    EXPECT_TRUE(every_shard_has_dictionaries(*db));
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
    EXPECT_EQ(answers(*db, N), before);

    est::Document added = varied_mail(N + 1);
    ASSERT_TRUE(db->put_doc(added, 0));
    // The same number gives the same URI, so this put replaces document 7 and keeps its id.
    // Together with the new document and the edit, the three ways of writing a record are tried
    // against the new dictionaries.
    est::Document replaced = varied_mail(7);
    replaced.add_text("a second thought");
    ASSERT_TRUE(db->put_doc(replaced, 0));
    est::Document edited = *db->get_doc(9, 0);
    edited.add_attr("@title", "edited after the training");
    ASSERT_TRUE(db->edit_doc(edited));
    EXPECT_EQ(db->get_doc(added.id(), 0)->dump_draft(), added.dump_draft());
    // The dictionary ids are read from the shard files, where the three changes above appear only
    // after a commit.
    ASSERT_TRUE(db->flush(-1));
    for (int id : {1, N, added.id()}) {
        auto [attrs, texts] = dictionary_ids(shard_of(id), local_id(id));
        EXPECT_NE(attrs, 0u) << id;
        EXPECT_NE(texts, 0u) << id;
        // The attributes and the texts of a record have to name different dictionaries, as each
        // part has one trained for it.
        EXPECT_NE(attrs, texts) << id;
    }
    EXPECT_EQ(db->get_doc(7, 0)->dump_draft(), replaced.dump_draft());
    const std::vector<std::string> after = answers(*db, N + 1);
    int ecode;
    ASSERT_TRUE(db->close(&ecode));

    db = open(est::DBREADER);
    EXPECT_EQ(answers(*db, N + 1), after);
    EXPECT_EQ(*db->get_doc(9, est::GDNOTEXT)->attr("@title"), "edited after the training");
    EXPECT_EQ(check_report(*db), std::vector<std::string>{});
}

// A shard that has doubled since its training is trained again: its records
// are repacked in committed batches with the new generation, and the old
// generation's dictionaries go only once no record names them.
TEST_P(DatabaseTest, ADoubledShardIsRepackedWithItsNextGeneration)
{
    constexpr int N = 240;
    auto db = open();
    // 3N documents, then 4N more: more than twice as many as at the first training.
    for (int round = 0; round < 2; round++) {
        // The first round puts documents 1 to 720, the second 721 to 1680. Since 1680 is more than
        // twice 720, the second optimize has to train again.
        ASSERT_NO_FATAL_FAILURE(put_varied(*db, round * 3 * N + 1, round == 0 ? 3 * N : 7 * N));
        ASSERT_TRUE(db->optimize(0));
        wait_compacted(*db);
    }
    ASSERT_TRUE(every_shard_has_dictionaries(*db));
    const std::vector<std::string> before = answers(*db, 7 * N);
    int ecode;
    ASSERT_TRUE(db->close(&ecode));

    // The id equal to the number of shards lies in the last shard, for example (4 - 1) % 4 = 3.
    // The generations count from 0, so only keys ending in 1 may be left after the second
    // training.
    Xapian::Database last(shard_of(GetParam()));
    std::vector<std::string> keys(last.metadata_keys_begin("dict-"), last.metadata_keys_end("dict-"));
    EXPECT_EQ(keys, (std::vector<std::string>{"dict-attrs-1", "dict-documents", "dict-texts-1"}));
    // A dictionary id holds its generation above the shard and part bits.
    auto generation = [](unsigned id) { return (id & ((1U << 30) - 1)) >> 7; };
    // The three ids come from the first batch, its end, and the second batch. All must carry
    // generation 1, so the old records were repacked and not just the new ones.
    for (int id : {1, 3 * N, 7 * N}) {
        auto [attrs, texts] = dictionary_ids(shard_of(id), local_id(id));
        EXPECT_EQ(generation(attrs), 1u) << id;
        EXPECT_EQ(generation(texts), 1u) << id;
    }
    db = open(est::DBREADER);
    EXPECT_EQ(answers(*db, 7 * N), before);
    EXPECT_EQ(check_report(*db), std::vector<std::string>{});
}

// Dictionaries trained ahead of a first burst, on documents not yet stored,
// pack every record of the burst from the start, and the compaction after
// it keeps them: nothing is trained or repacked again. Every shard keeps
// the same dictionary under its own ids. Only an empty casket wants them,
// and a sample too small to learn from leaves it wanting.
TEST_P(DatabaseTest, DictionariesTrainedAheadPackTheWholeBurst)
{
    constexpr int N = 480;
    auto db = open();
    ASSERT_TRUE(db->add_attr_index("message-id", est::IDXATTRSTR));
    ASSERT_TRUE(db->wants_dictionaries());
    // A single document is too little to train on. The refusal must leave the casket as it was,
    // still wanting dictionaries, so that a later call with a proper sample succeeds.
    const est::Document tiny = varied_mail(1);
    EXPECT_FALSE(db->train_dictionaries({&tiny}, N));
    EXPECT_TRUE(db->wants_dictionaries());
    std::vector<est::Document> ahead;
    // Only the odd numbers, 240 of the 480 documents, go into the sample. The ids checked below
    // include even ones, which the dictionaries were not trained on and must pack all the same.
    for (int i = 1; i <= N; i += 2)
        ahead.push_back(varied_mail(i));
    std::vector<const est::Document *> sample;
    for (const est::Document &doc : ahead)
        sample.push_back(&doc);
    ASSERT_TRUE(db->train_dictionaries(sample, N));
    EXPECT_TRUE(every_shard_has_dictionaries(*db));
    EXPECT_FALSE(db->wants_dictionaries());
    EXPECT_FALSE(db->train_dictionaries(sample, N));

    ASSERT_NO_FATAL_FAILURE(put_varied(*db, 1, N));
    ASSERT_TRUE(db->flush(-1));
    // Remembers which dictionaries packed these records before the compaction. The same ids are
    // expected afterwards; a new training would have changed their generation.
    std::map<int, std::pair<unsigned, unsigned>> packed;
    for (int id : {1, 2, N / 2, N})
        packed[id] = dictionary_ids(shard_of(id), local_id(id));
    for (const auto &[id, dicts] : packed) {
        EXPECT_NE(dicts.first, 0u) << id;
        EXPECT_NE(dicts.second, 0u) << id;
    }
    const std::vector<std::string> before = answers(*db, N);
    ASSERT_TRUE(db->optimize(0));
    wait_compacted(*db);
    EXPECT_EQ(answers(*db, N), before);
    int ecode;
    ASSERT_TRUE(db->close(&ecode));

    for (const auto &[id, dicts] : packed)
        EXPECT_EQ(dictionary_ids(shard_of(id), local_id(id)), dicts) << id;
    const int shards = GetParam();
    std::vector<std::string> texts;
    for (int s = 1; s <= shards; s++) {
        Xapian::Database shard(shard_of(s));
        std::vector<std::string> keys(shard.metadata_keys_begin("dict-"), shard.metadata_keys_end("dict-"));
        EXPECT_EQ(keys, (std::vector<std::string>{"dict-attrs-0", "dict-documents", "dict-texts-0"})) << s;
        // The number stored is each shard's share of the N documents announced to
        // train_dictionaries, rounded up: 480 for one shard, (480 + 3) / 4 = 120 for each of four.
        // Since the casket ends up with just that many, it has not outgrown its training.
        EXPECT_EQ(shard.get_metadata("dict-documents"), std::to_string((N + shards - 1) / shards)) << s;
        // The header's id (bytes 4 to 7) aside, the same bytes.
        texts.push_back(shard.get_metadata("dict-texts-0").replace(4, 4, "...."));
    }
    // With the id blanked out, all shards' text dictionaries must be equal to the first one's, so
    // the count equals the number of shards.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), texts[0]), shards);

    db = open();
    EXPECT_FALSE(db->wants_dictionaries());
    ASSERT_TRUE(db->close(&ecode));
    db = open(est::DBREADER);
    EXPECT_EQ(answers(*db, N), before);
    EXPECT_EQ(check_report(*db), std::vector<std::string>{});
}

// A casket filled without syncs keeps every commit across a kill, through
// its rolling commits as much as after its commit point (a flush, or the
// compaction of optimize, which flushes the shards in its stead), and is
// read back whole; only an empty casket is filled so.
TEST_P(DatabaseTest, AFillWithoutSyncsKeepsItsCommitsAcrossAKill)
{
    constexpr int N = 200;
    // Creates the empty casket and closes it again, so that the child can take the lock.
    open();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int ecode;
        auto db = est::Database::open(path_, est::DBWRITER, &ecode);
        // Must come before the first put, because it is refused for a casket that already holds
        // documents, as the parent checks further down.
        bool ok = db && db->fill_without_syncs();
        // Small enough that the shards commit in turn while the burst goes
        // on, and not after every document: a reader's revision would then
        // be discarded under it more than once in a row.
        if (ok)
            db->set_cache_size(16384, -1, -1, -1);
        for (int i = 1; ok && i <= N; i++) {
            est::Document doc = varied_mail(i);
            ok = db->put_doc(doc, 0);
        }
        // The rolling commits run on the shards' threads: let those queued
        // land, then end without the commit point, as if killed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Leaves without destructors, and so without the commit that closing would make.
        _exit(ok ? 0 : 1);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto db = open();
    const int kept = db->doc_num();
    // Some documents must be there, since rolling commits took place, and some must be missing,
    // since the last changes were never committed. If all 200 were kept, the child would not have
    // shown the state of a kill in mid-fill.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, N);
    EXPECT_FALSE(db->fill_without_syncs());
    EXPECT_EQ(check_report(*db), std::vector<std::string>{});
    int ecode;
    ASSERT_TRUE(db->close(&ecode));

    // Runs a fill to each of its two commit points. The flush variant adds documents 201 to 210
    // afterwards, to show that writing carries on normally; the optimize variant stays at 200 and
    // records its answers before the compaction, which must not change them.
    for (bool compacted : {false, true}) {
        SCOPED_TRACE(compacted ? "optimize" : "flush");
        std::filesystem::remove_all(path_);
        db = open();
        ASSERT_TRUE(db->fill_without_syncs());
        ASSERT_NO_FATAL_FAILURE(put_varied(*db, 1, N));
        const int last = compacted ? N : N + 10;
        std::vector<std::string> written;
        if (compacted) {
            written = answers(*db, last);
            ASSERT_TRUE(db->optimize(0));
            wait_compacted(*db);
        } else {
            ASSERT_TRUE(db->flush(-1));
            // The burst goes on, synced.
            ASSERT_NO_FATAL_FAILURE(put_varied(*db, N + 1, last));
            written = answers(*db, last);
        }
        ASSERT_TRUE(db->close(&ecode));
        db = open(est::DBREADER);
        EXPECT_EQ(answers(*db, last), written);
        EXPECT_EQ(check_report(*db), std::vector<std::string>{});
    }
}

// Shards of schema 3 (records without dictionaries) are read and written as
// they are, and each gets its dictionaries at its own next compaction. Opened
// for writing, each also gets its field terms and with them the current
// schema number; its records stay without dictionaries until then.
TEST_P(DatabaseTest, ASchemaThreeCasketGetsDictionariesShardByShard)
{
    constexpr int N = 480;
    auto db = open();
    ASSERT_NO_FATAL_FAILURE(put_varied(*db, 1, N));
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    for (int s = 0; s < GetParam(); s++) {
        // Document s + 1 lies in shard s, so this visits each shard once. Only the metadata is set
        // back to version 3; the records have no dictionaries anyway, since no compaction has run
        // yet.
        Xapian::WritableDatabase x(shard_of(s + 1), Xapian::DB_OPEN);
        x.set_metadata("schema", "3");
        // All but the first shard were compacted at this size: they have
        // not grown since.
        if (s > 0)
            x.set_metadata("compacted-size", "1000000000");
        x.commit();
    }
    db = open();
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
    const std::vector<std::string> before = answers(*db, N);
    ASSERT_TRUE(db->optimize(0));
    wait_compacted(*db);
    const std::vector<est::Database::ShardInfo> shards = db->shards();
    // Just the first shard has grown past its recorded size and is compacted, so it alone gains
    // dictionaries. From here on the casket mixes shards with and without them.
    for (std::size_t s = 0; s < shards.size(); s++)
        EXPECT_EQ(shards[s].attr_dictionary_bytes > 0, s == 0) << s;
    est::Document added = varied_mail(N + 1);
    ASSERT_TRUE(db->put_doc(added, 0));
    ASSERT_TRUE(db->close(&ecode));

    db = open(est::DBREADER);
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
    std::vector<std::string> expected = before;
    // The answers begin with one line for each document, so the added one belongs at index N,
    // right after the first N. Both lists are then cut to N + 1 lines, because the new document
    // also changes the search lines that follow.
    expected.insert(expected.begin() + N, added.dump_draft());
    std::vector<std::string> now = answers(*db, N + 1);
    now.resize(N + 1);
    expected.resize(N + 1);
    EXPECT_EQ(now, expected);
    EXPECT_EQ(check_report(*db), std::vector<std::string>{});
    // The shards that were not compacted must carry the current schema number as well, which shows
    // that opening for writing raised it and not the compaction.
    for (int s = 1; s < GetParam(); s++)
        EXPECT_EQ(Xapian::Database(shard_of(s + 1)).get_metadata("schema"), std::to_string(est::schema::VERSION));
}

// A record names its dictionary by an id that holds its shard: without that
// dictionary in its own shard's metadata it is damaged, even where another
// shard's dictionary is at hand.
TEST_P(DatabaseTest, ARecordWhoseDictionaryIsMissingIsCorrupt)
{
    constexpr int N = 480;
    auto db = open();
    ASSERT_NO_FATAL_FAILURE(put_varied(*db, 1, N));
    ASSERT_TRUE(db->optimize(0));
    wait_compacted(*db);
    ASSERT_TRUE(every_shard_has_dictionaries(*db));
    int ecode;
    ASSERT_TRUE(db->close(&ecode));
    const int last = GetParam(); // the last shard holds document S
    {
        // Every generation's key of the attribute dictionaries.
        auto keys = [](const Xapian::Database &d) {
            std::vector<std::string> found(d.metadata_keys_begin("dict-attrs"), d.metadata_keys_end("dict-attrs"));
            return found;
        };
        Xapian::Database first(shard_of(1));
        const std::string other = first.get_metadata(keys(first).at(0));
        Xapian::WritableDatabase x(shard_of(last), Xapian::DB_OPEN);
        for (const std::string &key : keys(x))
            x.set_metadata(key, GetParam() > 1 ? other : "");
        x.commit();
    }
    db = open(est::DBREADER);
    EXPECT_FALSE(db->get_doc(last, 0));
    EXPECT_EQ(db->error(), est::ERRCORRUPT);
    EXPECT_FALSE(db->get_attr(last, "@title"));
    EXPECT_EQ(db->error(), est::ERRCORRUPT);
    // Document 1 lies in the first shard, which was not touched, and must still be readable: the
    // damage stays within one shard.
    if (GetParam() > 1) {
        EXPECT_TRUE(db->get_doc(1, 0));
    }
    // Another shard's dictionary in its place is told apart by its digest.
    const std::vector<std::string> report = check_report(*db);
    // The report has one line for each record of the damaged shard, 480 with one shard or 480 / 4
    // = 120 with four, and in the latter case one more, at the front, for the foreign dictionary.
    // This is the number of such leading lines.
    const std::size_t foreign = GetParam() > 1 ? 1 : 0;
    EXPECT_EQ(report.size(), static_cast<std::size_t>(N / GetParam()) + foreign);
    if (foreign) {
        EXPECT_NE(report.at(0).find(shard_of(last) + ": dictionary dict-attrs-"), std::string::npos) << report.at(0);
    }
    EXPECT_EQ(report.at(foreign), "document " + std::to_string(last) + ": stored record cannot be read");
}

// One shard is the plain case, in which local and global ids are the same; four makes mistakes in
// converting them visible. The lambda puts the number of shards into the test name in place of an
// index.
INSTANTIATE_TEST_SUITE_P(Shards, DatabaseTest, ::testing::Values(1, 4),
                         [](const auto &info) { return std::to_string(info.param); });

TEST(ErrMsg, EveryCodeHasAText)
{
    // A code outside the known ones must still give a text, so callers can print the result
    // without checking it.
    EXPECT_STREQ(est::err_msg(est::ERRNOERR), "no error");
    EXPECT_STREQ(est::err_msg(est::ERRNODB), "no such database");
    EXPECT_STREQ(est::err_msg(12345), "unknown error");
}

} // namespace
