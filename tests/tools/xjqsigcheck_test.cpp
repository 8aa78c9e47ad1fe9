// xjqsigcheck from outside: its verdict and exit code on signed and unsigned files with the test root in the
// system trust store, and the data store it prints, written into a signed program after signing.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>

#include "crypto/elffile.h"
#include "support/signedfiles.h"

namespace fs = std::filesystem;

namespace {

// The code is -1 when the command could not be started or did not exit normally, so it cannot be
// mistaken for an exit code of the tool.
struct ToolRun {
    std::string out;
    int code;
};

// Runs xjqsigcheck with the arguments and the test root as the system's only trusted certificate.
ToolRun SigCheck(const std::string &arguments) {
    // Standard error is dropped because the tests compare the output exactly, to the last newline.
    const std::string command = "SSL_CERT_FILE=" + xjqtest::X509FixturePath("root.pem") + " " +
                                xjqtest::ToolPath("xjqsigcheck").string() + " " + arguments + " 2>/dev/null";
    ToolRun run;
    FILE *pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t count = 0;
    while (pipe != nullptr && (count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.out.append(buffer, count);
    // pclose waits for the command and returns a wait status, not the exit code: exit code 1
    // arrives as 256 on Linux, and WEXITSTATUS turns it back into 1.
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class XjqSigCheckTest : public ::testing::Test {
protected:
    xjqtest::TempFolder dir_{"xjqsigcheck"};
};

TEST_F(XjqSigCheckTest, VerdictsAndExitCodes) {
    const fs::path signedElf = xjqtest::MakeElfProgram(dir_.Path(), "signed");
    ASSERT_EQ(xjqtest::SignElf(signedElf), 0);
    struct Row {
        fs::path path;
        const char *out;
        int code;
    } rows[] = {
        {signedElf, "verified\n", 0},
        {xjqtest::MakeElfProgram(dir_.Path(), "unsigned"), "failed\n", 1},
    };
    for (const Row &row : rows) {
        const ToolRun run = SigCheck(row.path.string());
        EXPECT_EQ(run.out, row.out) << row.path;
        EXPECT_EQ(run.code, row.code) << row.path;
    }
    // Called without a file the tool exits with 2, which keeps a usage error apart from the
    // verdict "failed" with its 1.
    EXPECT_EQ(SigCheck("").code, 2);
}

TEST_F(XjqSigCheckTest, SignedPeImageVerifies) {
    ASSERT_EQ(xjqtest::SignPe(xjqtest::PeFixturePath("tiny32.exe"), dir_ / "signed.exe"), 0);
    const ToolRun run = SigCheck((dir_ / "signed.exe").string());
    EXPECT_EQ(run.out, "verified\n");
    EXPECT_EQ(run.code, 0);
}

TEST_F(XjqSigCheckTest, PrintsTheDataStoreWrittenAfterSigning) {
    const fs::path program = xjqtest::MakeElfProgram(dir_.Path(), "program", 256);
    ASSERT_EQ(xjqtest::SignElf(program), 0);
    EXPECT_EQ(SigCheck("--datastore " + program.string()).code, 1); // reserved, still empty

    // The place of the store is looked up in the signed file, since the bytes are written straight
    // into it there.
    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, program.c_str(), FileMode_Read | FileMode_ShareRead));
    uint64_t offset = 0;
    uint64_t size = 0;
    ASSERT_TRUE(ElfFile_FindDataStore(file, &offset, &size));
    File_Release(&file);
    {
        // Opening with both in and out keeps the existing content, where out alone would truncate
        // the program. The block closes the stream, so the bytes are flushed before the tool reads
        // the file.
        std::fstream io(program, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(offset));
        io << "XJQDATASTOREeyJhbGciOiJFUzI1NiJ9.e30.c2ln";
    }
    const ToolRun store = SigCheck("--datastore " + program.string());
    // Of the 41 characters written, the 29 after XJQDATASTORE are expected, without a newline.
    EXPECT_EQ(store.out, "eyJhbGciOiJFUzI1NiJ9.e30.c2ln");
    EXPECT_EQ(store.code, 0);
    // Filling the store must leave the earlier signature valid.
    EXPECT_EQ(SigCheck(program.string()).out, "verified\n");
}

} // namespace
