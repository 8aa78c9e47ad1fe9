// The InteropLoad and InteropUnload task types with the test plug-in (built by CMake, signed by tools/elfsign): the
// options it receives, the order of the workflow's handler notifications around its load and unload, and the files
// that must not load: unsigned, or swapped in after the check passed.
#include "workflow/tasks/interoptasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "core/interop.h"
#include "crypto/auth.h"
#include "support/cryptofixtures.h"
#include "support/signedfiles.h"
#include "workflow/tasks/workflowfixture.h"

namespace {

std::filesystem::path gSwapFrom; // the file the checked hook moves over the checked path

class InteropTaskTest : public tasktest::WorkflowTaskTest {
protected:
    void SetUp() override {
        // The platform store trusts the test PKI's root.
        xjqtest::UseTestRoot();
        WorkflowTaskTest::SetUp();
        Auth_Start();
        NotificationCenter_AddObserver(nullptr, nullptr, this, OnAny);
        for (const char *name : {"signed.so", "unsigned.so", "swapped.so", "other.so"})
            std::filesystem::copy_file(XJQ_TEST_PLUGIN_PATH, folder / name);
        ASSERT_EQ(xjqtest::SignElf(folder / "signed.so"), 0);
        ASSERT_EQ(xjqtest::SignElf(folder / "swapped.so"), 0);
        ASSERT_EQ(xjqtest::SignElf(folder / "other.so", false), 0);
    }
    void TearDown() override {
        WorkflowApp_SetInteropCheckedHook(nullptr);
        NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnAny);
        Auth_Stop();
        WorkflowTaskTest::TearDown();
    }
    static bool OnAny(void *user, const char *sender, const char *notification, const char *, Dictionary *info) {
        InteropTaskTest *self = static_cast<InteropTaskTest *>(user);
        const std::string name = std::string(sender) + "." + notification;
        if (strcmp(sender, "Interop") == 0) {
            bool successful = false;
            Dictionary_GetBooleanByKey(info, "successful", &successful);
            self->seen.push_back(name + (successful ? ":true" : ":false"));
        } else if (name == "Workflow.RegisterTaskHandlers" || name == "Workflow.UnregisterTaskHandlers") {
            const char *interop = nullptr;
            Dictionary_GetStringByKey(info, "interop", &interop);
            // How many libraries are loaded while the workflow hears of it.
            self->seen.push_back(name + ":" + (interop != nullptr ? interop : "?") + ":" +
                                 std::to_string(Interop_GetLibraryCount()));
        } else if (name == "TestPlugin.Unload") {
            self->seen.push_back(name);
        }
        return true;
    }
    std::string Seen() {
        std::string text;
        for (const std::string &entry : seen)
            text += (text.empty() ? "" : " ") + entry;
        seen.clear();
        return text;
    }
    std::string Path(const char *name) const { return (folder / name).string(); }
    // The options the plug-in loaded from the path was given.
    static std::string Options() {
        std::string id;
        if (!Interop_NewInstance("Test.Echo", &id, nullptr, nullptr, nullptr))
            return "no instance";
        std::ostringstream out;
        Interop_InvokeJson(id.c_str(), R"({"method":"options"})", &out);
        Interop_ReleaseInstance(id.c_str());
        return out.str();
    }

    xjqtest::TempFolder folder{"interoptask"};
    std::vector<std::string> seen;
};

TEST_F(InteropTaskTest, ATrustedLibraryLoadsWithItsOptionsAndUnloadsAfterItsHandlers) {
    Load(R"({"load": {"type": "InteropLoad", "name": "billing", "path": ")" + Path("signed.so") +
         R"(", "store": "platform", "endpoint": "https://{host}/api", "Type": "x", "nested": {"a": 1}},
             "unload": {"type": "InteropUnload", "name": "billing", "path": ")" +
         Path("signed.so") + R"("}})");
    Workflow_SetMacro(workflow, "host", "billing.example");
    EXPECT_EQ(Run("load"), "load\n");
    EXPECT_EQ(Seen(), "Interop.Load:true Workflow.RegisterTaskHandlers:billing:1");
    const std::string options = Options();
    EXPECT_NE(options.find("billing.endpoint=https://billing.example/api"), std::string::npos) << options;
    EXPECT_NE(options.find("billing.store=platform"), std::string::npos) << options;
    for (const char *own : {"billing.name", "billing.type", "billing.Type", "billing.path", "billing.nested"})
        EXPECT_EQ(options.find(own), std::string::npos) << own << " in " << options;

    EXPECT_EQ(Run("unload"), "unload\n");
    // The library goes in a later sweep of the interop layer, as the main loop runs them.
    EXPECT_TRUE(xjqtest::PumpNotificationsUntil([&] {
        Interop_RemoveReleased();
        usleep(1000);
        return seen.size() >= 3 && Interop_GetLibraryCount() == 0;
    }));
    // The workflow drops the handlers while the library is still there; its unload entry runs after.
    EXPECT_EQ(Seen(), "Workflow.UnregisterTaskHandlers:billing:1 Interop.Unload:true TestPlugin.Unload");
    EXPECT_EQ(Interop_GetLibraryCount(), 0);
}

TEST_F(InteropTaskTest, UntrustedOrChangedFilesDoNotLoad) {
    Load(R"({"unsigned": {"type": "InteropLoad", "name": "u", "path": ")" + Path("unsigned.so") +
         R"(", "store": "platform"},
             "other": {"type": "InteropLoad", "name": "o", "path": ")" +
         Path("other.so") + R"(", "store": "platform"},
             "default": {"type": "InteropLoad", "name": "d", "path": ")" +
         Path("signed.so") + R"("},
             "swapped": {"type": "InteropLoad", "name": "s", "path": ")" +
         Path("swapped.so") + R"(", "store": "platform"},
             "noPath": {"type": "InteropLoad", "name": "n"},
             "unknown": {"type": "InteropUnload", "name": "x", "path": ")" +
         Path("none.so") + R"("}})");
    EXPECT_EQ(Run("unsigned"), "unsigned!Interop_Error_Authenticate\n");
    // The handlers are announced whatever the result, so registrations keep the order of the requests.
    EXPECT_EQ(Seen(), "Interop.Load:false Workflow.RegisterTaskHandlers:u:0");
    EXPECT_EQ(Run("other"), "other!Interop_Error_Authenticate\n");
    // The application's interop store trusts nothing unless configured.
    EXPECT_EQ(Run("default"), "default!Interop_Error_Authenticate\n");
    EXPECT_EQ(Run("noPath"), "noPath!Task_Error_MissingArg\n");
    EXPECT_EQ(Run("unknown"), "unknown!Interop_Error_Unload\n");
    Seen();

    // Between the passed check and the load an unsigned file takes the path: what loads is the file that was
    // checked, which the path no longer names.
    gSwapFrom = folder / "unsigned.so";
    WorkflowApp_SetInteropCheckedHook([](const char *path) { std::filesystem::rename(gSwapFrom, path); });
    EXPECT_EQ(Run("swapped"), "swapped\n");
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    std::istringstream maps(xjqtest::ReadText("/proc/self/maps"));
    int mapped = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.find(Path("swapped.so")) == std::string::npos)
            continue;
        mapped++;
        EXPECT_NE(line.find("(deleted)"), std::string::npos) << line;
    }
    EXPECT_GT(mapped, 0);
    Interop_RemoveLibrary(Path("swapped.so").c_str());
}

} // namespace
