// Machine facts: a table of fixture trees (kernel release, cpuinfo texts, cpufreq, fake drm cards, machine-id), and
// the real machine's facts through the coredriver compared with uname, /proc/cpuinfo and /proc/meminfo.
#include "core/machinefacts.h"

#include "core/macrofuncs.h"
#include "support/testutil.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Card {
    const char *bootVga;
    const char *vendor;
    const char *device;
    const char *vram; // null: no memory file
};

struct Tree {
    const char *what;
    const char *osrelease;
    const char *cpuinfo;
    const char *maxFreq; // null: no cpufreq
    std::vector<Card> cards;
    const char *machineId;
    // expected
    const char *version;
    const char *cpuName;
    const char *cpuVendor;
    uint32_t speed; // 0: the query fails
    std::vector<std::string> types;
    std::string memoryList;
    bool hasGuid;
};

constexpr const char *kPciIds = "# pci.ids fixture\n"
                                "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
                                "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
                                "\t\t1002 0e3a  Radeon RX 6900 XT\n"
                                "10de  NVIDIA Corporation\n"
                                "\t2204  GA102 [GeForce RTX 3090]\n"
                                "8086  Intel Corporation\n";

constexpr const char *kIntel = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 CPU @ "
                               "2.80GHz\ncpu MHz\t\t: 2793.437\n\nprocessor\t: 1\nvendor_id\t: Other\n";
constexpr const char *kAmd = "vendor_id : AuthenticAMD\nmodel name : AMD Ryzen 9\ncpu MHz : 0.000\n";

void WriteTree(const fs::path &root, const Tree &tree) {
    fs::create_directories(root / "proc/sys/kernel");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "usr/share/misc");
    xjqtest::WriteText(root / "usr/share/misc/pci.ids", kPciIds);
    if (tree.osrelease != nullptr)
        xjqtest::WriteText(root / "proc/sys/kernel/osrelease", tree.osrelease);
    xjqtest::WriteText(root / "proc/cpuinfo", tree.cpuinfo);
    if (tree.maxFreq != nullptr) {
        fs::create_directories(root / "sys/devices/system/cpu/cpu0/cpufreq");
        xjqtest::WriteText(root / "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", tree.maxFreq);
    }
    for (size_t i = 0; i < tree.cards.size(); i++) {
        const fs::path device = root / ("sys/class/drm/card" + std::to_string(i)) / "device";
        fs::create_directories(device);
        xjqtest::WriteText(device / "boot_vga", tree.cards[i].bootVga);
        xjqtest::WriteText(device / "vendor", tree.cards[i].vendor);
        xjqtest::WriteText(device / "device", tree.cards[i].device);
        if (tree.cards[i].vram != nullptr)
            xjqtest::WriteText(device / "mem_info_vram_total", tree.cards[i].vram);
    }
    if (tree.machineId != nullptr)
        xjqtest::WriteText(root / "etc/machine-id", tree.machineId);
}

