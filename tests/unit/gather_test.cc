// The folder walker on small trees: what it returns and in which order,
// links, a directory swapped under it, and the descriptors it holds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skerryd/gather.h"
#include "tests/unit/test_ctx.h"

namespace {

namespace fs = std::filesystem;

// mkdtemp fills in the X's inside pattern's own buffer. The canonical form matters because
// tree_descriptors compares this path with link targets reported by the kernel, which are already
// resolved. With a temporary directory reached through a link, the comparison would match nothing.
std::string temp_maildir()
{
    std::string pattern = (fs::temp_directory_path() / "skerry-walk-XXXXXX").string();
    return fs::canonical(mkdtemp(pattern.data())).string();
}

// A copy of what the tests compare in a walk_entry, so that the records can be judged after the
// walk has moved on.
struct seen {
    std::string path; // relative to the mail directory
    std::string name;
    int depth;
    bool dir;
    ino_t ino;

    bool operator==(const seen &) const = default;
};

class FolderWalk : public ::testing::Test {
  protected:
    FolderWalk() : maildir_(temp_maildir()), ctx_(maildir_.c_str())
    {
        ctx_->conf.db_path = maildir_ + "/casket";
        ctx_->conf.log_path = maildir_ + "/skerryd.log";
        // The configured log exists from the start, so that a test can hard-link it into a folder
        // and see whether the walk gives it out.
        file("skerryd.log");
    }
    ~FolderWalk() override
    {
        // Past PATH_MAX too, which fs::remove_all does not reach.
        std::string rm = "rm -rf '" + maildir_ + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }

    std::string at(const std::string &relative) const { return maildir_ + "/" + relative; }
    void file(const std::string &relative) const
    {
        // Missing parents are created too, so a test lays out a tree by naming its files alone.
        fs::create_directories(fs::path(at(relative)).parent_path());
        std::ofstream(at(relative)) << "x\n";
    }
    // stat follows links, so for a link this is the inode of what it points to.
    ino_t ino(const std::string &relative) const
    {
        struct stat st;
        EXPECT_EQ(stat(at(relative).c_str(), &st), 0) << relative;
        return st.st_ino;
    }
    // The cut at size + 1 takes the slash along, so the mail directory plus "/f/1" becomes "f/1".
    // It needs a path below the mail directory: for the mail directory itself substr would throw.
    seen record(const walk_entry &e) const
    {
        return {e.path.substr(maildir_.size() + 1), e.name(), e.depth, e.is_directory(), e.st.st_ino};
    }
    // Descriptors this process holds on directories of the mail directory.
    std::vector<int> tree_descriptors() const
    {
        std::vector<int> fds;
        for (const auto &fd : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            fs::path target = fs::read_symlink(fd.path(), ec);
            // The prefix with its slash leaves out the mail directory itself and the descriptor
            // this iteration holds on /proc. The error code keeps a link that cannot be read from
            // throwing.
            if (!ec && target.string().starts_with(maildir_ + "/") && fs::is_directory(target, ec))
                fds.push_back(std::stoi(fd.path().filename().string()));
        }
        return fds;
    }

