/*
 * Points WebAssets at a scratch folder through an environment variable and checks which names it
 * serves, what it reads and how it derives its version. The fixture builds that folder before a
 * test and deletes it afterwards, so a test sees just the files it wrote itself.
 */
#include "LoftsoundCore/Server/WebAssets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace loftsound {
namespace {

namespace fs = std::filesystem;

// The environment variable belongs to the whole process, so these tests must not run in parallel
// threads. The process id in the folder name keeps separate test processes apart.
class WebAssetsTests : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("loftsound-web-" + std::to_string(::getpid()));
        // Files left by an aborted run under the same process id would otherwise change the names
        // and the hash.
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "sub");
        ::setenv("LOFTSOUND_WEB_DIR", folder_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LOFTSOUND_WEB_DIR");
        fs::remove_all(folder_);
    }
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the next call reads it. A failed open goes unnoticed.
    void write(const std::string& name, const std::string& bytes) { std::ofstream(folder_ / name) << bytes; }

    fs::path folder_;
};

std::string hexPrefix(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // 8 digest bytes give 16 hex digits, plus the terminating zero.
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return text;
}

TEST_F(WebAssetsTests, ContentTypesAllowOnlyThePageAndTopLevelScripts) {
    EXPECT_EQ(WebAssets::contentType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(WebAssets::contentType("app.js"), "application/javascript; charset=utf-8");
    for (const char* name : {"sub/app.js", "style.css", "pair.html", "js", "", "index.htm"})
        EXPECT_FALSE(WebAssets::contentType(name)) << name;
}

TEST_F(WebAssetsTests, ReadsFilesOfTheFolderAndRefusesNamesLeavingIt) {
    write("index.html", "<html>");
    write("sub/app.js", "nested");
    EXPECT_EQ(WebAssets::asset("index.html"), "<html>");
    EXPECT_FALSE(WebAssets::asset("missing.js"));
    // The file exists, so it is the name that is refused.
    EXPECT_FALSE(WebAssets::asset("sub/app.js"));
    EXPECT_FALSE(WebAssets::asset(".."));
    EXPECT_FALSE(WebAssets::asset("sub")); // a folder is not a file
}

TEST_F(WebAssetsTests, VersionHashesTheWebFilesInNameOrder) {
    EXPECT_EQ(WebAssets::version(), hexPrefix("")) << "no files: digest of empty input";
    // Written out of name order, so the creation order can't pass for the sorted one.
    write("b.js", "B");
    write("a.js", "A");
    write("index.html", "I");
    write("pair.html", "P"); // not a web asset name
    write("style.css", "S"); // not either
    write("sub/c.js", "C");  // below a subfolder
    EXPECT_EQ(WebAssets::names(), (std::vector<std::string>{"a.js", "b.js", "index.html"}));
    EXPECT_EQ(WebAssets::version(), hexPrefix("ABI"));
}

} // namespace
} // namespace loftsound
