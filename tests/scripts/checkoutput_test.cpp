// The build's check that every output passes the writer (scripts/check-output.sh): it passes on the tree, and fails
// on a probe source of a tier or a tool that writes to a standard stream or masks a secret itself, naming the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(XJQ_TEST_DATA_DIR) / ".." / "..";
const std::string kScript = (kSource / "scripts" / "check-output.sh").string();

TEST(CheckOutput, PassesOnTheTree) {
    EXPECT_EQ(xjqtest::CommandOutput(kScript + " " + kSource.string() + " 2>&1; echo $?"), "0\n");
}

TEST(CheckOutput, FailsOnAProbeThatWritesOrMasksItself) {
    const struct {
        const char *file;
        const char *line;
        bool refused;
    } rows[] = {
        {"core/probe.cpp", "    fprintf(stderr, \"failed %s\\n\", name);", true},
        {"net/probe.cpp", "    std::fprintf( stderr, \"x\");", true},
        {"host/probe.cpp", "    std::cerr << text;", true},
        {"tools/probe.cpp", "    printf(\"%d\\n\", n);", true},
        {"workflow/probe.cpp", "    puts(text);", true},
        {"skin/probe.cpp", "    write(2, text, size);", true},
        {"base/probe.cpp", "    ::write(STDOUT_FILENO, text, size);", true},
        {"browser/probe.cpp", "    fwrite(body, 1, size, stdout);", true},
        {"crypto/probe.cpp", "    const std::string shown = Redact_Text(line);", true},
        {"core/linux/probe.cpp",
         "    Platform_WriteFileDescriptor(Platform_GetStdHandle(PlatformStdHandle_Error), t, n);", true},
        // What only names them, and what writes through the writer or into a buffer, passes.
        {"core/probe.cpp", "    // printf(\"...\") and fprintf(stderr, ...) are not used here", false},
        {"core/probe.cpp", "    LOG_ERROR(\"fprintf(stderr, failed\");", false},
        {"core/probe.cpp", "    snprintf(buffer, sizeof buffer, \"%d\", n); Str_Printf(text, \"x\");", false},
        {"tools/probe.cpp", "    Output_Error(\"failed %s\", name); Output_Payload(body, size);", false},
        {"core/probe.cpp", "    Platform_WriteFileDescriptor(fd, text, size); file.write(text, size);", false},
    };
    for (const auto &row : rows) {
        xjqtest::TempFolder root("checkoutput");
        const fs::path probe = root / row.file;
        fs::create_directories(probe.parent_path());
        std::ofstream(probe) << "void Probe() {\n" << row.line << "\n}\n";
        const std::string said =
            xjqtest::CommandOutput(kScript + " " + root.Path().string() + " 2>&1; echo \"exit $?\"");
        EXPECT_EQ(said.ends_with("exit 1\n"), row.refused) << row.line << "\n" << said;
        if (row.refused)
            EXPECT_NE(said.find(std::string(row.file) + ":2:"), std::string::npos) << said;
    }
}

} // namespace
