// The record dictionaries of a first index, seen from outside: trained once
// ahead of the burst, they pack every record the burst stores, and the
// maintenance after it keeps them.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xapian.h>
#include <zstd.h>

#include "tests/e2e/harness.h"

namespace {

constexpr const char *DONE = "new messages...done\n";
constexpr int SHARDS = 2;

// Messages whose headers repeat across the store and whose words vary, so
// that a dictionary has something to learn.
std::string message(int n)
{
    static const char *const words[] = {"gannet", "shale",  "tiller", "kelp",  "bollard", "spindrift",
                                        "cleat",  "lichen", "skiff",  "brine", "halyard", "dune"};
    std::string body = "Lamp report.\n";
    for (int i = 0; i < 60; i++)
        body += std::string(words[(n * 5 + i * (n % 7 + 1)) % 12]) + (i % 11 == 10 ? ".\n" : " ");
    return "From: Keeper " + std::to_string(n % 13) + " <keeper" + std::to_string(n % 13) +
           "@skerry.test>\n"
           "To: light-list <light-list@skerry.test>\n"
           "Subject: [light-list] " + std::string(words[n % 12]) + " log " + std::to_string(n) + "\n"
           "Date: Tue, 05 Mar 2024 10:" + std::to_string(10 + n % 50) + ":00 +0000\n"
           "Message-ID: <" + std::to_string(n) + "@skerry.test>\n"
           "List-Id: Lighthouse keepers <light-list.skerry.test>\n\n" +
           body + "\n";
}

std::string shard(const e2e::Home &home, int s) { return home.maildir() + "/casket/.shard-0" + std::to_string(s); }

// The ids of the dictionaries every record of the shard names, one per part
// and record; 0 for a part packed without one.
std::vector<unsigned> named_dictionaries(const std::string &path)
{
    Xapian::Database db(path);
    std::vector<unsigned> ids;
    for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
        Xapian::Document doc = db.get_document(*it);
        for (const std::string &part : {doc.get_value(3), doc.get_data()})
            ids.push_back(ZSTD_getDictID_fromFrame(part.data(), part.size()));
    }
    return ids;
}

// A first update into an empty casket trains one dictionary per part for
// every shard (the same bytes under each shard's own id) before it stores
// anything: every record names one, and none is trained again after the
// burst. A second update into the casket, no longer empty, packs its
// records with the same dictionaries.
TEST(Dictionaries, TrainedAheadOfTheFirstUpdateTheyPackEveryRecord)
{
    e2e::Home home;
    home.write("Mail/skerryd.conf", "monitor disable\ndatabase shards " + std::to_string(SHARDS) + "\n");
    constexpr int N = 300;
    for (int round = 0; round < 2; round++) {
        for (int i = round * N + 1; i <= (round + 1) * N; i++)
            home.write("Mail/inbox/" + std::to_string(i), message(i));
        ASSERT_EQ(home.ctl({"update"}).out, DONE);
        ASSERT_EQ(home.ctl({"stop"}).status, 0);

        std::vector<std::string> texts;
        for (int s = 0; s < SHARDS; s++) {
            SCOPED_TRACE("shard " + std::to_string(s) + ", update " + std::to_string(round + 1));
            Xapian::Database db(shard(home, s));
            EXPECT_EQ(db.get_doccount(), static_cast<unsigned>((round + 1) * N / SHARDS));
            std::vector<std::string> keys(db.metadata_keys_begin("dict-"), db.metadata_keys_end("dict-"));
            EXPECT_EQ(keys, (std::vector<std::string>{"dict-attrs-0", "dict-documents", "dict-texts-0"}));
            EXPECT_EQ(db.get_metadata("dict-documents"), std::to_string(N / SHARDS));
            texts.push_back(db.get_metadata("dict-texts-0").replace(4, 4, "...."));
            for (unsigned id : named_dictionaries(shard(home, s)))
                ASSERT_NE(id, 0u);
        }
        EXPECT_EQ(texts[0], texts[1]);
    }
    const e2e::Result found = home.ctl_until_output({"csearch", "-vu", "-max", "10000", "lamp"});
    EXPECT_EQ(std::count(found.out.begin(), found.out.end(), '\n'), 2 * N);
}

} // namespace
