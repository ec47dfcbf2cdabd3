/*
 * Runs the built skerry-index binary through a shell and compares its exit status and output with
 * the expected text. For the SkerryIndex tests, SetUp first puts two drafts into a database, so
 * documents 1 and 2 exist before a test body starts. The bodies then query, fetch, rebuild or
 * damage that database, and later steps in a body may rely on earlier ones. The version test needs
 * no database and so stands outside the fixture.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skerry/version.h"
#include "tests/unit/est_tempdir.h"

namespace {

// A status of -1 means that the command could not be started or did not exit normally, so it can't
// be mistaken for an exit code.
struct Result {
    int status;
    std::string out;
};

// Runs skerry-index with the given argument string (already shell-quoted);
// standard error is folded into the output.
Result skerry_index(const std::string &args)
{
    // The shell splits args, so a query with spaces needs its own quotes, and the temporary paths,
    // pasted in bare, must hold none.
    std::string cmd = std::string(SKERRY_BIN_DIR) + "/skerry-index " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    Result r{-1, {}};
    if (!p)
        return r;
    char buf[4096];
    // Reading to the end before pclose lets the command write more than a pipe holds. Appending by
    // length keeps any zero bytes.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class SkerryIndex : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The line that begins with a tab is hidden text: a search finds it, and the JSON form of
        // get lists it apart from the visible text.
        write("a.draft", "@uri=file:///m/1\n@title=Hello there\n@cdate=Sat, 11 Feb 1978 18:05:32 +0900\n"
                         "\nUnited Nations meeting\n\tsecret\n");
        write("b.draft", "@uri=file:///m/2\n@title=Re: Hello there\n@cdate=1979-01-01T00:00:00Z\n"
                         "\nthe nations of the world\n");
        Result put = skerry_index(db() + " " + dir_.sub("a.draft") + " " + dir_.sub("b.draft"));
        ASSERT_EQ(put.status, 64); // the command word is missing
        // Getting ids 1 and 2 here also shows that the refused call above stored nothing.
        put = skerry_index("put " + db() + " " + dir_.sub("a.draft") + " " + dir_.sub("b.draft"));
        ASSERT_EQ(put.status, 0) << put.out;
        EXPECT_EQ(put.out, "1\tfile:///m/1\n2\tfile:///m/2\n");
    }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before skerry-index opens it.
    void write(const std::string &name, const std::string &text) { std::ofstream(dir_.sub(name)) << text; }
    std::string db() const { return dir_.sub("db"); }

    TempDir dir_;
};

TEST_F(SkerryIndex, SearchAnswersPhraseAndAttributeQueries)
{
    // The two drafts write their dates in different formats, yet both compare as times: NUMLT
    // 1978-12-31 keeps only document 1 of February 1978, and NUMD puts document 2 of 1979 first.
    // STREW matches the end of a title, so "Re: Hello there" is found as well.
    struct {
        std::string args;
        int status;
        std::string out;
    } cases[] = {
        {"'united nations'", 0, "1\tfile:///m/1\n"},
        {"nations", 0, "1\tfile:///m/1\n2\tfile:///m/2\n"},
        {"-attr '@title STREW Hello there' -ord '@cdate NUMD' ''", 0, "2\tfile:///m/2\n1\tfile:///m/1\n"},
        {"-attr '@cdate NUMLT 1978-12-31' '[UVSET]'", 0, "1\tfile:///m/1\n"},
        {"-max 1 '[UVSET]'", 0, "1\tfile:///m/1\n"},
        {"secret", 0, "1\tfile:///m/1\n"},
        {"-attr '@title STRBOGUS x' ''", 1, "skerry-index: search failed: invalid argument\n"},
        {"-max x ''", 64, ""},
        {"", 64, ""},
    };
    for (const auto &c : cases) {
        Result r = skerry_index("search " + db() + " " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        // For a usage error only the status is compared, so the empty strings in the table are not
        // expected output.
        if (c.status != 64) {
            EXPECT_EQ(r.out, c.out) << c.args;
        }
    }
}

TEST_F(SkerryIndex, GetInfoCheckRebuild)
{
    Result get = skerry_index("get " + db() + " 1");
    EXPECT_EQ(get.status, 0);
    // The attributes come back sorted by name, not in the order of the draft, and the hidden line
    // keeps its tab.
    EXPECT_EQ(get.out, "@cdate=Sat, 11 Feb 1978 18:05:32 +0900\n@title=Hello there\n@uri=file:///m/1\n"
                       "\nUnited Nations meeting\n\tsecret\n");
    EXPECT_EQ(skerry_index("get " + db() + " 7").out, "skerry-index: 7: no such document\n");
    Result info = skerry_index("info " + db());
    // The comparison stops before the first shard line, because those lines carry sizes that this
    // test does not fix.
    EXPECT_EQ(info.out.substr(0, info.out.find("shard: ")), "path: " + db() + "\nschema: 6\ndocuments: 2\n");
    EXPECT_EQ(skerry_index("check " + db()).status, 0);
    Result rebuild = skerry_index("rebuild " + db());
    EXPECT_EQ(rebuild.status, 0) << rebuild.out;
    // A rebuild must keep both the document's id and its text.
    EXPECT_EQ(skerry_index("get " + db() + " 1").out, get.out);
    write("bad.draft", "@title=no uri\n\ntext\n");
    Result bad = skerry_index("put " + db() + " " + dir_.sub("bad.draft"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "skerry-index: " + dir_.sub("bad.draft") + ": no @uri attribute\n");
    Result missing = skerry_index("info " + dir_.sub("none"));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "skerry-index: " + dir_.sub("none") + ": no such database\n");
}

TEST_F(SkerryIndex, JsonForScripts)
{
    // Attribute values that need escaping, and one that is not UTF-8.
    write("c.draft", "@uri=file:///m/\"3\"\n@title=tab\there \xff\n\nnations\n");
    ASSERT_EQ(skerry_index("put " + db() + " " + dir_.sub("c.draft")).status, 0);

    // Ordering by id makes hits[0] document 1 and hits[2] the draft just added. No document has a
    // "from" attribute, so it must appear as null and not be left out.
    Result r = skerry_index("search " + db() + " -json -show @title -show from -max 5 -ord '@id NUMA' nations");
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<nlohmann::json> hits;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        hits.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(hits.size(), 3u) << r.out;
    EXPECT_EQ(hits[0], nlohmann::json::parse(R"({"id":1,"uri":"file:///m/1","attrs":{"@title":"Hello there","from":null}})"));
    EXPECT_EQ(hits[2]["uri"], "file:///m/\"3\"");
    // The lone \xff byte is replaced by U+FFFD, whose UTF-8 form is ef bf bd, so the line stays
    // valid JSON.
    EXPECT_EQ(hits[2]["attrs"]["@title"], "tab\there \xef\xbf\xbd");

    // The first object takes 28 characters. The newline and the next brace make 30, which shows
    // that no attrs key is written without -show.
    EXPECT_EQ(skerry_index("search " + db() + " -json -ord '@id NUMA' nations").out.substr(0, 30), R"({"id":1,"uri":"file:///m/1"})" "\n{");
    EXPECT_EQ(skerry_index("search " + db() + " -show @title nations").status, 64) << "-show needs -json";
    // The last argument is the phrase, even when it reads like an option.
    EXPECT_EQ(skerry_index("search " + db() + " -json").status, 0);

    Result get = skerry_index("get " + db() + " -json 1");
    ASSERT_EQ(get.status, 0) << get.out;
    EXPECT_EQ(nlohmann::json::parse(get.out),
              nlohmann::json::parse(R"({"id":1,"uri":"file:///m/1","attrs":{"@cdate":"Sat, 11 Feb 1978 18:05:32 +0900",)"
                                    R"("@title":"Hello there","@uri":"file:///m/1"},"texts":["United Nations meeting"],)"
                                    R"("hidden_texts":["secret"]})"));
}

TEST(SkerryIndexVersion, IsTheBuildsVersion)
{
    Result r = skerry_index("-V");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("skerry-index ") + SKERRY_VERSION + "\n");
}

// Shard 0 holds document 1. Random bytes in its posting lists, then no shard
// at all: check names the shard each time, and neither crashes.
TEST_F(SkerryIndex, InfoShowsTheShardsAndCheckNamesABrokenOne)
{
    Result info = skerry_index("info " + db());
    ASSERT_EQ(info.status, 0) << info.out;
    std::istringstream lines(info.out);
    int shards = 0, documents = 0;
    for (std::string line; std::getline(lines, line);) {
        char path[4096];
        int n;
        long long bytes;
        // Only a shard line fills all three conversions, so other lines are passed over. The width
        // 4095 leaves room for the terminator in path.
        if (std::sscanf(line.c_str(), "shard: %4095s %d documents %lld bytes", path, &n, &bytes) == 3) {
            shards++;
            documents += n;
            EXPECT_GT(bytes, 0) << line;
        }
    }
    EXPECT_GE(shards, 1) << info.out;
    // The sum is checked and not the single counts, so the documents may be spread over the shards
    // in any way.
    EXPECT_EQ(documents, 2) << info.out;

    const std::string shard = db() + "/.shard-00";
    {
        const std::string postlist = shard + "/postlist.glass";
        // The noise is as long as the file, and the stream opens without truncating, so the size
        // stays and only the content breaks. The fixed seed gives the same bytes on each run.
        std::string noise(std::filesystem::file_size(postlist), '\0');
        std::fstream f(postlist, std::ios::in | std::ios::out | std::ios::binary);
        std::mt19937 random(16);
        for (char &c : noise)
            c = static_cast<char>(random());
        f.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    // Only search takes a phrase after the database, hence the test on the first letter. A crash
    // would not give status 1.
    for (const char *command : {"check ", "search "}) {
        Result r = skerry_index(command + db() + (command[0] == 's' ? " nations" : ""));
        EXPECT_EQ(r.status, 1) << command << r.out;
        EXPECT_NE(r.out.find(shard), std::string::npos) << command << r.out;
    }
    std::filesystem::remove_all(shard);
    Result check = skerry_index("check " + db());
    EXPECT_EQ(check.status, 1);
    EXPECT_NE(check.out.find(shard + ": shard missing"), std::string::npos) << check.out;
}

} // namespace
