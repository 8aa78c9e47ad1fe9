// The script class XJQ.SkinApp: page calls by method hash onto the one skin application, its localisation, skin
// store and windows.
#include <iterator>
#include <string>

#include "core/str.h"
#include "core/strexpand.h"
#include "net/coreclasses_internal.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "workflow/workflowapp.h"

namespace {

// "contentUrl" is the content URL ending in "/"; every other name is one of the application's global macros.
bool ResolveScriptMacro(void *context, const char *name, char *argument, std::string &value) {
    if (Str_EqualNoCase(name, "contentUrl")) {
        std::string url = SkinApp_GetContentUrl();
        if (url.empty() || url.back() != '/')
            url += '/';
        value += url;
        return true;
    }
    return WorkflowApp_GetMacro(context, name, argument, value);
}

std::string ExpandForScript(const char *text) {
    return Str_Expand(text, nullptr, ResolveScriptMacro);
}

// An error's id the tables do not know is said in the engine's words, never shown as the key.
std::string Localize(const char *key) {
    return std::string_view(key).find("_Error") != std::string_view::npos ? L10n_LocalizeError(key)
                                                                          : L10n_Localize(key);
}

bool SetLanguage(const char *text) {
    L10n_SetLanguage(text);
    return true;
}

bool SetCountry(const char *text) {
    L10n_SetCountry(text);
    return true;
}

bool CloseAll() {
    return SkinApp_CloseAllWindows();
}

const ScriptMethodEntry kMethods[] = {
    {"getDataStore", 0x453a06f7, PlainMethod<SkinApp_GetDataStoreBase64>},
    {"openWindow", 0x4dcd3071,
     [](const ScriptCall &c) { return TextMethod<SkinApp_LoadWindowConfig>(c, "windowConfigPath"); }},
    {"localizeString", 0x6753b48f, [](const ScriptCall &c) { return TextMethod<Localize>(c, "expand"); }},
    {"closeAllWindows", 0x84319ccf, PlainMethod<CloseAll>},
    {"isMainWindow", 0xa0156c93, [](const ScriptCall &c) { return TextMethod<SkinApp_IsMainWindow>(c, "instance"); }},
    {"expandString", 0xa0dcb2fd, [](const ScriptCall &c) { return TextMethod<ExpandForScript>(c, "expand"); }},
    {"setRemoveLocalStorage", 0xb0e06f25,
     [](const ScriptCall &c) {
         bool remove = false;
         if (!c.Flag("removeLocalStorage", &remove))
             return false;
         SkinApp_SetRemoveLocalStorage(remove);
         return c.Return(true);
     }},
    {"getLanguage", 0xc066a330, PlainMethod<L10n_GetLanguage>},
    {"setCountry", 0xc1b822e8, [](const ScriptCall &c) { return TextMethod<SetCountry>(c, "country"); }},
    // The skin file test: selected by this constant, or by the name it is built under.
    {"skinFileExists", 0xd4c8dbc8, [](const ScriptCall &c) { return TextMethod<SkinFile_Exists>(c, "path"); }},
    {"setLanguage", 0xde491479, [](const ScriptCall &c) { return TextMethod<SetLanguage>(c, "language"); }},
    {"getRemoveLocalStorage", 0xe9fd7972, PlainMethod<SkinApp_GetRemoveLocalStorage>},
    {"getCountry", 0xeffd037a, PlainMethod<L10n_GetCountry>},
    {"isAttached", 0xf3a5676b, PlainMethod<SkinFile_IsLoaded>},
};

const ScriptClassTable kClass = {"XJQ.SkinApp", "SkinApp", kMethods, std::size(kMethods)};

} // namespace

bool SkinApp_Invoke(void *, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kClass, nullptr, request, response);
}
