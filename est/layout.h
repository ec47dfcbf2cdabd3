// How a casket lies on disk, private to the layer: a directory holding one
// directory per shard and a Xapian stub file naming them in shard order, so
// that Xapian's own tools open the casket as one database. A casket without a
// stub is a single Xapian database made before shards existed.
//
// Everything that can go wrong with that picture is found here, before any
// shard is opened: a stub that lists fewer or more shards than the casket was
// made of, a shard directory missing or not listed, a directory that a
// creation left half made. A casket is opened whole or not at all.
#ifndef EST_LAYOUT_H
#define EST_LAYOUT_H

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <xapian.h>

namespace est::layout {

inline constexpr const char *STUB_NAME = "XAPIANDB";
inline constexpr int MAX_SHARDS = 64;
// Kept in every shard: how many shards its casket was made of, and its own
// place among them. A casket made before these keys lacks them, and is then
// checked against its directories alone until a writer records them.
inline constexpr const char *KEY_SHARDS = "casket-shards";
inline constexpr const char *KEY_SHARD_NUMBER = "shard-number";

// Where one shard lives: a directory of the casket, or a database that a
// server serves through Xapian's remote protocol, named by host and port
// alone (no path or command of ours reaches the server).
struct Location {
    // The directory; for a remote shard, how messages name it.
    std::string name;
    std::string host;
    unsigned port = 0; // 0 for a local shard
    bool remote() const { return port != 0; }
    // "HOST:PORT" of a remote shard.
    std::string server() const;
};

Location local_location(std::string path);
Location remote_location(std::size_t number, std::string host, unsigned port);
// Reads "HOST:PORT" (a bracketed IPv6 address as "[ADDR]:PORT"); false when
// text is not that.
bool parse_server(std::string_view text, std::string *host, unsigned *port);

// Opens the shard where it lives: a local one as a glass database, a remote
// one through its server, which must answer within a bound so that a server
// that stops answering fails the call rather than holding it. action is
// Xapian's (DB_OPEN, DB_CREATE_OR_OVERWRITE).
Xapian::Database open_reader(const Location &where);
Xapian::WritableDatabase open_writer(const Location &where, int action);

// The directory name of shard i. Hidden, so that a mail reader that lists
// the directories under the mail directory as folders does not take a
// casket's shards for folders; a casket made before keeps the visible name.
std::string shard_name(std::size_t i);
std::string visible_shard_name(std::size_t i);

// The shards of the casket at path, in shard order (path itself for a
// single-database casket); an error code with *message naming what is
// missing, extra or damaged.
int read(const std::string &path, std::vector<Location> *shards, std::string *message);

// Every directory under path named as a shard, by shard number. A number
// found under both names gives the hidden one.
std::map<std::size_t, std::string> shard_dirs(const std::string &path);

// Whether the directory at path holds no casket: nothing at all, or only what
// a creation cut short leaves (shards without a stub, none holding a
// document). Such a directory is made afresh by a writer that may create.
bool holds_nothing(const std::string &path);

// Makes an empty casket of the given number of shards in the (missing or
// empty) directory at path. The stub comes last, so a casket with a stub is
// whole. Throws a Xapian::Error on failure.
void create(const std::string &path, int shards);
// The same with remote shards, one per server given: each must serve an
// empty database (one holding documents is refused, never written to). The
// casket's directory then holds only the stub, which names the servers.
void create(const std::string &path, const std::vector<Location> &servers);

// Marks a new shard as ours, of the present schema, and as shard number of
// count; commits.
void write_marker(Xapian::WritableDatabase &db, std::size_t number, std::size_t count);
// Records only the shard's place, for a shard made before it was recorded.
void record_place(Xapian::WritableDatabase &db, std::size_t number, std::size_t count);

// Whether the shards, opened in order, agree with what each recorded of its
// casket; *message names the first that does not.
int check_recorded(const std::vector<Xapian::Database> &shards, const std::vector<Location> &where,
                   std::string *message);

// Why the writer lock of the shard at path could not be had: it cannot be
// written (ERRRDONLY, with the system's text) or another process holds it
// (ERRLOCK, naming that process when it can be found).
int explain_lock_failure(const std::string &path, std::string *message);

} // namespace est::layout

#endif
