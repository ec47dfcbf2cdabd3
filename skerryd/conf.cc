#include "skerryd/conf.h"

#include <cerrno>
#include <sys/stat.h>

#include "skerryd/log.h"

void skerryd_conf_resolve(std::string *field, const char *base)
{
    if (!field->starts_with('/'))
        *field = std::string(base) + "/" + *field;
}

std::unique_ptr<skerryd_conf> skerryd_conf_load(const char *path, const char *default_maildir)
{
    auto conf = std::make_unique<skerryd_conf>();
    conf->maildir = default_maildir;
    conf->log_rotate_size = 30720;
    conf->log_rotate_count = 8;
    conf->tasks = 32;
    conf->folders = {"!trash", "!casket", "!casket_replica"};
    conf->monitor = true;
    conf->monitor_delay = 1500;
    conf->update_on_start = true;
    // The file's own names replace these; relative ones lie in the mail directory.
    conf->log_path = "skerryd.log";
    conf->sock_path = ".skerry.sock";
    conf->db_path = "casket";

    struct stat st;
    if (stat(path, &st) == -1) {
        if (errno != ENOENT) {
            skerryd_log(LOG_WARNING, "open(%s): %m", path);
            return nullptr;
        }
    } else if (skerryd_conf_parse(path, conf.get()) != 0) {
        return nullptr;
    }

    for (std::string *field : {&conf->log_path, &conf->sock_path, &conf->db_path})
        skerryd_conf_resolve(field, conf->maildir.c_str());
    return conf;
}
