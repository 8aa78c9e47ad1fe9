// tsan
// Localisation: the fallback order of locale tables, overrides, the entries a table keeps and how they decode, the
// loaders, the localised message box, and lookups from another thread while tables load.
#include "skin/l10n.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "skin/skinfile.h"
#include "skin/ui/nativeui.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Checks text lookup by watching two things: the text that comes back and the table files asked
// for on the way. The fixture writes tables for several locales into a skin, fixes the system
// locale through LANG and installs a loader that notes each path before passing the request on. A
// test looks a key up and then drains the noted paths with TakeLoads, so an expected list covers
// only the loads since the last drain. Lookups on a second thread may load tables too, which is
// why the list has a lock.
std::mutex g_loadsLock;
std::vector<std::string> g_loads;

// The skin loader, with every path it is asked for recorded.
bool RecordingLoader(const char *path, L10nTable *table) {
    {
        // The inner block releases the lock before the skin is read, so one thread's load does not
        // keep another from noting its path.
        std::lock_guard<std::mutex> hold(g_loadsLock);
        g_loads.push_back(path);
    }
    return SkinApp_LoadTableFromSkin(path, table);
}

std::vector<std::string> TakeLoads() {
    std::lock_guard<std::mutex> hold(g_loadsLock);
    // The result is move-constructed while the lock is still held, and that leaves the shared
    // vector empty for the next drain.
    return std::move(g_loads);
}

class L10nTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        const fs::path locale = dir_ / "skin" / "locale";
        fs::create_directories(locale);
        xjqtest::WriteText(locale / "en.json", R"({"OnlyEn": "english only", "Host": "Host EN",
            "Host_Greeting": "Hello &amp; welcome", "Twice": "a &amp;amp; b", "Number": 5,
            "_HEADER_": "UNUSED", "_FOOTER_": "kept", "Menu": {"File": "File EN"}})");
        xjqtest::WriteText(locale / "en-US.yaml", R"({"Host": "Host US"})");
        // A ".yaml" table that breaks off: what it gave before breaking stays unless the ".json" table replaces it.
        xjqtest::WriteText(locale / "de.yaml", R"({"Host": "Host DE yaml", "Early": "from yaml", )");
        xjqtest::WriteText(locale / "de.json", R"({"Host": "Host DE", "Menu": {"File": "Datei"}})");
        xjqtest::WriteText(locale / "pt.json", R"({"Host": "Host PT"})");
        ASSERT_TRUE(SkinFile_LoadStore((dir_ / "skin").c_str()));
        // Both variables take precedence over LANG, so a value from the surrounding environment
        // would otherwise choose the locale.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        setenv("LANG", "de_AT.UTF-8", 1);
        // Reset comes before SetLoader because it puts the disk loader back; the other way round
        // the recording loader would be lost.
        L10n_Reset();
        L10n_SetLanguage("");
        L10n_SetLoader(RecordingLoader);
        TakeLoads();
    }
    void TearDown() override {
        L10n_Reset();
        L10n_SetLanguage("");
        SkinFile_UnloadStore();
        LogFileTest::TearDown();
    }

    xjqtest::TempFolder dir_{"xjq_l10n."};
};

TEST_F(L10nTest, SystemLocaleFallsBackToLanguageThenEnglish) {
    EXPECT_EQ(L10n_GetLanguage(), "de");
    EXPECT_EQ(L10n_GetCountry(), "AT");
    EXPECT_EQ(L10n_Localize("OnlyEn"), "english only");
    // "OnlyEn" is in no German table, so the whole chain is walked. A ".json" file is asked for
    // only when its ".yaml" did not load completely: de.yaml breaks off and de.json follows, while
    // en-US.yaml is whole and en-US.json is skipped.
    EXPECT_EQ(TakeLoads(),
              (std::vector<std::string>{"locale/de-AT.yaml", "locale/de-AT.json", "locale/de.yaml", "locale/de.json",
                                        "locale/en-US.yaml", "locale/en.yaml", "locale/en.json"}));
    EXPECT_EQ(L10n_Localize("Host"), "Host DE");
    EXPECT_EQ(L10n_Localize("Early"), "from yaml");
    EXPECT_EQ(L10n_Localize("Menu\\File"), "Datei");
    // A table is loaded once, found or not.
    EXPECT_EQ(L10n_Localize("Nowhere"), "Nowhere");
    EXPECT_TRUE(TakeLoads().empty());
    EXPECT_NE(TakeLog().find("Failed to localize (Nowhere)"), std::string::npos);
}

