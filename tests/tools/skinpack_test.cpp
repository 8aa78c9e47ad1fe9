// skinpack from outside: a sealed skin embedded by objcopy into a copy of an executable extracts to the tree it was
// made from (diff -r), so does the folder itself, and stores that do not load are refused with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

class SkinpackTest : public xjqtest::FolderTest {
protected:
    SkinpackTest() : FolderTest("xjq_skinpack.") {}

    // Runs the command with standard error joined to standard output; the exit code, the output in *out.
    int Run(const std::string &command, std::string *out = nullptr) {
        const std::string text = xjqtest::CommandOutput(command + " 2>&1; echo \"exit=$?\"");
        const size_t at = text.rfind("exit=");
        if (out != nullptr)
            *out = text.substr(0, at);
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + 5));
    }

    const std::string skinpack_ = xjqtest::ToolPath("skinpack").string();
    const std::string tree_ = (fs::path(XJQ_TEST_DATA_DIR) / "skin" / "tree").string();
};

TEST_F(SkinpackTest, EmbeddedSkinExtractsToTheSameTree) {
    ASSERT_EQ(Run(skinpack_ + " " + tree_ + " " + P("skin.store")), 0);
    ASSERT_EQ(Run("cp /bin/true " + P("program") + " && objcopy --add-section .skinstore=" + P("skin.store") + " " +
                  P("program")),
              0);
    for (const char *store : {"program", "skin.store"}) {
        const std::string out = P(std::string("out-") + store);
        EXPECT_EQ(Run(skinpack_ + " --extract " + P(store) + " " + out), 0) << store;
        EXPECT_EQ(Run("diff -r " + tree_ + " " + out), 0) << store;
    }
    EXPECT_EQ(Run(skinpack_ + " --extract " + tree_ + " " + P("out-folder")), 0);
    EXPECT_EQ(Run("diff -r " + tree_ + " " + P("out-folder")), 0);
}

TEST_F(SkinpackTest, StoresThatDoNotLoadAreRefusedWithTheReason) {
    ASSERT_EQ(Run("cp /bin/true " + P("bare") + " && cd " + tree_ + " && zip -qr " + P("plain.zip") + " ."), 0);
    const struct {
        const char *store, *reason;
    } rows[] = {{"bare", "an ELF file without a stored skin"}, {"plain.zip", "a plain zip archive"}};
    for (const auto &row : rows) {
        std::string out;
        EXPECT_EQ(Run(skinpack_ + " --extract " + P(row.store) + " " + P("out"), &out), 1) << row.store;
        EXPECT_NE(out.find("is refused as a skin store: " + std::string(row.reason)), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(P("out")));
    EXPECT_EQ(Run(skinpack_), 2);
}

} // namespace
