// Finding documents by URI in the index layer: a document that follows its
// renamed file keeps its id and every term, long URIs stay apart, and a
// casket that kept URIs as terms is read as it is and brought up to date once.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <xapian.h>

#include "est/condition.h"
#include "est/database.h"
#include "est/schema.h"
#include "tests/unit/est_tempdir.h"

namespace {

std::unique_ptr<est::Database> open(const std::string &path, int mode, int shards = 2)
{
    int ecode = 0;
    est::OpenOptions how;
    how.shards = shards;
    auto db = est::Database::open(path, mode, &ecode, how);
    EXPECT_TRUE(db) << est::err_msg(ecode);
    return db;
}

// Takes the caller's pointer by reference and empties it, so a closed database cannot be used by
// mistake. The tests close a writer before they open its shards directly, since Xapian allows one
// writer at a time.
void close(std::unique_ptr<est::Database> &db)
{
    int ecode;
    ASSERT_TRUE(db->close(&ecode)) << est::err_msg(ecode);
    db.reset();
}

// The word goes into the subject, the message id and the text, so the document has terms from
// several sources. The parent value is the same throughout, and expect_moved() looks for it to see
// that an edit kept the attributes it did not name.
est::Document mail(const std::string &uri, const std::string &word)
{
    est::Document doc;
    doc.add_attr("@uri", uri);
    doc.add_attr("subject", "about " + word);
    doc.add_attr("message-id", "<" + word + "@x>");
    doc.add_attr("parent", "17");
    doc.add_text("a message saying " + word);
    return doc;
}

// Ids are dealt to the shards in turn. With two shards, casket id 3 is local id 2 of shard 0, and
// id 5 is local id 3 there. The single digit after the zero limits n to 0 through 9.
std::string shard_dir(const std::string &casket, int n) { return casket + "/.shard-0" + std::to_string(n); }

// Every URI in the iterator's order, with its id.
std::vector<std::pair<std::string, int>> walk(est::Database &db)
{
    std::vector<std::pair<std::string, int>> out;
    EXPECT_TRUE(db.iter_init(nullptr));
    // The walk ends at the first value that is not a positive id. Only attributes are needed, so
    // the texts are left out.
    for (int id; (id = db.iter_next()) > 0;)
        out.emplace_back(*db.get_doc(id, est::GDNOTEXT)->attr("@uri"), id);
    return out;
}

std::vector<int> search(est::Database &db, const std::string &phrase)
{
    est::Condition cond;
    cond.set_phrase(phrase);
    std::optional<std::vector<int>> ids = db.search(cond);
    EXPECT_TRUE(ids) << phrase;
    // A refused search has already been recorded as a failure above. The empty vector only lets
    // the caller's comparison go on.
    return ids.value_or(std::vector<int>{});
}

std::vector<std::string> check(est::Database &db)
{
    std::vector<std::string> report;
    EXPECT_TRUE(db.check(&report));
    return report;
}

// Reads the shard past the index layer, by its local id, and sees only what has been committed:
// callers flush first. Xapian lists terms in sorted order, so two results can be compared
// directly.
std::vector<std::string> terms_of(const std::string &shard, Xapian::docid local)
{
    Xapian::Database d(shard);
    Xapian::Document doc = d.get_document(local);
    return std::vector<std::string>(doc.termlist_begin(), doc.termlist_end());
}

// What a document moved to uri answers: found there and nowhere else, with
// its attributes and texts.
void expect_moved(est::Database &db, int id, const std::string &from, const std::string &uri)
{
    SCOPED_TRACE(uri);
    EXPECT_EQ(db.uri_to_id(uri), id);
    EXPECT_EQ(db.uri_to_id(from), -1);
    // Read directly after the failed lookup, whose error it tells.
    EXPECT_EQ(db.error(), est::ERRNOITEM);
    std::unique_ptr<est::Document> doc = db.get_doc(id, 0);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->attr("@uri"), uri);
    EXPECT_EQ(*doc->attr("parent"), "17");
    EXPECT_EQ(doc->texts().size(), 1u);
    EXPECT_EQ(search(db, "[URI] " + uri), std::vector<int>{id});
    EXPECT_EQ(search(db, "[URI] " + from), std::vector<int>{});
}

