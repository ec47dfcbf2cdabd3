// draft_floor [-l] DIR...: converts every message file under the directories
// to a document, one after another on one thread, and prints how long that
// took. This is the least work any indexer of the same documents must do, so
// a whole update is judged against it. With -l it also lists each file's
// bytes of text, so that two builds' conversions can be compared file by file.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "estdraft.h"

namespace {

bool is_message_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Paths of the message files, in walk order, read before the clock starts
// so the figure is the conversion alone.
std::vector<std::string> message_paths(int argc, char **argv)
{
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(argv[i], ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file(ec) && is_message_name(it->path().filename().string()))
                paths.push_back(it->path().string());
        }
        if (ec)
            fprintf(stderr, "draft_floor: %s: %s\n", argv[i], ec.message().c_str());
    }
    return paths;
}

// Bytes of text the document holds, so the conversion cannot be skipped.
long convert(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == -1 || st.st_size == 0 || st.st_size >= INT_MAX) {
        close(fd);
        return -1;
    }
    void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return -1;
    std::unique_ptr<est::Document> doc = est_doc_new_from_mime(
        static_cast<const char *>(map), static_cast<int>(st.st_size), nullptr, 0, false);
    munmap(map, st.st_size);
    long text = 0;
    for (const std::string &t : doc->texts())
        text += static_cast<long>(t.size());
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    bool list = argc > 1 && std::string_view(argv[1]) == "-l";
    if (list) {
        argc--;
        argv++;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: draft_floor [-l] dir ...\n");
        return 64;
    }
    std::vector<std::string> paths = message_paths(argc, argv);
    auto start = std::chrono::steady_clock::now();
    long files = 0, failed = 0, text = 0;
    for (const std::string &path : paths) {
        long n = convert(path);
        if (list)
            printf("%ld %s\n", n, path.c_str());
        if (n < 0) {
            failed++;
            continue;
        }
        files++;
        text += n;
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    printf("files %ld failed %ld text_bytes %ld seconds %.3f per_second %.0f\n", files, failed,
           text, elapsed.count(), files / elapsed.count());
    return 0;
}
