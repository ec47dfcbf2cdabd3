// Error codes of the index layer and their messages.
#ifndef EST_ERROR_H
#define EST_ERROR_H

namespace est {

// The first eight keep the numbers callers of this kind of engine know; the
// codes from 100 on say more about why a database could not be opened.
inline constexpr int ERRNOERR = 0;
inline constexpr int ERRINVAL = 1;
inline constexpr int ERRACCES = 2;
inline constexpr int ERRLOCK = 3;
inline constexpr int ERRDB = 4;
inline constexpr int ERRIO = 5;
inline constexpr int ERRNOITEM = 6;
inline constexpr int ERRNODB = 100;   // opened without DBCREAT and nothing there
inline constexpr int ERRFOREIGN = 101; // a directory that is not our database
inline constexpr int ERRSCHEMA = 102;  // our database, but written by a newer version
inline constexpr int ERRCORRUPT = 103;
inline constexpr int ERRNOSPC = 104;  // the file system is full (or the quota used up)
inline constexpr int ERRRDONLY = 105; // the database cannot be written: read-only file system or modes
inline constexpr int ERRLIMIT = 106;  // a search went past its bound on expansion or time
inline constexpr int ERRNORES = 107;  // out of descriptors or memory for now; nothing is wrong with the database
inline constexpr int ERRMISC = 9999;

// A plain-English text for the code; "unknown error" for any other number.
const char *err_msg(int code);

} // namespace est

#endif