TEST(UriEntries, ADocumentFollowsItsRenamedFileWithEveryTermKept)
{
    TempDir dir;
    const std::string path = dir.sub("db");
    const std::string from = "file:///Mail/box/cur/1700000001.M1P1.host:2,";
    const std::string to = from + "S";
    auto db = open(path, est::DBWRITER | est::DBCREAT);
    for (int n = 1; n <= 4; n++) {
        est::Document doc = mail(n == 3 ? from : "file:///Mail/box/cur/" + std::to_string(n), "w" + std::to_string(n));
        ASSERT_TRUE(db->put_doc(doc, 0));
    }
    ASSERT_TRUE(db->flush(0));
    // Document 3 lives in the first shard as its local id 2.
    const std::vector<std::string> terms = terms_of(shard_dir(path, 0), 2);

    // Holds only the attributes to change. Those it does not name, such as parent, must survive
    // the edit, and so must the text.
    est::Document changes;
    changes.add_attr("@uri", to);
    changes.add_attr("@ctime", "1700000099.000000000");
    ASSERT_TRUE(db->edit_attrs(3, changes));
    // Checked before the flush, after it and again from a new reader, so that pending and stored
    // changes must give the same answers.
    expect_moved(*db, 3, from, to);
    EXPECT_EQ(*db->get_doc(3, est::GDNOTEXT)->attr("@ctime"), "1700000099.000000000");
    ASSERT_TRUE(db->flush(0));
    expect_moved(*db, 3, from, to);
    // The rename leaves the term list exactly as it was. No term begins with Q, because the URI is
    // kept in an entry of the shard's metadata.
    EXPECT_EQ(terms_of(shard_dir(path, 0), 2), terms);
    EXPECT_EQ(std::count_if(terms.begin(), terms.end(), [](const std::string &t) { return t[0] == 'Q'; }), 0);

    // Onto another document's name, or for no document: refused, nothing changed.
    changes.add_attr("@uri", "file:///Mail/box/cur/1");
    EXPECT_FALSE(db->edit_attrs(3, changes));
    EXPECT_EQ(db->error(), est::ERRINVAL);
    // Only ids 1 to 4 exist. The error differs from the one for a URI already taken.
    EXPECT_FALSE(db->edit_attrs(9, changes));
    EXPECT_EQ(db->error(), est::ERRNOITEM);
    EXPECT_EQ(db->uri_to_id("file:///Mail/box/cur/1"), 1);
    close(db);

    db = open(path, est::DBREADER);
    expect_moved(*db, 3, from, to);
    // The order is that of the URI's bytes, not of ids: the renamed file's name begins with 17, so
    // it comes after 1 and before 2.
    const std::vector<std::pair<std::string, int>> in_order = {
        {"file:///Mail/box/cur/1", 1}, {to, 3}, {"file:///Mail/box/cur/2", 2}, {"file:///Mail/box/cur/4", 4}};
    EXPECT_EQ(walk(*db), in_order);
    EXPECT_EQ(check(*db), std::vector<std::string>{});
}

