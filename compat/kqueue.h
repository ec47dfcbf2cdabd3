// A kqueue-shaped event queue for Linux, on epoll and inotify: read readiness
// of descriptors and one-shot change notes on directories.
//
// The shape is kevent's: a change list is submitted and events are collected
// in one call, and a registration is named by its descriptor and filter. What
// is supported is what the folder monitor needs:
//
//  - COMPAT_EVFILT_READ on any descriptor epoll accepts (sockets, pipes, ...);
//    data is the number of bytes ready, COMPAT_EV_EOF is set once the peer has
//    hung up. COMPAT_EV_ONESHOT and COMPAT_EV_CLEAR work as with kqueue.
//  - COMPAT_EVFILT_VNODE on directory descriptors, always one-shot
//    (COMPAT_EV_ADD | COMPAT_EV_ONESHOT; COMPAT_EV_CLEAR is implied), with the
//    notes COMPAT_NOTE_WRITE (an entry was created, removed, renamed in or out,
//    or a file in the directory was closed after being opened for writing),
//    COMPAT_NOTE_DELETE (the directory was removed), COMPAT_NOTE_RENAME (it
//    was renamed or moved; it is still followed under its new name) and
//    COMPAT_NOTE_REVOKE (its file system was unmounted). Registering a
//    directory that has already been removed reports COMPAT_NOTE_DELETE at
//    once, so a removal is never missed between two registrations. When the
//    kernel lost notes because its queue overflowed, every registered
//    directory is reported with COMPAT_NOTE_WRITE.
//
// Errors are -1 with errno, or COMPAT_EV_ERROR records (data is the errno)
// for changes that fail while there is room in the event list, as with
// kevent. A directory registration fails with ENOSPC when the per-user
// inotify watch limit (/proc/sys/fs/inotify/max_user_watches) is reached.
//
// As with kqueue, closing a descriptor drops its registrations: the queue
// notices it at its next call and reports nothing more for it.
//
// A queue is used by one thread at a time; it may be created on another.
#ifndef COMPAT_KQUEUE_H
#define COMPAT_KQUEUE_H

#include <cstdint>
#include <ctime>

struct compat_kevent_rec {
    uintptr_t ident;     // the descriptor
    short filter;        // COMPAT_EVFILT_*
    unsigned short flags;  // COMPAT_EV_*
    unsigned int fflags;   // COMPAT_NOTE_* for vnode registrations
    intptr_t data;
    void *udata;         // returned as given in the registration
};

inline constexpr short COMPAT_EVFILT_READ = -1;
inline constexpr short COMPAT_EVFILT_VNODE = -4;

inline constexpr unsigned short COMPAT_EV_ADD = 0x0001;
inline constexpr unsigned short COMPAT_EV_DELETE = 0x0002;
inline constexpr unsigned short COMPAT_EV_ONESHOT = 0x0010;
inline constexpr unsigned short COMPAT_EV_CLEAR = 0x0020;
// Report every change of the list with a COMPAT_EV_ERROR record (data 0 on
// success) instead of collecting events.
inline constexpr unsigned short COMPAT_EV_RECEIPT = 0x0040;
inline constexpr unsigned short COMPAT_EV_ERROR = 0x4000;
inline constexpr unsigned short COMPAT_EV_EOF = 0x8000;

inline constexpr unsigned int COMPAT_NOTE_DELETE = 0x0001;
inline constexpr unsigned int COMPAT_NOTE_WRITE = 0x0002;
inline constexpr unsigned int COMPAT_NOTE_RENAME = 0x0020;
inline constexpr unsigned int COMPAT_NOTE_REVOKE = 0x0040;

inline void compat_ev_set(compat_kevent_rec *kev, uintptr_t ident, short filter,
                          unsigned short flags, unsigned int fflags, intptr_t data,
                          void *udata)
{
    *kev = {ident, filter, flags, fflags, data, udata};
}

// A new queue, named by a descriptor, or -1 with errno.
int compat_kqueue();
// Frees a queue made by compat_kqueue and closes its descriptor.
int compat_kqueue_close(int kq);
// Applies the changes in order, then waits until at least one event is ready
// or the timeout (null: none) has passed, and stores at most nevents events.
// Returns the number of events stored (0 on timeout), or -1 with errno
// (EINTR when a signal interrupted the wait).
int compat_kevent(int kq, const compat_kevent_rec *changes, int nchanges,
                  compat_kevent_rec *events, int nevents, const struct timespec *timeout);

#endif
