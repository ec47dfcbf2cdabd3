/*
 * Runs the draft command inside the test process on message fixtures and compares its exit status,
 * standard output and standard error with fixed text. draft() builds the argument vector and
 * captures both streams, so a test sees one run as a single ToolRun.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/draft.h"

namespace {

struct ToolRun {
    int status;
    std::string out, err;
};

// args is taken by value, so the pointers in argv refer to strings that live until the tool
// returns. The tool gets only the file names, without a program or command name in front.
ToolRun draft(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = skerry_index_draft(static_cast<int>(argv.size()), argv.data());
    return {status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

std::string fixture(const char *name) { return std::string(SKERRY_FIXTURE_DIR) + "/mime/" + name; }

TEST(DraftTool, PrintsEachDocumentInDraftFormat)
{
    ToolRun r = draft({fixture("iso-2022-jp"), fixture("html-shift_jis")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string first = "@author=山田太郎 <taro@example.jp>\n"
                        "@size=295\n"
                        "@title=日本語のテスト\n"
                        "@type=message/rfc822\n"
                        "content-transfer-encoding=7bit\n"
                        "content-type=text/plain; charset=ISO-2022-JP\n"
                        "from=山田太郎 <taro@example.jp>\n"
                        "mime-version=1.0\n"
                        "subject=日本語のテスト\n"
                        "\n"
                        "こんにちは、世界。\n"
                        "二つ目の段落です。\n"
                        "\t日本語のテスト\n";
    // An empty line ends one document before the next begins.
    ASSERT_EQ(r.out.substr(0, first.size() + 1), first + "\n");
    // The search starts behind the first document, so only text of the second can match.
    EXPECT_NE(r.out.find("\nお知らせ\n本日は晴天なり。\n\thtml sjis\n", first.size()),
              std::string::npos);
}

TEST(DraftTool, Errors)
{
    // The unreadable file comes first on purpose: the one after it must still be printed, though
    // the status stays 1.
    ToolRun missing = draft({fixture("no-such-message"), fixture("html")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "skerry-index: " + fixture("no-such-message") + ": No such file or directory\n");
    EXPECT_NE(missing.out.find("@title=html message\n"), std::string::npos);

    ToolRun directory = draft({SKERRY_FIXTURE_DIR});
    EXPECT_EQ(directory.status, 1);
    EXPECT_EQ(directory.err, std::string("skerry-index: ") + SKERRY_FIXTURE_DIR + ": Is a directory\n");

    ToolRun usage = draft({});
    // Wrong usage has its own status, apart from the 1 given for files that cannot be read.
    EXPECT_EQ(usage.status, 64);
    EXPECT_EQ(usage.err, "usage: skerry-index draft FILE...\n");
}

} // namespace
