#include "skerryd/conf.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "skerryd/skerryd.h"

namespace {

// Whole, never cut: a shortened path would name some other file. Start-up
// refuses what does not fit where it must.
char *join_path(const char *base, const char *value)
{
    return strdup_or_abort((std::string(base) + "/" + value).c_str());
}

// A value that begins with "/" stays; any other value, or the default name
// when the file set none, is taken under the mail directory.
void resolve_path(char **field, const char *maildir, const char *default_name)
{
    // The default name must be relative; an absolute one would return below with the field still
    // null.
    const char *value = *field != nullptr ? *field : default_name;
    if (value[0] == '/')
        return;
    // value may point into *field, so the joined copy is made before the old string is freed.
    char *resolved = join_path(maildir, value);
    free(*field);
    *field = resolved;
}

void resolve_maildir(skerryd_conf *conf, const char *default_maildir)
{
    if (conf->maildir == nullptr) {
        conf->maildir = strdup_or_abort(default_maildir);
    } else if (conf->maildir[0] != '/') {
        // A relative mail directory is taken under HOME: "Mail" with HOME=/home/u gives
        // /home/u/Mail, and with HOME unset /Mail.
        const char *home = getenv("HOME");
        char *resolved = join_path(home != nullptr ? home : "", conf->maildir);
        free(conf->maildir);
        conf->maildir = resolved;
    }
}

} // namespace

skerryd_conf *skerryd_conf_load(const char *path, const char *default_maildir)
{
    auto *conf = static_cast<skerryd_conf *>(calloc_or_abort(1, sizeof(skerryd_conf)));
    conf->log_rotate_size = 30720;
    conf->log_rotate_count = 8;
    conf->trim_size = 0;
    conf->tasks = 32;
    conf->db_shards = 0;
    conf->message_size = int64_t{256} << 20;
    conf->monitor = 1;
    conf->monitor_delay = 1500;
    conf->update_on_start = 1;

    struct stat st;
    if (stat(path, &st) == -1) {
        if (errno != ENOENT) {
            skerryd_log(LOG_WARNING, "open(%s): %m", path);
            skerryd_conf_free(conf);
            return nullptr;
        }
    } else if (skerryd_conf_parse(path, conf) != 0) {
        skerryd_conf_free(conf);
        return nullptr;
    }

    resolve_maildir(conf, default_maildir);
    resolve_path(&conf->log_path, conf->maildir, "skerryd.log");
    resolve_path(&conf->sock_path, conf->maildir, ".skerry.sock");
    resolve_path(&conf->db_path, conf->maildir, "casket");
    return conf;
}

void skerryd_conf_free(skerryd_conf *conf)
{
    if (conf == nullptr)
        return;
    for (char **lists[] = {conf->folders, conf->suffixes, conf->db_remote}; char **list : lists) {
        for (char **p = list; p != nullptr && *p != nullptr; p++)
            free(*p);
        free(list);
    }
    free(conf->log_path);
    free(conf->db_path);
    free(conf->sock_path);
    free(conf->maildir);
    free(conf);
}
