#include "tools/draft.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "estdraft.h"

namespace {

// Reads a whole message file; an error message on failure.
bool read_message(const char *path, std::string &out, std::string &error)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        error = std::strerror(EISDIR);
        ok = false;
    } else if (st.st_size >= INT_MAX) {
        // The converter takes the size as an int.
        error = "file too large";
        ok = false;
    }
    out.clear();
    // Read in place: a growing string would cost up to twice the file.
    if (ok && S_ISREG(st.st_mode))
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1) {
            error = std::strerror(errno);
            ok = false;
        } else if (n == 0) {
            break;
        } else if (out.size() + static_cast<std::size_t>(n) >= INT_MAX) {
            error = "file too large";
            ok = false;
        } else {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    return ok;
}

} // namespace

int skerry_index_draft(int argc, char **argv)
{
    if (argc < 1) {
        std::fputs("usage: skerry-index draft FILE...\n", stderr);
        return 64;
    }
    int status = 0;
    bool first = true;
    std::string message, error;
    for (int i = 0; i < argc; i++) {
        if (!read_message(argv[i], message, error)) {
            std::fprintf(stderr, "skerry-index: %s: %s\n", argv[i], error.c_str());
            status = 1;
            continue;
        }
        auto doc = est_doc_new_from_mime(message.data(), static_cast<int>(message.size()),
                                         nullptr, 0, false);
        // The message is not needed while its draft is written.
        std::string().swap(message);
        // Texts are never empty, so an empty line after them ends a document.
        if (!first)
            std::fputc('\n', stdout);
        first = false;
        std::string draft = doc->dump_draft();
        std::fwrite(draft.data(), 1, draft.size(), stdout);
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "skerry-index: standard output: %s\n", std::strerror(errno));
        status = 1;
    }
    return status;
}