TEST(MachineFactsTest, FixtureTrees) {
    const Tree trees[] = {
        {"Debian kernel, Intel, cpufreq, one AMD card",
         "6.1.0-18-amd64\n",
         kIntel,
         "4700000\n",
         {{"1\n", "0x1002\n", "0x73bf\n", "17163091968\n"}},
         "0123456789abcdef0123456789abcdef\n",
         "6.1.0.18",
         "Intel(R) Core(TM) i7 CPU @ 2.80GHz",
         "GenuineIntel",
         4700,
         {"Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]"},
         "17163091968",
         true},
        {"plain release, speed from cpu MHz, second card not primary",
         "5.15.0",
         kIntel,
         nullptr,
         {{"1\n", "0x10de\n", "0x2204\n", nullptr}, {"0\n", "0x1002\n", "0x73bf\n", "1024\n"}},
         nullptr,
         "5.15.0.0",
         "Intel(R) Core(TM) i7 CPU @ 2.80GHz",
         "GenuineIntel",
         2793,
         {"NVIDIA Corporation GA102 [GeForce RTX 3090]"},
         "",
         false},
        {"release with a text suffix, no speed, unknown device",
         "6.8.0-rc3",
         kAmd,
         "0\n",
         {{"1\n", "0x8086\n", "0x9a49\n", nullptr}, {"1\n", "0xabcd\n", "0x0001\n", "2048"}},
         "",
         "6.8.0.0",
         "AMD Ryzen 9",
         "AuthenticAMD",
         0,
         {"Intel Corporation", "PCI abcd:0001"},
         "2048",
         false},
        {"no release", nullptr, "", nullptr, {}, nullptr, "", "", "", 0, {}, "", false},
    };
    for (const Tree &tree : trees) {
        SCOPED_TRACE(tree.what);
        xjqtest::TempFolder root("machinefacts");
        WriteTree(root.Path(), tree);
        Platform_SetMachineFactsRoot(root.Path().c_str());
        EXPECT_EQ(Platform_GetOSVersionText(), tree.version);
        EXPECT_EQ(Platform_GetCpuName(), tree.cpuName);
        EXPECT_EQ(Platform_GetCpuVendor(), tree.cpuVendor);
        uint32_t speed = 99;
        EXPECT_EQ(Platform_GetCpuSpeed(&speed), tree.speed != 0);
        EXPECT_EQ(speed, tree.speed);
        for (size_t i = 0; i <= tree.types.size(); i++)
            EXPECT_EQ(Platform_GetVideoCardType(static_cast<int32_t>(i)), i < tree.types.size() ? tree.types[i] : "");
        EXPECT_EQ(Str_JoinDisplayDevices(), tree.memoryList);
        std::string value;
        std::string argument = "0";
        EXPECT_EQ(Platform_MacroProvider("videoCardMemory", argument.data(), value), !tree.memoryList.empty());
        EXPECT_EQ(value, tree.memoryList.substr(0, tree.memoryList.find(',')));
        const std::string guid = Platform_GetMachineGuid();
        EXPECT_EQ(!guid.empty(), tree.hasGuid);
        if (tree.hasGuid) {
            EXPECT_EQ(guid.size(), 36u);
            EXPECT_EQ(guid.find("0123456789abcdef"), std::string::npos) << "the machine id must not show";
            EXPECT_EQ(guid, Platform_GetMachineGuid());
        }
    }
    Platform_SetMachineFactsRoot(nullptr);
}

TEST(MachineFactsTest, SystemFactsMacrosThroughTheCoredriver) {
    xjqtest::TempFolder dir("machinefacts");
    const std::string env = "HOME=" + dir.Path().string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                            " XDG_CONFIG_HOME=" + (dir / "config").string() +
                            " XDG_CACHE_HOME=" + (dir / "cache").string() + " ";
    std::string out = xjqtest::CommandOutput("printf '{systemVersion}\\n{cpuVendor}\\n{systemMemory}\\n{userName}\\n"
                                             "{directXVersion:x}|{moduleElevated}\\n' | " +
                                             env + xjqtest::ToolPath("coredriver").string() + " --expand");
    struct utsname names;
    ASSERT_EQ(uname(&names), 0);
    std::istringstream lines(out);
    std::string version, vendor, memory, user, rest;
    std::getline(lines, version);
    std::getline(lines, vendor);
    std::getline(lines, memory);
    std::getline(lines, user);
    std::getline(lines, rest);
    // The first three numbers are those of the kernel release.
    std::string release = names.release;
    std::string expectedStart = release.substr(0, release.find_first_not_of("0123456789."));
    EXPECT_EQ(version.compare(0, expectedStart.size(), expectedStart), 0) << version << " vs " << release;
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << version;

    const std::string cpuinfo = xjqtest::ReadText("/proc/cpuinfo");
    if (cpuinfo.find("vendor_id") != std::string::npos) {
        EXPECT_NE(cpuinfo.find("vendor_id\t: " + vendor + "\n"), std::string::npos) << vendor;
    }
    const std::string meminfo = xjqtest::ReadText("/proc/meminfo");
    const size_t at = meminfo.find("MemTotal:");
    ASSERT_NE(at, std::string::npos);
    const uint64_t kib = std::stoull(meminfo.substr(at + 9));
    EXPECT_EQ(std::stoull(memory), kib * 1024);
    EXPECT_FALSE(user.empty());
    EXPECT_EQ(rest, std::string("|") + (geteuid() == 0 ? "1" : "0"));
}

TEST(MachineFactsTest, ThemeAndOpenGLAnswerWithoutStopping) {
    const std::string theme = Platform_GetThemeName();
    EXPECT_TRUE(theme == "light" || theme == "dark") << theme;
    const std::string gl = Platform_QueryOpenGLVersion();
    EXPECT_TRUE(gl.empty() || (gl[0] >= '0' && gl[0] <= '9')) << gl;
}

} // namespace
