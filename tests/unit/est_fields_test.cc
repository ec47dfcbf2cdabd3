// Searches by field in the index layer: the field terms follow a document's
// edits, and a casket written before they existed gets them once.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xapian.h>

#include "est/database.h"
#include "est/fields.h"
#include "est/schema.h"
#include "tests/unit/est_tempdir.h"

namespace {

std::shared_ptr<const est::FieldQuery> field(est::Field f, const std::string &text)
{
    auto q = std::make_shared<est::FieldQuery>();
    q->kind = est::FieldQuery::Kind::FIELD;
    q->field = f;
    q->text = text;
    return q;
}

// Two outcomes stay apart here: nullopt for a search that was refused, with the reason in
// db.error(), and an empty vector for one that ran and matched nothing.
std::optional<std::vector<int>> search(est::Database &db, std::shared_ptr<const est::FieldQuery> q)
{
    est::Condition cond;
    cond.set_fields(std::move(q));
    return db.search(cond);
}

// A failed open is recorded with its message but does not end the test, as the fatal ASSERT_
// macros cannot be used in a function that returns a value.
std::unique_ptr<est::Database> open(const std::string &path, int mode, int shards = 1)
{
    int ecode = 0;
    est::OpenOptions how;
    how.shards = shards;
    auto db = est::Database::open(path, mode, &ecode, how);
    EXPECT_TRUE(db) << est::err_msg(ecode);
    return db;
}

est::Document mail(int n, const std::string &from, const std::string &to, const std::string &cc)
{
    est::Document doc;
    doc.add_attr("@uri", "file:///m/inbox/" + std::to_string(n));
    doc.add_attr("from", from);
    doc.add_attr("to", to);
    doc.add_attr("cc", cc);
    doc.add_attr("message-id", "<m" + std::to_string(n) + "@x>");
    doc.add_text("body " + std::to_string(n));
    return doc;
}

TEST(FieldTerms, FollowTheEditsOfADocument)
{
    TempDir dir;
    auto db = open(dir.sub("db"), est::DBWRITER | est::DBCREAT);
    est::Document doc = mail(1, "Alice Example <alice@example.org>", "Bob Smith", "Carol Jones");
    ASSERT_TRUE(db->put_doc(doc, 0));
    ASSERT_TRUE(db->flush(0));
    EXPECT_EQ(search(*db, field(est::Field::FROM, "alice example")), std::vector<int>{1});
    // Carol stands only in the cc attribute, so this hit shows that Cc is searched under TO.
    EXPECT_EQ(search(*db, field(est::Field::TO, "carol jones")), std::vector<int>{1});
    // Cc goes on after To, but no phrase spans the two.
    EXPECT_EQ(search(*db, field(est::Field::TO, "smith carol")), std::vector<int>{});
    // Stored as <m1@x>, the id is found without its angle brackets too.
    EXPECT_EQ(search(*db, field(est::Field::ID, "m1@x")), std::vector<int>{1});

    // Setting from again replaces its value, so the old sender's terms have to go: alice must then
    // find nothing.
    doc.add_attr("from", "Dave <dave@example.org>");
    ASSERT_TRUE(db->edit_doc(doc));
    ASSERT_TRUE(db->flush(0));
    EXPECT_EQ(search(*db, field(est::Field::FROM, "alice")), std::vector<int>{});
    EXPECT_EQ(search(*db, field(est::Field::FROM, "dave")), std::vector<int>{1});
}

// Removes what schema 5 added, as a casket of schema 4 lacks it.
void make_schema_four(const std::string &shard)
{
    Xapian::WritableDatabase w(shard, Xapian::DB_OPEN);
    for (auto it = w.postlist_begin(""); it != w.postlist_end(""); ++it) {
        Xapian::Document xdoc = w.get_document(*it);
        // Collected first and removed after the walk, so that the term list does not change while
        // it is being read.
        std::vector<std::string> field_terms;
        for (auto t = xdoc.termlist_begin(); t != xdoc.termlist_end(); ++t) {
            const std::string term = *t;
            // XFalice would qualify: an X, one of the five letters, then at least one more
            // character. XF alone is too short and stays.
            if (term.size() > 2 && term[0] == 'X' && std::string("FTSID").find(term[1]) != std::string::npos)
                field_terms.push_back(term);
        }
        for (const std::string &term : field_terms)
            xdoc.remove_term(term);
        w.replace_document(*it, xdoc);
    }
    w.set_metadata("schema", "4");
    w.commit();
}

TEST(FieldTerms, ACasketOfSchemaFourGetsThemWhenOpenedForWriting)
{
    TempDir dir;
    const std::string path = dir.sub("db");
    {
        auto db = open(path, est::DBWRITER | est::DBCREAT, 2);
        for (int n = 1; n <= 5; n++) {
            // Odd numbers come from Alice, so documents 1, 3 and 5 must answer for her after the
            // upgrade.
            est::Document doc = mail(n, n % 2 ? "Alice <alice@x>" : "Bob <bob@x>", "", "");
            ASSERT_TRUE(db->put_doc(doc, 0));
        }
        int ecode;
        // Xapian lets one writer at a time hold a database, and make_schema_four() opens the
        // shards for writing itself.
        ASSERT_TRUE(db->close(&ecode));
    }
    for (const char *shard : {"/.shard-00", "/.shard-01"})
        make_schema_four(path + shard);

    // Not misread as a casket without such mail: refused until upgraded.
    auto reader = open(path, est::DBREADER);
    EXPECT_EQ(search(*reader, field(est::Field::FROM, "alice")), std::nullopt);
    EXPECT_EQ(reader->error(), est::ERRSCHEMA);
    reader.reset();

    // Opening for writing is what upgrades: no document is put or edited again before the
    // searches.
    auto db = open(path, est::DBWRITER);
    EXPECT_EQ(db->schema_version(), est::schema::VERSION);
    EXPECT_EQ(search(*db, field(est::Field::FROM, "alice")), (std::vector<int>{1, 3, 5}));
    // The 4 is only a part of the word m4, so it does not match.
    EXPECT_EQ(search(*db, field(est::Field::ID, "<4@x>")), std::vector<int>{});
    EXPECT_EQ(search(*db, field(est::Field::ID, "<m4@x>")), std::vector<int>{4});
    std::vector<std::string> report;
    // A true result means that the check ran, not that it found nothing, so the report is compared
    // as well.
    ASSERT_TRUE(db->check(&report));
    EXPECT_EQ(report, std::vector<std::string>{});
}

} // namespace
