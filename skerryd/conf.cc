#include "skerryd/conf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "skerryd/skerryd.h"

namespace {

// A value that begins with "/" stays; anything else is taken under base.
char *resolve_path(const char *base, const char *value)
{
    if (value[0] == '/')
        return strdup_or_abort(value);
    char buf[SKERRYD_PATH_MAX];
    snprintf(buf, sizeof(buf), "%s/%s", base, value);
    return strdup_or_abort(buf);
}

} // namespace

skerryd_conf *skerryd_conf_load(const char *path, const char *default_maildir)
{
    auto *conf = static_cast<skerryd_conf *>(calloc_or_abort(1, sizeof(skerryd_conf)));
    conf->log_rotate_size = 30720;
    conf->log_rotate_count = 8;
    conf->trim_size = 131072;
    conf->tasks = 32;
    conf->monitor = 1;
    conf->monitor_delay = 1500;

    struct stat st;
    if (stat(path, &st) == -1 && errno != ENOENT) {
        skerryd_log(LOG_WARNING, "open(%s): %m", path);
        skerryd_conf_free(conf);
        return nullptr;
    }

    conf->maildir = strdup_or_abort(default_maildir);
    conf->log_path = resolve_path(conf->maildir, "skerryd.log");
    conf->sock_path = resolve_path(conf->maildir, ".skerry.sock");
    conf->db_path = resolve_path(conf->maildir, "casket");
    return conf;
}

void skerryd_conf_free(skerryd_conf *conf)
{
    if (conf == nullptr)
        return;
    for (char **lists[] = {conf->folders, conf->suffixes}; char **list : lists) {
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