// Long URIs share their key's cut start: they are told apart by the stored
// URI, in lookups, in the iterator's order and in the check.
TEST(UriEntries, LongUrisSharingTheirStartAreToldApart)
{
    TempDir dir;
    const std::string path = dir.sub("db");
    // These are 226 bytes (13 + 200 + 13), so the URIs below differ only after that point.
    const std::string start = "file:///Mail/" + std::string(200, 'd') + "/cur/17000000";
    auto db = open(path, est::DBWRITER | est::DBCREAT);
    // Put out of order on purpose: ids 1, 2 and 3 go to the ends 02, 01 and 03, so a walk by id
    // would not pass for one by URI.
    for (const char *end : {"02:2,", "01:2,", "03:2,"}) {
        est::Document doc = mail(start + end, end);
        ASSERT_TRUE(db->put_doc(doc, 0));
    }
    est::Document changes;
    changes.add_attr("@uri", start + "01:2,S");
    ASSERT_TRUE(db->edit_attrs(2, changes));
    const std::vector<std::pair<std::string, int>> expected = {
        {start + "01:2,S", 2}, {start + "02:2,", 1}, {start + "03:2,", 3}};
    EXPECT_EQ(walk(*db), expected);
    ASSERT_TRUE(db->flush(0));
    EXPECT_EQ(walk(*db), expected);
    EXPECT_EQ(db->uri_to_id(start + "01:2,"), -1);
    // The walk starts after the given URI, not at it: document 2 holds that URI, and the first id
    // returned is 1.
    ASSERT_TRUE(db->iter_init((start + "01:2,S").c_str()));
    EXPECT_EQ(db->iter_next(), 1);
    ASSERT_TRUE(db->out_doc(1, 0));
    close(db);

    db = open(path, est::DBREADER);
    for (const auto &[uri, id] : expected)
        EXPECT_EQ(db->uri_to_id(uri), id == 1 ? -1 : id) << uri;
    EXPECT_EQ(check(*db), std::vector<std::string>{});
}

// Gives the shard the layout of schema 5: each URI a term of its document,
// no entries.
void make_term_layout(const std::string &shard)
{
    Xapian::WritableDatabase w(shard, Xapian::DB_OPEN);
    // Copied before the loop, which removes the entries it goes through.
    const std::vector<std::string> keys(w.metadata_keys_begin("Q"), w.metadata_keys_end("Q"));
    for (const std::string &key : keys) {
        // An entry's value is a list of local ids separated by blanks, since long URIs cut to the
        // same key share one entry. The key, with its Q, serves unchanged as the term.
        std::istringstream ids(w.get_metadata(key));
        for (Xapian::docid id; ids >> id;) {
            Xapian::Document doc = w.get_document(id);
            doc.add_boolean_term(key);
            w.replace_document(id, doc);
        }
        w.set_metadata(key, "");
    }
    w.set_metadata("schema", "5");
    w.commit();
}

std::size_t uri_terms(const std::string &shard)
{
    Xapian::Database d(shard);
    return static_cast<std::size_t>(std::distance(d.allterms_begin("Q"), d.allterms_end("Q")));
}

std::size_t uri_entries(const std::string &shard)
{
    Xapian::Database d(shard);
    return static_cast<std::size_t>(std::distance(d.metadata_keys_begin("Q"), d.metadata_keys_end("Q")));
}

