// Every seed of every fuzz target runs as an ordinary test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/FuzzTargets.h"

namespace {

// Feeds each entry of one corpus directory, as raw bytes, to a fuzz target; a broken invariant
// aborts the whole test process instead of failing one case.
void ReplayCorpus(const char* name, int (*target)(const std::uint8_t*, std::size_t))
{
    const std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS_DIR) / name;
    // Stops here because directory_iterator would throw on a missing directory.
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++replayed;
    }
    // Without this count, a directory with no seeds would pass having tested nothing.
    EXPECT_GT(replayed, 0u) << "empty corpus " << dir;
}

TEST(FuzzSeeds, ReceivePath) { ReplayCorpus("receive", FuzzReceivePath); }
TEST(FuzzSeeds, IntegerText) { ReplayCorpus("integer", FuzzIntegerText); }
TEST(FuzzSeeds, ValuesReg) { ReplayCorpus("values_reg", FuzzValuesReg); }
TEST(FuzzSeeds, LinkHook) { ReplayCorpus("link_hook", FuzzLinkHook); }

} // namespace
