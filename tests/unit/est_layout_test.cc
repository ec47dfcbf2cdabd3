// The casket's layout as the layer checks it on open: what is refused, what
// counts as no casket, and that nothing holding documents is ever made anew.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <xapian.h>

#include "est/database.h"
#include "tests/unit/est_tempdir.h"

namespace {

namespace fs = std::filesystem;

// A casket of three shards holding one document each.
void make_casket(const std::string &path)
{
    int ecode;
    est::OpenOptions how;
    how.shards = 3;
    auto db = est::Database::open(path, est::DBWRITER | est::DBCREAT, &ecode, how);
    ASSERT_TRUE(db) << est::err_msg(ecode);
    for (int i = 1; i <= 3; i++) {
        est::Document doc;
        doc.add_attr("@uri", "file:///m/" + std::to_string(i));
        doc.add_text("word " + std::to_string(i));
        ASSERT_TRUE(db->put_doc(doc, 0));
    }
    ASSERT_TRUE(db->close(&ecode));
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

TEST(CasketLayout, ADamagedLayoutIsRefusedByReaderAndWriterAlike)
{
    const struct {
        const char *name;
        std::function<void(const std::string &)> damage;
        const char *told; // after the casket's path
    } cases[] = {
        {"stub gone", [](const std::string &p) { fs::remove(p + "/XAPIANDB"); },
         "/XAPIANDB: missing, but 3 shards found in "},
        {"stub line garbled",
         [](const std::string &p) { write_file(p + "/XAPIANDB", "glass .shard-00\nglass shard-7\n"); },
         "/XAPIANDB: line 2 does not name shard 1"},
        // Xapian's stubs may also name a program to run, or a server with
        // more than host and port: no shard of ours is opened so.
        {"stub line runs a program",
         [](const std::string &p) {
             write_file(p + "/XAPIANDB", "glass .shard-00\nremote :xapian-progsrv /tmp/x\nglass .shard-02\n");
         },
         "/XAPIANDB: line 2 does not name shard 1"},
        {"stub line names a server with a path",
         [](const std::string &p) {
             write_file(p + "/XAPIANDB", "glass .shard-00\nremote 127.0.0.1:5000/x\nglass .shard-02\n");
         },
         "/XAPIANDB: line 2 does not name shard 1"},
        {"last line gone",
         [](const std::string &p) { write_file(p + "/XAPIANDB", "glass .shard-00\nglass .shard-01\n"); },
         "/.shard-02: shard not listed in "},
        {"shard gone", [](const std::string &p) { fs::remove_all(p + "/.shard-01"); }, "/.shard-01: shard missing"},
        {"shard doubled under the old name",
         [](const std::string &p) { fs::copy(p + "/.shard-01", p + "/shard-01", fs::copy_options::recursive); },
         "/shard-01: shard not listed in "},
        {"shards swapped",
         [](const std::string &p) {
             fs::rename(p + "/.shard-00", p + "/swap");
             fs::rename(p + "/.shard-01", p + "/.shard-00");
             fs::rename(p + "/swap", p + "/.shard-01");
         },
         "/.shard-00: shard 1 found in the place of shard 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.sub("casket");
        ASSERT_NO_FATAL_FAILURE(make_casket(path));
        c.damage(path);
        EXPECT_TRUE(est::casket_exists(path));
        for (int mode : {est::DBREADER, est::DBWRITER | est::DBCREAT}) {
            int ecode = 0;
            std::string why;
            est::OpenOptions how;
            how.message = &why;
            EXPECT_FALSE(est::Database::open(path, mode, &ecode, how));
            EXPECT_EQ(ecode, est::ERRCORRUPT);
            EXPECT_EQ(why.rfind(path + c.told, 0), 0u) << why;
        }
        // Refused, and still there for a rebuild to read.
        EXPECT_TRUE(fs::exists(path + "/.shard-00/iamglass"));
    }
}

TEST(CasketLayout, ARemoteShardIsNamedByHostAndPortAlone)
{
    for (const char *good : {"127.0.0.1:5000", "index.example.org:65535", "[::1]:7", "host_1:80"})
        EXPECT_TRUE(est::is_remote_server(good)) << good;
    for (const char *bad : {"", "127.0.0.1", ":5000", "host:0", "host:65536", "host:50x", "::1:5000", "[::1]",
                            "-host:5", "host name:5", "host:5 /tmp", ":xapian-progsrv:5", "a/b:5"})
        EXPECT_FALSE(est::is_remote_server(bad)) << bad;

    // A new casket is not made of a server given otherwise.
    TempDir dir;
    int ecode;
    std::string why;
    est::OpenOptions how;
    how.remote = {"127.0.0.1:5000", "127.0.0.1"};
    how.message = &why;
    EXPECT_FALSE(est::Database::open(dir.sub("casket"), est::DBWRITER | est::DBCREAT, &ecode, how));
    EXPECT_EQ(ecode, est::ERRINVAL);
    EXPECT_EQ(why, "\"127.0.0.1\": not a remote shard's HOST:PORT");
    EXPECT_FALSE(fs::exists(dir.sub("casket")));
}

TEST(CasketLayout, NothingOrALeftoverIsNoCasket)
{
    const struct {
        const char *name;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"missing", [](const std::string &) {}},
        {"empty", [](const std::string &p) { fs::create_directory(p); }},
        {"shards without a stub",
         [](const std::string &p) {
             fs::create_directory(p);
             Xapian::WritableDatabase(p + "/.shard-00", Xapian::DB_CREATE_OR_OVERWRITE);
             fs::create_directory(p + "/.shard-01"); // cut short before Xapian wrote anything
             write_file(p + "/XAPIANDB.tmp", "glass .shard-00\n");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.sub("casket");
        c.make(path);
        EXPECT_FALSE(est::casket_exists(path));
        int ecode = 0;
        EXPECT_FALSE(est::Database::open(path, est::DBREADER, &ecode));
        EXPECT_EQ(ecode, est::ERRNODB);
        est::OpenOptions how;
        how.shards = 2;
        auto db = est::Database::open(path, est::DBWRITER | est::DBCREAT, &ecode, how);
        ASSERT_TRUE(db) << est::err_msg(ecode);
        EXPECT_EQ(db->shards().size(), 2u);
        EXPECT_EQ(db->doc_num(), 0);
        EXPECT_FALSE(fs::exists(path + "/XAPIANDB.tmp"));
    }
}

// A casket whose shards record nothing of their place (made before they
// did) learns it from its first writer, and is then checked by it.
TEST(CasketLayout, AnOlderCasketRecordsItsShardsWhenWritten)
{
    TempDir dir;
    const std::string path = dir.sub("casket");
    ASSERT_NO_FATAL_FAILURE(make_casket(path));
    for (int i = 0; i < 3; i++) {
        Xapian::WritableDatabase x(path + "/.shard-0" + std::to_string(i), Xapian::DB_OPEN);
        x.set_metadata("casket-shards", "");
        x.set_metadata("shard-number", "");
        x.commit();
    }
    int ecode;
    ASSERT_TRUE(est::Database::open(path, est::DBWRITER, &ecode));
    fs::remove_all(path + "/.shard-02");
    write_file(path + "/XAPIANDB", "glass .shard-00\nglass .shard-01\n");
    std::string why;
    est::OpenOptions how;
    how.message = &why;
    EXPECT_FALSE(est::Database::open(path, est::DBREADER, &ecode, how));
    EXPECT_NE(why.find("shard of a casket of 3 shards, but 2 are there"), std::string::npos) << why;

    int skipped;
    ASSERT_TRUE(est::Database::rebuild(path, &skipped, &ecode, &why)) << why;
    auto db = est::Database::open(path, est::DBREADER, &ecode);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->doc_num(), 2);
    EXPECT_EQ(db->uri_to_id("file:///m/1"), 1);
    EXPECT_EQ(db->uri_to_id("file:///m/2"), 2);
}

} // namespace

// A message stored twice (as an older program did while one shard lay out
// of sight) is kept once by a rebuild: the later copy, under its own id.
TEST(CasketLayout, RebuildKeepsOneCopyOfEachUri)
{
    TempDir dir;
    const std::string path = dir.sub("casket");
    ASSERT_NO_FATAL_FAILURE(make_casket(path)); // ids 1 to 3, one a shard
    {
        Xapian::Database first(path + "/.shard-00");
        Xapian::WritableDatabase third(path + "/.shard-02", Xapian::DB_OPEN);
        third.replace_document(2, first.get_document(1)); // id 6, the URI of id 1
        third.set_metadata("Qfile:///m/1", "2");           // and its entry there
        third.commit();
    }
    int ecode;
    std::vector<std::string> report;
    {
        auto db = est::Database::open(path, est::DBREADER, &ecode);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->check(&report));
        EXPECT_EQ(report.back(), "URI file:///m/1 held by 2 documents");
    }
    est::Database::RebuildOutcome outcome;
    std::string why;
    ASSERT_TRUE(est::Database::rebuild(path, &outcome, &ecode, &why)) << why;
    EXPECT_EQ(outcome.documents, 3);
    EXPECT_EQ(outcome.duplicates, 1);
    auto db = est::Database::open(path, est::DBREADER, &ecode);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->uri_to_id("file:///m/1"), 6);
    report.clear();
    ASSERT_TRUE(db->check(&report));
    EXPECT_TRUE(report.empty()) << report.front();
}
