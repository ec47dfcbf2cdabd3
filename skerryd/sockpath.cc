#include "skerryd/sockpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

unix_address::~unix_address()
{
    if (dir_fd_ != -1)
        close(dir_fd_);
}

int unix_address_probe(const unix_address &addr)
{
    // A UNIX socket connects at once or fails at once when non-blocking:
    // EAGAIN means the listener's backlog is full, not that none is there.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return errno;
    int result = connect(fd, addr.addr(), addr.size()) == 0 || errno == EAGAIN ? 0 : errno;
    close(fd);
    return result;
}

std::string unix_address_dir(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, slash);
}

bool unix_address::set(const char *path)
{
    if (dir_fd_ != -1) {
        close(dir_fd_);
        dir_fd_ = -1;
    }
    addr_ = {};
    addr_.sun_family = AF_UNIX;
    std::size_t len = strlen(path);
    if (len < sizeof(addr_.sun_path)) {
        memcpy(addr_.sun_path, path, len + 1);
        return true;
    }

    // The kernel resolves the descriptor's /proc name to the directory
    // itself, so bind and connect land in the right place whatever the
    // length of the path leading there.
    const char *slash = strrchr(path, '/');
    const char *base = slash != nullptr ? slash + 1 : path;
    if (*base == '\0') {
        errno = EISDIR;
        return false;
    }
    std::string dir = unix_address_dir(path);
    dir_fd_ = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ == -1)
        return false;
    int n = snprintf(addr_.sun_path, sizeof(addr_.sun_path), "/proc/self/fd/%d/%s", dir_fd_, base);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof(addr_.sun_path)) {
        close(dir_fd_);
        dir_fd_ = -1;
        addr_.sun_path[0] = '\0';
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}
