// tsan
// Erasing a tree by folder descriptors: links removed as links, read-only folders emptied, names the path layer
// would misread left alone, and a folder swapped for a link to another place while the erase runs never leads the
// erase there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform-file.h"
#include "core/platform.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

class EraseTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(D() / "outside/deep");
        xjqtest::WriteText(D() / "outside/keep.txt", "keep");
        xjqtest::WriteText(D() / "outside/deep/keep.txt", "keep");
    }
    const fs::path &D() const { return folder_.Path(); }
    void ExpectOutsideIntact() {
        EXPECT_EQ(xjqtest::ReadText(D() / "outside/keep.txt"), "keep");
        EXPECT_EQ(xjqtest::ReadText(D() / "outside/deep/keep.txt"), "keep");
    }
    xjqtest::TempFolder folder_{"erasetree"};
};

TEST_F(EraseTreeTest, RemovesTheTreeAndLinksAsLinks) {
    fs::create_directories(D() / "tree/a/b");
    xjqtest::WriteText(D() / "tree/a/b/file", "x");
    fs::create_directory_symlink(D() / "outside", D() / "tree/a/out");
    fs::create_symlink("../../outside/keep.txt", D() / "tree/a/b/rel");
    chmod((D() / "tree/a/b").c_str(), 0555);
    ASSERT_TRUE(Platform_EraseTree((D() / "tree").c_str()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(D() / "tree")));
    ExpectOutsideIntact();

    // Neither a link to a folder nor a file is a tree.
    fs::create_directory_symlink(D() / "outside", D() / "link");
    EXPECT_FALSE(Platform_EraseTree((D() / "link").c_str()));
    EXPECT_FALSE(Platform_EraseTree((D() / "outside/keep.txt").c_str()));
    EXPECT_FALSE(Platform_EraseTree((D() / "missing").c_str()));
    EXPECT_TRUE(Platform_IsErrorMissing(Platform_GetLastError()));
    ExpectOutsideIntact();

    // A name that the path layer would read as "../../outside/keep.txt" stays, and the erase says so.
    fs::create_directories(D() / "tree2/a");
    xjqtest::WriteText(D() / "tree2/a/..\\..\\outside\\keep.txt", "inside");
    EXPECT_FALSE(Platform_EraseTree((D() / "tree2").c_str()));
    EXPECT_EQ(xjqtest::ReadText(D() / "tree2/a/..\\..\\outside\\keep.txt"), "inside");
    ExpectOutsideIntact();
}

// Another thread keeps turning tree/sub from a folder into a link to the outside folder and back while the tree is
// erased: whatever the timing, the outside folder keeps its files.
TEST_F(EraseTreeTest, AFolderSwappedForALinkDuringTheEraseIsNeverEntered) {
    for (int round = 0; round < 200; ++round) {
        fs::create_directories(D() / "tree");
        for (int i = 0; i < 20; ++i)
            xjqtest::WriteText(D() / "tree" / ("f" + std::to_string(i)), "x");
        fs::create_directories(D() / "tree/sub");
        xjqtest::WriteText(D() / "tree/sub/inner", "x");
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const std::string sub = (D() / "tree/sub").string();
            const std::string aside = (D() / "aside").string();
            const std::string outside = (D() / "outside").string();
            for (int i = 0; i < 1000 && !stop.load(); ++i) {
                if (rename(sub.c_str(), aside.c_str()) == 0) {
                    const bool linked = symlink(outside.c_str(), sub.c_str()) == 0;
                    std::this_thread::yield();
                    if (linked && unlink(sub.c_str()) != 0)
                        break;
                    if (rename(aside.c_str(), sub.c_str()) != 0)
                        break;
                }
            }
        });
        Platform_EraseTree((D() / "tree").c_str());
        stop = true;
        swapper.join();
        ExpectOutsideIntact();
        std::error_code ignored;
        fs::remove(D() / "tree/sub", ignored); // a link the swapper left
        fs::remove_all(D() / "aside", ignored);
        fs::remove_all(D() / "tree", ignored);
        if (HasFailure())
            break;
    }
}

} // namespace