TEST_F(L10nTest, OverridesChooseTheTables) {
    // Rows share one state and run in order. "english" is cut to "eng" and "CHE1" to "CHE"; after
    // "pt-BR" the country falls back to AT from LANG. The last row asks only for the de-US files,
    // upper-cased in the path, because the row before already loaded the "de" tables.
    const struct {
        const char *setLanguage; // or null
        const char *setCountry;  // or null
        const char *language, *country, *host;
        std::vector<std::string> loads;
    } rows[] = {
        {"pt-BR",
         nullptr,
         "pt",
         "BR",
         "Host PT",
         {"locale/pt-BR.yaml", "locale/pt-BR.json", "locale/pt.yaml", "locale/pt.json"}},
        {"english",
         nullptr,
         "eng",
         "AT",
         "Host US",
         {"locale/eng-AT.yaml", "locale/eng-AT.json", "locale/eng.yaml", "locale/eng.json", "locale/en-US.yaml"}},
        {nullptr,
         "de-CHE1",
         "de",
         "CHE",
         "Host DE",
         {"locale/de-CHE.yaml", "locale/de-CHE.json", "locale/de.yaml", "locale/de.json"}},
        {nullptr, "us", "de", "us", "Host DE", {"locale/de-US.yaml", "locale/de-US.json"}},
    };
    for (const auto &row : rows) {
        if (row.setLanguage != nullptr)
            L10n_SetLanguage(row.setLanguage);
        if (row.setCountry != nullptr)
            L10n_SetCountry(row.setCountry);
        EXPECT_EQ(L10n_GetLanguage(), row.language);
        EXPECT_EQ(L10n_GetCountry(), row.country);
        EXPECT_EQ(L10n_Localize("Host"), row.host) << row.language << "-" << row.country;
        EXPECT_EQ(TakeLoads(), row.loads) << row.language << "-" << row.country;
    }
}

TEST_F(L10nTest, EntriesKeptAndDecodedOnce) {
    L10n_SetLanguage("en");
    EXPECT_EQ(L10n_Localize("Host_Greeting"), "Hello & welcome");
    // Decoded once: the second lookup does not decode what the first produced.
    EXPECT_EQ(L10n_Localize("Twice"), "a &amp; b");
    EXPECT_EQ(L10n_Localize("Twice"), "a &amp; b");
    // An entry that was not kept shows up as its own key: the "UNUSED" header and the number,
    // which is not a string.
    EXPECT_EQ(L10n_Localize("_HEADER_"), "_HEADER_");
    EXPECT_EQ(L10n_Localize("_FOOTER_"), "kept");
    EXPECT_EQ(L10n_Localize("Number"), "Number");
    EXPECT_EQ(L10n_Localize("Menu\\File"), "File EN");

    L10nTable table;
    // The "UNUSED" value is dropped for "_HEADER_" but kept for "_X", so a leading underscore
    // alone does not make an entry droppable. Keys are case-sensitive.
    L10n_AddEntry(&table, "_HEADER_", 1, "UNUSED");
    L10n_AddEntry(&table, "_HEADER_", 1, "used");
    L10n_AddEntry(&table, "_X", 1, "UNUSED");
    EXPECT_EQ(L10n_TableFind(&table, "_HEADER_").value_or("<none>"), "used");
    EXPECT_EQ(L10n_TableFind(&table, "_X").value_or("<none>"), "UNUSED");
    EXPECT_EQ(L10n_TableFind(&table, "_header_").value_or("<none>"), "<none>");
}

TEST_F(L10nTest, ResetGoesBackToTheDiskLoader) {
    // Loads the German table first, so the different text after the reset also shows that loaded
    // tables are dropped.
    EXPECT_EQ(L10n_Localize("Host"), "Host DE");
    TakeLoads();
    // The disk loader reads "locale/..." against the working folder: here, a table of its own.
    const fs::path disk = dir_ / "disk";
    fs::create_directories(disk / "locale");
    xjqtest::WriteText(disk / "locale" / "de.json", R"({"Host": "Host from disk"})");
    const fs::path before = fs::current_path();
    fs::current_path(disk);
    L10n_Reset();
    EXPECT_EQ(L10n_Localize("Host"), "Host from disk");
    fs::current_path(before);
    EXPECT_TRUE(TakeLoads().empty());
}

TEST_F(L10nTest, MessageBoxShowsLocalisedTexts) {
    Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_CMDLINE);
    L10n_Get();
    L10n_SetLanguage("en");
    TakeLog();
    // The logged box is answered without a user: a yes/no box gives IDNO, an OK box 0.
    EXPECT_EQ(L10n_LocalizedMessageBox(HWND(), "Host_Greeting", "Host", MB_YESNO), IDNO);
    EXPECT_EQ(L10n_LocalizedMessageBox(HWND(), "Host_Unknown", nullptr, MB_OK), 0);
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Host EN: Hello & welcome"), std::string::npos) << log;
    EXPECT_NE(log.find(": Host_Unknown"), std::string::npos) << log;
}

// The dialog thread localises while the main thread changes the language and loads tables.
TEST_F(L10nTest, LookupsFromAnotherThreadWhileTablesLoad) {
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread dialog([&] {
        while (!stop.load()) {
            const std::string text = L10n_Localize("Host");
            // Between a reset and the loader's return the disk loader finds nothing: the key comes back.
            if (text != "Host DE" && text != "Host PT" && text != "Host")
                wrong++;
        }
    });
    for (int i = 0; i < 30; i++) {
        L10n_SetLanguage(i % 2 == 0 ? "pt-BR" : "de-AT");
        L10n_Reset();
        L10n_SetLoader(RecordingLoader);
        // Neither the "pt" nor the "de" table has this key, so each round goes on to the English
        // tables while the other thread looks up "Host".
        EXPECT_NE(L10n_Localize("OnlyEn"), "");
    }
    stop = true;
    dialog.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
