// The address of the control socket, shared by the daemon and the tool.
// sun_path holds little more than a hundred bytes; cutting a longer path
// would name another socket, so such a path is reached through an open
// descriptor of its directory instead.
#ifndef SKERRYD_SOCKPATH_H
#define SKERRYD_SOCKPATH_H

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

class unix_address {
  public:
    unix_address() = default;
    ~unix_address();
    unix_address(const unix_address &) = delete;
    unix_address &operator=(const unix_address &) = delete;

    // Points the address at path. False with errno set when the path cannot
    // be reached whole: its directory does not open, or even the socket's
    // own name is too long (ENAMETOOLONG).
    bool set(const char *path);

    const sockaddr *addr() const { return reinterpret_cast<const sockaddr *>(&addr_); }
    socklen_t size() const { return sizeof(addr_); }
    // A name of the socket file that lstat and unlink accept.
    const char *name() const { return addr_.sun_path; }

  private:
    sockaddr_un addr_{};
    int dir_fd_ = -1; // held while the address may be used
};

// 0 when a server listens at the address, a full backlog included;
// otherwise the error of the connection attempt. Never waits.
int unix_address_probe(const unix_address &addr);

// The directory part of path: "." when it has no slash, "/" for a name at
// the root.
std::string unix_address_dir(const char *path);

#endif
