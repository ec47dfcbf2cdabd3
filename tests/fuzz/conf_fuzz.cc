// Loads every input as a configuration file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "skerryd/conf.h"
#include "skerryd/log.h"

namespace {

char conf_path[] = "/tmp/conf_fuzz.XXXXXX";

void remove_conf_file()
{
    unlink(conf_path);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    setenv("HOME", "/home/fuzz", 0);
    int fd = mkstemp(conf_path);
    if (fd == -1) {
        perror("mkstemp");
        exit(1);
    }
    close(fd);
    atexit(remove_conf_file);
    // The reports of bad inputs would drown the fuzzer's own output.
    skerryd_log_init();
    skerryd_log_reopen("/dev/null", 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(conf_path, "wb");
    if (file == nullptr)
        abort();
    fwrite(data, 1, size, file);
    fclose(file);
    skerryd_conf_load(conf_path, "/home/fuzz/Mail");
    return 0;
}
