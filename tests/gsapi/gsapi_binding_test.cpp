// Which interpreter library the host binds: the candidates beside the running
// executable and then the platform's search, the revision test and the
// required entry points. Each case copies the probe program into a fresh
// folder, next to the fake library under test, and points the library search
// path at a second folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_program.h"
#include "temporary_folder.h"

namespace Nerix::Test {
namespace {


std::string FakeLibrary(const std::string &variant) {
    return std::string(NERIX_FAKEGS_DIR) + "/" + variant + "/" + NERIX_GS_LIBRARY_NAME;
}

struct BindCase {
    const char *beside;      // variant placed beside the probe, or nullptr
    const char *onSearch;    // variant on the library search path, or nullptr
    const char *expected;    // product bound, or nullptr when nothing binds
};

class BindingTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindingTest, BindsTheFirstAcceptableCandidate) {
    const BindCase &c = GetParam();
    TemporaryFolder folder("bind");
    ASSERT_FALSE(folder.Path().empty());
    std::filesystem::create_directory(folder / "beside");
    std::filesystem::create_directory(folder / "search");
    std::string probe = folder / "beside/probe";
    std::filesystem::copy_file(NERIX_GSAPI_PROBE, probe);
    std::string besidePath = folder / (std::string("beside/") + NERIX_GS_LIBRARY_NAME);
    std::string searchPath = folder / (std::string("search/") + NERIX_GS_LIBRARY_NAME);
    if (c.beside != nullptr) std::filesystem::copy_file(FakeLibrary(c.beside), besidePath);
    if (c.onSearch != nullptr) std::filesystem::copy_file(FakeLibrary(c.onSearch), searchPath);

    ProcessResult result = RunProgram({probe}, {.environment = {{"LD_LIBRARY_PATH", folder / "search"}}});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    if (c.expected == nullptr) {
        EXPECT_NE(result.output.find("bound=0 product=-"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("loaded "), std::string::npos) << result.output;
    } else {
        std::string bound = std::string("bound=1 product=fakegs-") + c.expected;
        EXPECT_NE(result.output.find(bound), std::string::npos) << result.output;
        // A bound host answers a second BindLibrary without asking the library again.
        EXPECT_NE(result.output.find("again=1 asked=1"), std::string::npos) << result.output;
        // Only the accepted library stays loaded: a rejected one was released,
        // and the platform's search is not tried once the first candidate binds.
        bool fromBeside = c.beside != nullptr && std::string(c.beside) == c.expected;
        std::string loaded = "loaded " + (fromBeside ? besidePath : searchPath) + "\n";
        std::string other = "loaded " + (fromBeside ? searchPath : besidePath) + "\n";
        EXPECT_NE(result.output.find(loaded), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find(other), std::string::npos) << result.output;
    }
    // Shutdown unloads what was bound.
    EXPECT_EQ(result.output.find("mapped "), std::string::npos) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, BindingTest,
    ::testing::Values(
        BindCase{"rev662", "revlarge", "rev662"},
        BindCase{"revlarge", "rev662", "revlarge"},
        BindCase{"rev661", "rev662", "rev662"},
        BindCase{"revfail", "rev662", "rev662"},
        BindCase{"no_set_poll", "rev662", "rev662"},
        BindCase{"no_run_string_end", "rev662", "rev662"},
        BindCase{"no_run_string_with_length", "rev662", "rev662"},
        BindCase{nullptr, "revlarge", "revlarge"},
        BindCase{"rev661", "rev661", nullptr},
        BindCase{"no_run_string_with_length", "revfail", nullptr},
        BindCase{nullptr, "no_set_poll", nullptr}),
    [](const ::testing::TestParamInfo<BindCase> &info) {
        auto part = [](const char *variant) { return std::string(variant != nullptr ? variant : "none"); };
        return part(info.param.beside) + "_then_" + part(info.param.onSearch);
    });

// A path that does not fit the 200-byte buffer names no folder to trust: only
// the platform's search is tried.
TEST(BindingLongPath, SkipsTheFolderOfAnExecutablePathThatDoesNotFit) {
    TemporaryFolder folder("long");
    std::string deep = folder.Path();
    while (deep.size() < 220) deep += "/folder-of-a-long-path";
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory(folder / "search");
    std::string probe = deep + "/probe";
    std::filesystem::copy_file(NERIX_GSAPI_PROBE, probe);
    std::filesystem::copy_file(FakeLibrary("rev662"), deep + "/" + NERIX_GS_LIBRARY_NAME);
    std::filesystem::copy_file(FakeLibrary("revlarge"), folder / (std::string("search/") + NERIX_GS_LIBRARY_NAME));
    ProcessResult result = RunProgram({probe}, {.environment = {{"LD_LIBRARY_PATH", folder / "search"}}});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("bound=1 product=fakegs-revlarge"), std::string::npos) << result.output;
}

TEST(BindingRealLibrary, BindsTheInstalledInterpreter) {
    TemporaryFolder folder("real");
    std::string probe = folder / "probe";
    std::filesystem::copy_file(NERIX_GSAPI_PROBE, probe);
    ProcessResult result = RunProgram({probe}, {.environment = {{"LD_LIBRARY_PATH", ""}}});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("bound=1 product=GPL Ghostscript revision=10"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("again=1"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("mapped "), std::string::npos) << result.output;
}

}  // namespace
}  // namespace Nerix::Test
