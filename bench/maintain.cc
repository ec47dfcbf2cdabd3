// bench/maintain CASKET: times the idle maintenance the daemon asks for
// after a burst (optimize, until no shard is compacting) on a casket that
// is made to look as if no shard had been compacted or given dictionaries
// since it was filled, so that every shard trains, repacks and compacts.
// It writes to CASKET: give it a copy.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <xapian.h>

#include "est/database.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: maintain CASKET\n");
        return 64;
    }
    int ecode;
    auto db = est::Database::open(argv[1], est::DBWRITER, &ecode);
    if (!db) {
        std::fprintf(stderr, "maintain: %s: %s\n", argv[1], est::err_msg(ecode));
        return 1;
    }
    std::vector<std::string> paths;
    for (const auto &shard : db->shards())
        paths.push_back(shard.path);
    db->close(&ecode);
    for (const std::string &p : paths) {
        Xapian::WritableDatabase w(p, Xapian::DB_OPEN);
        w.set_metadata("compacted-size", "");
        w.set_metadata("dict-documents", "");
        w.commit();
    }
    db = est::Database::open(argv[1], est::DBWRITER, &ecode);
    auto start = std::chrono::steady_clock::now();
    if (!db || !db->optimize(0)) {
        std::fprintf(stderr, "maintain: %s: cannot optimize\n", argv[1]);
        return 1;
    }
    while (db->compacting())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!db->close(&ecode)) {
        std::fprintf(stderr, "maintain: %s: %s\n", argv[1], est::err_msg(ecode));
        return 1;
    }
    std::printf("maintenance.seconds %.3f\n", took.count());
    return 0;
}
