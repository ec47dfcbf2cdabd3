// The status of many entries of one directory at once. A scan of a large
// store that has not changed spends most of its time in the kernel looking
// up names one by one; lookups in one directory run in parallel there, so
// a large batch is shared out among a few threads.
#ifndef SKERRYD_STAT_BATCH_H
#define SKERRYD_STAT_BATCH_H

#include <sys/stat.h>

#include <string>
#include <vector>

struct stat_result {
    struct stat st;
    int error; // 0, or the errno of the failed call
};

// fstatat(dir_fd, names[i], ..., flags) into out[i] for every name; out is
// resized to match. Threads that cannot be started leave their share to
// the calling thread.
void stat_batch(int dir_fd, const std::vector<std::string> &names, int flags, std::vector<stat_result> &out);

#endif