    std::string maildir_;
    TestCtx ctx_;
};

// The names a directory lists, in its own order.
std::vector<std::string> listing(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // For a directory that cannot be opened the condition is null at once and the list stays
    // empty. The names include "." and "..", and each is copied before the next readdir may
    // overwrite it.
    while (const struct dirent *d = dir != nullptr ? readdir(dir) : nullptr)
        names.emplace_back(d->d_name);
    if (dir != nullptr)
        closedir(dir);
    return names;
}

TEST_F(FolderWalk, ReturnsDirectoriesBeforeTheirEntriesInDirectoryOrder)
{
    for (const char *f : {"f/1", "f/a/2", "f/a/b/3", "f/a/b/4", "f/7", "g/5"})
        file(f);
    fs::create_directories(at("f/c"));
    ASSERT_EQ(mkfifo(at("f/fifo").c_str(), 0600), 0);
    // This link and the next lead out of f but stay in the mail directory, so they are followed:
    // f/ln/5 is expected with the inode of g/5. The two after them are expected to be left out, as
    // one leads nowhere and the other out of the mail directory.
    fs::create_symlink("../g", at("f/ln"));
    fs::create_symlink("../g/5", at("f/fl"));
    fs::create_symlink("nowhere", at("f/dangling"));
    fs::create_symlink("/", at("f/out"));
    // The same inode as the configured log, under another name. No f/log is expected, so the walk
    // cannot tell the log by its path alone.
    fs::create_hard_link(at("skerryd.log"), at("f/log"));

    folder_walk walk(ctx_.get());
    ASSERT_TRUE(walk.open(at("f")));
    std::vector<seen> got;
    while (const walk_entry *e = walk.next())
        got.push_back(record(*e));
    EXPECT_FALSE(walk.cut_short());

    ASSERT_FALSE(got.empty());
    // The root's name is its whole path.
    EXPECT_EQ(got.front(), (seen{"f", at("f"), 0, true, ino("f")}));
    // Links are named as they are, with what they point to.
    std::map<std::string, seen> by_path;
    // emplace keeps the first record of a path and drops a second, so a duplicate shows only in
    // the count compared below.
    for (const seen &s : got)
        by_path.emplace(s.path, s);
    const std::map<std::string, seen> expected = {
        {"f", {"f", at("f"), 0, true, ino("f")}},
        {"f/1", {"f/1", "1", 1, false, ino("f/1")}},
        {"f/7", {"f/7", "7", 1, false, ino("f/7")}},
        {"f/a", {"f/a", "a", 1, true, ino("f/a")}},
        {"f/a/2", {"f/a/2", "2", 2, false, ino("f/a/2")}},
        {"f/a/b", {"f/a/b", "b", 2, true, ino("f/a/b")}},
        {"f/a/b/3", {"f/a/b/3", "3", 3, false, ino("f/a/b/3")}},
        {"f/a/b/4", {"f/a/b/4", "4", 3, false, ino("f/a/b/4")}},
        {"f/c", {"f/c", "c", 1, true, ino("f/c")}},
        {"f/ln", {"f/ln", "ln", 1, true, ino("g")}},
        {"f/ln/5", {"f/ln/5", "5", 2, false, ino("g/5")}},
        {"f/fl", {"f/fl", "fl", 1, false, ino("g/5")}},
    };
    EXPECT_EQ(by_path, expected);
    EXPECT_EQ(got.size(), expected.size()) << "an entry came twice";

    // Depth first: each entry's directory is the latest one still open,
    // and the entries of each directory come in the order it lists them.
    std::vector<std::string> open_dirs;
    std::map<std::string, std::vector<std::string>> children;
    for (const seen &s : got) {
        if (s.depth > 0) {
            std::string parent = s.path.substr(0, s.path.rfind('/'));
            // Going from f/a/b/4 to f/7 pops f/a/b and f/a until f is on top. An entry that came
            // after its directory was left would find that directory popped and empty the stack.
            while (!open_dirs.empty() && open_dirs.back() != parent)
                open_dirs.pop_back();
            ASSERT_FALSE(open_dirs.empty()) << s.path << " after its directory was left";
            children[parent].push_back(s.name);
        }
        if (s.dir)
            open_dirs.push_back(s.path);
    }
    for (const auto &[dir, names] : children) {
        std::vector<std::string> listed;
        // The order of readdir is the file system's own, so no fixed order can be expected. The
        // listing is narrowed to the returned names because it also holds ".", ".." and the
        // entries the walk leaves out.
        for (const std::string &name : listing(at(dir)))
            if (std::find(names.begin(), names.end(), name) != names.end())
                listed.push_back(name);
        EXPECT_EQ(names, listed) << dir;
    }
}

// A directory too large for one batch of names is stat'ed by several
// threads: every file still comes once, with its own status, and a
// directory found among them is walked before the rest of its batch.
TEST_F(FolderWalk, ALargeDirectoryComesWholeWithEachFilesOwnStatus)
{
    constexpr int kFiles = 9000;
    for (int i = 1; i <= kFiles; ++i)
        file("big/" + std::to_string(i));
    file("big/sub/1");
    folder_walk walk(ctx_.get());
    ASSERT_TRUE(walk.open(at("big")));
    std::map<std::string, ino_t> files;
    std::string previous;
    while (const walk_entry *e = walk.next()) {
        seen s = record(*e);
        // sub holds a single file, so the entry just before that file must be sub itself, whatever
        // the directory order.
        if (s.path == "big/sub/1") {
            EXPECT_EQ(previous, "big/sub") << "the subdirectory was not walked at once";
        }
        if (!s.dir) {
            EXPECT_TRUE(files.emplace(s.path, s.ino).second) << s.path << " came twice";
        }
        previous = s.path;
    }
    EXPECT_FALSE(walk.cut_short());
    // The 9000 numbered files and big/sub/1 make 9001.
    ASSERT_EQ(files.size(), kFiles + 1u);
    // A status handed to the wrong name would leave the count right, so some inodes are compared
    // with a fresh stat.
    for (int i : {1, 4096, 4097, kFiles})
        EXPECT_EQ(files["big/" + std::to_string(i)], ino("big/" + std::to_string(i)));
}

TEST_F(FolderWalk, ADirectoryReplacedAfterItsStatIsNotRead)
{
    for (const char *f : {"f/a/2", "f/x/9"})
        file(f);
    folder_walk walk(ctx_.get());
    ASSERT_TRUE(walk.open(at("f")));
    std::vector<std::string> paths;
    while (const walk_entry *e = walk.next()) {
        paths.push_back(record(*e).path);
        // Returned, not yet read: the user puts a link to another directory
        // of the folder in its place.
        if (paths.back() == "f/a") {
            // old lies beside f, not in it, so the walk has no other way to f/a/2. The new link is
            // relative to f and leads to f/x, so reading through it would add f/a/9 to the paths.
            fs::rename(at("f/a"), at("old"));
            fs::create_directory_symlink("x", at("f/a"));
        }
    }
    EXPECT_FALSE(walk.cut_short());
    // Whether a or x is returned first depends on the file system.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"f", "f/a", "f/x", "f/x/9"}));
}

TEST_F(FolderWalk, LeavesOutWhatLiesPastTheLongestPath)
{
    fs::create_directories(at("f"));
    const std::string name(200, 'd');
    int fd = open(at("f").c_str(), O_RDONLY | O_DIRECTORY);
    std::size_t length = at("f").size();
    std::size_t reachable = 0;
    // The tree is built with calls relative to fd, as its full path grows too long to pass to the
    // kernel. Each level adds a slash and 200 characters. With a root path of 30 characters and a
    // PATH_MAX of 4096 the loop makes 22 levels.
    while (length < PATH_MAX + 300) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0700), 0);
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = sub;
        ASSERT_NE(fd, -1);
        length += 1 + name.size();
        // Counts the files whose path, the directory plus "/1", fits into PATH_MAX with its
        // closing zero byte. In the example above 20 levels give 4050 + 2, which fits, and 21 give
        // 4251 + 2, which does not.
        reachable += length + 2 < PATH_MAX ? 1 : 0;
        int msg = openat(fd, "1", O_WRONLY | O_CREAT, 0600);
        ASSERT_NE(msg, -1);
        close(msg);
    }
    close(fd);

    folder_walk walk(ctx_.get());
    ASSERT_TRUE(walk.open(at("f")));
    std::size_t files = 0;
    while (const walk_entry *e = walk.next()) {
        EXPECT_LT(e->path.size(), static_cast<std::size_t>(PATH_MAX));
        files += e->is_directory() ? 0 : 1;
    }
    // Leaving out what lies too deep still counts as a complete walk.
    EXPECT_FALSE(walk.cut_short());
    EXPECT_EQ(files, reachable);
    EXPECT_GT(reachable, 0u);
}

