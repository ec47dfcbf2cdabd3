// The configuration record and its loader.
#ifndef SKERRYD_CONF_H
#define SKERRYD_CONF_H

#include <cstdint>

struct skerryd_conf {
    int debug_level;
    char *sock_path;
    char *log_path;
    int log_rotate_size;
    int log_rotate_count;
    int trim_size;
    char *db_path;
    int db_shards; // of a new database; 0: the index layer's default
    char **db_remote; // null-terminated "HOST:PORT" of a new database's remote shards, or null
    int tasks;
    int64_t message_size; // message files are converted up to this many bytes
    char *maildir;
    char **suffixes; // null-terminated, or null
    char **folders;  // null-terminated, or null
    int monitor;
    int64_t monitor_delay; // milliseconds
    int guess_parid;
    int update_on_start; // after the cache load, every folder is updated
};

// Loads the file at path; a missing file gives the defaults. Null when the
// file exists but cannot be read or has errors (already reported).
skerryd_conf *skerryd_conf_load(const char *path, const char *default_maildir);
void skerryd_conf_free(skerryd_conf *conf);

// The parser behind the loader: applies the statements of the file at path
// to conf and reports every error found. Returns the number of errors, in
// the file and in what it includes, or -1 when the file cannot be opened.
int skerryd_conf_parse(const char *path, skerryd_conf *conf);

#endif