TEST(UriEntries, ACasketOfUriTermsIsReadAsItIsAndUpgradedOnceForWriting)
{
    TempDir dir;
    const std::string path = dir.sub("db");
    const std::string long_uri = "file:///Mail/" + std::string(180, 'x') + "/1";
    std::vector<std::pair<std::string, int>> before;
    {
        auto db = open(path, est::DBWRITER | est::DBCREAT);
        for (int n = 1; n <= 6; n++) {
            est::Document doc = mail(n == 4 ? long_uri : "file:///Mail/inbox/" + std::to_string(n), "w" + std::to_string(n));
            ASSERT_TRUE(db->put_doc(doc, 0));
        }
        // Leaves ids 1, 3 and 5 in shard 0, and 4 and 6 in shard 1: hence the 3 and 2 entries
        // expected after the upgrade.
        ASSERT_TRUE(db->out_doc(2, 0));
        before = walk(*db);
        close(db);
    }
    for (int s = 0; s < 2; s++)
        make_term_layout(shard_dir(path, s));
    // With entries left over, the reader below could find URIs through them, and the term layout
    // would go untested.
    ASSERT_EQ(uri_entries(shard_dir(path, 0)) + uri_entries(shard_dir(path, 1)), 0u);

    // Read as it is, not misread as a casket without URIs.
    auto db = open(path, est::DBREADER);
    // A reader does not upgrade: the version stays at 5 and lookups go by the terms.
    EXPECT_EQ(db->schema_version(), 5);
    EXPECT_EQ(walk(*db), before);
    EXPECT_EQ(db->uri_to_id(long_uri), 4);
    EXPECT_EQ(db->uri_to_id("file:///Mail/inbox/2"), -1);
    EXPECT_EQ(search(*db, "[URI] file:///Mail/inbox/5"), std::vector<int>{5});
    EXPECT_EQ(check(*db), std::vector<std::string>{});
    db.reset();

    db = open(path, est::DBWRITER);
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
    for (int s = 0; s < 2; s++) {
        // Counted in the shards while the writer is still open, so the upgrade must have been
        // committed by open() itself.
        EXPECT_EQ(uri_terms(shard_dir(path, s)), 0u) << s;
        EXPECT_EQ(uri_entries(shard_dir(path, s)), s == 0 ? 3u : 2u) << s;
    }
    EXPECT_EQ(walk(*db), before);
    est::Document changes;
    changes.add_attr("@uri", long_uri + "b");
    ASSERT_TRUE(db->edit_attrs(4, changes));
    expect_moved(*db, 4, long_uri, long_uri + "b");
    close(db);

    // An upgrade cut short while its documents lost their terms goes on at
    // the next open for writing, and is read right meanwhile.
    {
        Xapian::WritableDatabase w(shard_dir(path, 0), Xapian::DB_OPEN);
        Xapian::Document doc = w.get_document(3); // casket id 5
        // Puts the term back beside the entry that already exists. The schema number is not set
        // back, so the leftover has to be noticed without it.
        doc.add_boolean_term("Qfile:///Mail/inbox/5");
        w.replace_document(3, doc);
        w.commit();
    }
    db = open(path, est::DBREADER);
    EXPECT_EQ(db->uri_to_id("file:///Mail/inbox/5"), 5);
    db = open(path, est::DBWRITER);
    EXPECT_EQ(uri_terms(shard_dir(path, 0)), 0u);
    EXPECT_EQ(db->uri_to_id("file:///Mail/inbox/5"), 5);
    EXPECT_EQ(check(*db), std::vector<std::string>{});
}

// Entries are checked against the documents they list, as documents are
// against their entries.
TEST(UriEntries, CheckTellsEntriesThatLeadAstray)
{
    TempDir dir;
    const std::string path = dir.sub("db");
    {
        // One shard, so that local ids and casket ids are the same in the entries written below.
        auto db = open(path, est::DBWRITER | est::DBCREAT, 1);
        for (int n = 1; n <= 2; n++) {
            est::Document doc = mail("file:///m/" + std::to_string(n), "w");
            ASSERT_TRUE(db->put_doc(doc, 0));
        }
        close(db);
    }
    {
        Xapian::WritableDatabase w(shard_dir(path, 0), Xapian::DB_OPEN);
        // Three kinds of damage: an entry for a document that does not exist, a document whose
        // entry is removed, and an entry that names document 2 under a foreign URI. Document 1
        // stays intact and must not be reported.
        w.set_metadata("Qfile:///m/gone", "7");
        w.set_metadata("Qfile:///m/2", "");
        w.set_metadata("Qfile:///m/other", "2");
        w.commit();
    }
    auto db = open(path, est::DBREADER, 1);
    // The comparison fixes the order too: findings about documents come before those about
    // entries. The lookup that finds no entry is reported as document 0.
    EXPECT_EQ(check(*db), (std::vector<std::string>{
                              "document 2: its URI file:///m/2 leads to document 0",
                              "URI file:///m/gone leads to document 7, which is gone",
                              "URI file:///m/other leads to document 2, stored under file:///m/2",
                          }));
}

} // namespace
