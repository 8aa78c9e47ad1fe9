// Localisation: the process-wide record of locale tables and overrides, the table loaders over the JSON reader, and
// the localised message box.
#include "skin/l10n.h"

#include <mutex>

#include "core/check.h"
#include "core/clocks.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/skinfile.h"
#include "skin/ui/nativeui.h"
#include "workflow/task.h"

namespace {

constexpr const char *kFolder = "locale";
// Tried in this order after the user's own locales, so a text in "en-US" wins over one in "en".
constexpr const char *kFallbacks[] = {"en-US", "en"};
constexpr const char *kUnused = "UNUSED";
constexpr size_t kOverrideLength = 3;
constexpr double kSystemValueLifetime = 5.0;

// One lock guards every field. The functions ending in Locked expect the caller to hold it, and
// they may take the lock of SystemValues inside it, so code needing both must take them in that
// order.
struct L10n {
    std::mutex lock;
    L10nLoader loader = L10n_LoadTableFromDisk;
    std::map<std::string, L10nTable> tables;
    std::string language; // overrides, at most 3 characters; empty: the system's
    std::string country;
    std::string folder = kFolder;
};

// A value read from the system and kept for a while.
struct SystemValue {
    std::string value;
    double readAt = -1;
};

struct SystemValues {
    std::mutex lock;
    SystemValue language;
    SystemValue country;
};

SystemValues &TheSystemValues() {
    static SystemValues values;
    return values;
}

// Reads the value through the callback when it has not been read yet or is 5 seconds old, and
// otherwise serves the copy: read at 100.0, it is reused at 104.9 and read again at 105.0. The
// lock is held during the read, so a second thread waits for the fresh value.
std::string Cached(SystemValue &cached, std::string (*read)()) {
    SystemValues &values = TheSystemValues();
    std::lock_guard<std::mutex> hold(values.lock);
    const double now = Time_GetMonotonic();
    if (cached.readAt < 0 || now - cached.readAt >= kSystemValueLifetime) {
        cached.value = read();
        cached.readAt = now;
    }
    return cached.value;
}

// The static's initialiser runs once even when threads race to it. The record is not deleted, so a
// text can still be localised while other statics are being destroyed at exit.
L10n &Record() {
    static L10n *record = [] {
        NativeUI_SetMessageBoxHandler(L10n_LocalizedMessageBox);
        return new L10n();
    }();
    return *record;
}

std::string Cut(std::string_view text) {
    return std::string(text.substr(0, kOverrideLength));
}

// Stores the string nodes of a locale document under their paths.
class TableBuilder : public JsonNodeHandler {
public:
    explicit TableBuilder(L10nTable *table) : table_(table) {}
    bool OnNode(Json *, std::string_view path, uint8_t mode, std::string_view token, int64_t, int64_t,
                int32_t *) override {
        L10n_AddEntry(table_, path, mode, token);
        return true;
    }

private:
    L10nTable *table_;
};

bool ParseTable(Stream *stream, L10nTable *table) {
    Json json;
    Json_Init(&json, nullptr, false);
    TableBuilder builder(table);
    Json_SetNodeHandler(&json, &builder);
    return Json_ParseStreamBuffered(&json, stream);
}

std::string LanguageLocked(L10n &record) {
    return !record.language.empty() ? record.language : Cached(TheSystemValues().language, Platform_GetLanguageName);
}

std::string CountryLocked(L10n &record) {
    return !record.country.empty() ? record.country : Cached(TheSystemValues().country, Platform_GetCountryName);
}

// The empty table goes into the map before the loader runs, so a locale without files is tried
// once and then remembered as empty until L10n_Reset. The loader is called with record.lock held:
// it must not call back into functions here that take the lock, since std::mutex is not recursive.
std::optional<std::string> LookupLocked(L10n &record, const std::string &locale, const char *key) {
    auto found = record.tables.find(locale);
    if (found == record.tables.end()) {
        found = record.tables.emplace(locale, L10nTable()).first;
        const std::string yaml = record.folder + "/" + locale + ".yaml";
        if (!record.loader(yaml.c_str(), &found->second)) {
            const std::string json = record.folder + "/" + locale + ".json";
            record.loader(json.c_str(), &found->second);
        }
    }
    return L10n_TableFind(&found->second, key);
}

// "lang-COUNTRY" sets both overrides; a text without '-' sets the language (clearing the country) or the country.
void SetOverrides(const char *text, bool language) {
    CHECK_POINTER(text);
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    const std::string_view value(text);
    // The first dash splits the text: "en-US" gives "en" and "US", "zh-Hans-CN" gives "zh" and
    // "Han". An empty part, as in "-US", leaves that override empty, so the system's value applies
    // again.
    const size_t dash = value.find('-');
    if (dash != std::string_view::npos) {
        record.language = Cut(value.substr(0, dash));
        record.country = Cut(value.substr(dash + 1));
    } else if (language) {
        record.language = Cut(value);
        record.country.clear();
    } else {
        record.country = Cut(value);
    }
}

} // namespace

void L10n_Get() {
    Record();
}

