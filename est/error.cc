/*
 * Maps each error code to a fixed English message through a single switch.
 */
#include "est/error.h"

namespace est {

// The messages are string literals, so a caller may keep the pointer and must not free it.
const char *err_msg(int code)
{
    switch (code) {
    case ERRNOERR:
        return "no error";
    case ERRINVAL:
        return "invalid argument";
    case ERRACCES:
        return "access forbidden";
    case ERRLOCK:
        return "database locked by another writer";
    case ERRDB:
        return "database problem";
    case ERRIO:
        return "I/O problem";
    case ERRNOITEM:
        return "no such document";
    case ERRNODB:
        return "no such database";
    case ERRFOREIGN:
        return "not a database of skerryd";
    case ERRSCHEMA:
        return "database written by a newer version of skerryd";
    case ERRCORRUPT:
        return "database corrupt";
    case ERRNOSPC:
        return "No space left on device";
    case ERRRDONLY:
        return "database not writable (read-only file system or permissions)";
    case ERRLIMIT:
        return "search too costly: stopped at its limit";
    case ERRNORES:
        return "out of file descriptors or memory";
    case ERRMISC:
        return "miscellaneous error";
    // ERRMISC has its own text above; this serves numbers without a case, so the result is never
    // null. A new code without a case here reads as unknown.
    default:
        return "unknown error";
    }
}

} // namespace est