TEST_F(FolderWalk, HoldsOneCloseOnExecDescriptorPerLevelAndClosesThemAll)
{
    file("f/a/b/c/1");
    enum class ending { at_its_end, stopping, abandoned };
    for (ending how : {ending::at_its_end, ending::stopping, ending::abandoned}) {
        SCOPED_TRACE(static_cast<int>(how));
        // The second round leaves the flag set, which would cut the third one short.
        ctx_->stopping = false;
        {
            // The block ends the walk's life before the last check, so that the abandoned round
            // tests what the destructor closes.
            folder_walk walk(ctx_.get());
            ASSERT_TRUE(walk.open(at("f")));
            while (const walk_entry *e = walk.next()) {
                if (e->is_directory())
                    continue;
                std::vector<int> fds = tree_descriptors();
                EXPECT_EQ(fds.size(), 4u) << "f, a, b and c";
                for (int fd : fds)
                    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
                if (how == ending::abandoned)
                    break;
                // Set while the file is the current entry, so the following next() meets the flag
                // and ends the walk early.
                ctx_->stopping = how == ending::stopping;
            }
            // In these two rounds next() has returned null, and the descriptors must be gone while
            // the walk object still lives.
            if (how != ending::abandoned) {
                EXPECT_EQ(walk.cut_short(), how == ending::stopping);
                EXPECT_TRUE(tree_descriptors().empty());
            }
        }
        EXPECT_TRUE(tree_descriptors().empty());
    }
}

} // namespace
