// The configuration record and its loader.
#ifndef SKERRYD_CONF_H
#define SKERRYD_CONF_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the file says, over the defaults that the loader sets. Start-up puts
// the command line over it, and the context keeps it for the life of the daemon.
struct skerryd_conf {
    int debug_level = 0;
    // As given on the command line, or in the file (then under $HOME when
    // relative); start-up makes it canonical.
    std::string maildir;
    std::string sock_path;
    std::string log_path;
    int log_rotate_size = 0;
    int log_rotate_count = 0;
    int trim_size = 0;
    std::string db_path;
    int db_shards = 0; // of a new database; 0: the index layer's default
    std::vector<std::string> db_remote; // "HOST:PORT" of a new database's remote shards
    int tasks = 0;
    int64_t message_size = int64_t{256} << 20; // message files are converted up to this many bytes
    // The file's; start-up puts the -S suffixes first, and ".mew" when there are none.
    std::vector<std::string> suffixes;
    std::vector<std::string> folders; // patterns, "!" for a negative one
    bool monitor = false;
    int64_t monitor_delay = 1500; // milliseconds
    bool guess_parid = false;
    bool update_on_start = false; // after the cache load, every folder is updated
};

// Loads the file at path; a missing file gives the defaults. Null when the
// file exists but cannot be read or has errors (already reported).
std::unique_ptr<skerryd_conf> skerryd_conf_load(const char *path, const char *default_maildir);

// A value that begins with "/" stays; any other value is taken under the
// base directory. Whole, never cut: a shortened path would name some other
// file. Start-up refuses what does not fit where it must.
void skerryd_conf_resolve(std::string *field, const char *base);

// The parser behind the loader: applies the statements of the file at path
// to conf and reports every error found. Returns the number of errors, in
// the file and in what it includes, or -1 when the file cannot be opened.
int skerryd_conf_parse(const char *path, skerryd_conf *conf);

#endif