std::string L10n_Localize(const char *key) {
    CHECK_POINTER(key);
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    // Locale names are map keys and parts of file names, so their case is made uniform: "DE" and
    // "at" become "de-AT". The search then goes through "de-AT", "de", "en-US" and "en" and stops
    // at the first table that has the key.
    const std::string language = Str_ToLowerCopy(LanguageLocked(record));
    const std::string country = Str_ToUpperCopy(CountryLocked(record));
    std::vector<std::string> locales;
    // A locale name with an empty part names no table.
    if (!language.empty() && !country.empty())
        locales.push_back(language + "-" + country);
    if (!language.empty())
        locales.push_back(language);
    for (const char *fallback : kFallbacks)
        locales.push_back(fallback);
    for (const std::string &locale : locales) {
        std::optional<std::string> text = LookupLocked(record, locale, key);
        if (text)
            return *text;
    }
    LOG_DEBUG("Failed to localize (%s)", key);
    return key;
}

// L10n_Localize reports a miss by returning the key, so a table text equal to its key counts as a
// miss here too.
std::string L10n_LocalizeError(const char *key) {
    std::string text = L10n_Localize(key);
    return text == key ? Task_DescribeErrorId(key) : text;
}

std::string L10n_GetLanguage() {
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    return LanguageLocked(record);
}

std::string L10n_GetCountry() {
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    return CountryLocked(record);
}

void L10n_SetLanguage(const char *text) {
    SetOverrides(text, true);
}

void L10n_SetCountry(const char *text) {
    SetOverrides(text, false);
}

// Only tables loaded from now on use the new loader; locales already in the map keep theirs until
// L10n_Reset, which also puts the disk loader back.
void L10n_SetLoader(L10nLoader loader) {
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    record.loader = loader != nullptr ? loader : L10n_LoadTableFromDisk;
}

// The language and country overrides survive this. The first lock is released before the second is
// taken.
void L10n_Reset() {
    L10n &record = Record();
    {
        std::lock_guard<std::mutex> hold(record.lock);
        record.loader = L10n_LoadTableFromDisk;
        record.folder = kFolder;
        record.tables.clear();
    }
    SystemValues &values = TheSystemValues();
    std::lock_guard<std::mutex> hold(values.lock);
    values.language.readAt = values.country.readAt = -1;
}

std::optional<std::string> L10n_LookupInLocale(const char *locale, const char *key) {
    CHECK_POINTER(locale);
    CHECK_POINTER(key);
    L10n &record = Record();
    std::lock_guard<std::mutex> hold(record.lock);
    return LookupLocked(record, locale, key);
}

void L10n_AddEntry(L10nTable *table, std::string_view key, uint8_t nodeType, std::string_view value) {
    CHECK_POINTER(table);
    if (nodeType != JsonMode_String)
        return;
    if (key.size() >= 2 && key.front() == '_' && key.back() == '_' && value == kUnused)
        return;
    std::string text(value);
    text.push_back('\0'); // not decoded yet
    (*table)[std::string(key)] = std::move(text);
}

std::optional<std::string> L10n_TableFind(L10nTable *table, const char *key) {
    CHECK_POINTER(table);
    CHECK_POINTER(key);
    const auto found = table->find(key);
    if (found == table->end())
        return std::nullopt;
    // A reference, so the decoded text replaces the stored one. Dropping the mark first makes
    // decoding happen once: "&amp;lt;" becomes "&lt;", and a second pass would turn that into "<".
    std::string &text = found->second;
    if (!text.empty() && text.back() == '\0') {
        text.pop_back();
        StrW_HtmlDecodeInPlace(text);
    }
    return text;
}

bool L10n_LoadTableFromDisk(const char *path, L10nTable *table) {
    CHECK_POINTER(path);
    File *file = File_Create();
    File_SetRetries(file, 1);
    bool parsed = false;
    if (File_Open(file, path, FileMode_Read | FileMode_ShareRead | FileMode_QuietMissing))
        parsed = ParseTable(File_GetStream(file), table);
    File_Release(&file);
    return parsed;
}

bool SkinApp_LoadTableFromSkin(const char *path, L10nTable *table) {
    CHECK_POINTER(path);
    // The skin has to be loaded before a locale is first looked up: a false from here leaves that
    // locale with an empty table in LookupLocked, which is not tried again until L10n_Reset.
    if (!SkinFile_IsLoaded())
        return false;
    SkinFile *file = SkinFile_Construct();
    const bool parsed = SkinFile_Open(file, path) && ParseTable(SkinFile_GetStream(file), table);
    SkinFile_Release(&file);
    return parsed;
}

int L10n_LocalizedMessageBox(HWND owner, const char *text, const char *caption, uint32_t flags) {
    // A null key has to be caught here, because L10n_Localize treats it as fatal.
    const auto localize = [](const char *key) { return key != nullptr ? L10n_Localize(key) : std::string(); };
    const std::string shownText = localize(text), shownCaption = localize(caption);
    return NativeUI_ShowMessageBox(owner, shownText.c_str(), shownCaption.c_str(), flags);
}
