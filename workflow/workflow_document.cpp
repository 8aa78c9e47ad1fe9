// Workflow documents: reading a YAML or JSON text into the definitions, and the workflow macros set from JSON.
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/str.h"
#include "core/yaml.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

namespace {

// Parses with the reader bound to a fresh root; the document is the root, or its lone unnamed mapping. The parsed
// tree is merged by moving its items where it can, so a large document is not held twice.
template <typename Parse> bool ParseAndMerge(Workflow *workflow, bool keepExisting, Parse parse) {
    Dictionary *root = Dictionary_Create();
    if (!parse(root)) {
        Dictionary_Release(&root);
        return false;
    }
    Dictionary *definitions = Workflow_GetDefinitions(workflow);
    if (!keepExisting)
        Dictionary_Clear(definitions);
    return Dictionary_MergeTree(definitions, Dictionary_Unwrap(root), &root, DictionaryMerge_Overwrite);
}

bool ParseJson(Dictionary *root, const void *data, size_t length) {
    Json reader{};
    Json_Init(&reader, root, false);
    return Json_ParseBuffer(&reader, data, static_cast<int64_t>(length));
}

bool ParseYaml(Dictionary *root, const void *data, size_t length) {
    YAML reader{};
    YAML_Init(&reader, root);
    const bool parsed = YAML_ParseBuffer(&reader, data, static_cast<int64_t>(length));
    YAML_Destroy(&reader);
    return parsed;
}

} // namespace

bool Workflow_LoadFile(Workflow *workflow, const char *path) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(path);
    const std::string_view file(path);
    const size_t slash = file.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    // The extension test is exact: "JSON" is read as YAML.
    const bool json = dot != std::string_view::npos && name.substr(dot + 1) == "json";
    const bool loaded = ParseAndMerge(workflow, true, [&](Dictionary *root) {
        if (json) {
            Json reader{};
            Json_Init(&reader, root, false);
            return Json_LoadFile(&reader, path);
        }
        YAML reader{};
        YAML_Init(&reader, root);
        const bool parsed = YAML_LoadFile(&reader, path);
        YAML_Destroy(&reader);
        return parsed;
    });
    if (!loaded)
        return false;
    Workflow_SetMacro(workflow, "workflowPath", path);
    Workflow_SetMacroView(workflow, "workflowDirectory",
                          slash == std::string_view::npos ? std::string_view(".") : file.substr(0, slash));
    return true;
}

bool Workflow_LoadText(Workflow *workflow, const char *text, size_t length, bool keepExisting) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(text);
    const std::string_view rest = Str_TrimLeft(std::string_view(text, length));
    return ParseAndMerge(workflow, keepExisting, [&](Dictionary *root) {
        if (!rest.empty() && rest.front() == '{')
            return ParseJson(root, rest.data(), rest.size());
        return ParseYaml(root, text, length);
    });
}

bool Workflow_Merge(Workflow *workflow, Dictionary *definitions, bool keepExisting) {
    Dictionary *target = Workflow_GetDefinitions(workflow);
    CHECK_POINTER(definitions);
    if (!keepExisting)
        Dictionary_Clear(target);
    return Dictionary_Merge(target, definitions, DictionaryMerge_Overwrite);
}

bool Workflow_HasTaskDefinition(Workflow *workflow, const char *name) {
    CHECK_POINTER(name);
    return Dictionary_HasKey(Workflow_GetDefinitions(workflow), name);
}

std::string Workflow_FirstDefinedTask(Workflow *workflow, const char *list) {
    CHECK_POINTER(list);
    std::string_view rest(list);
    while (true) {
        const size_t comma = rest.find(',');
        const std::string field(Str_Trim(rest.substr(0, comma)));
        if (!field.empty() && Workflow_HasTaskDefinition(workflow, field.c_str()))
            return field;
        if (comma == std::string_view::npos)
            return "";
        rest.remove_prefix(comma + 1);
    }
}

bool Workflow_SetMacrosFromJSON(Workflow *workflow, const char *json) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(json);
    Dictionary *root = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, root, true);
    int32_t set = 0;
    if (Json_ParseText(&reader, json)) {
        Dictionary *object = Dictionary_Unwrap(root);
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(object, &item); more && item != nullptr;
             more = Dictionary_GetNextItem(object, item, &item)) {
            const char *key = nullptr;
            const char *text = nullptr;
            if (Dictionary_GetItemKey(object, item, &key) && key != nullptr &&
                Dictionary_IsItemType(object, item, DictionaryType_String) &&
                Dictionary_GetItemString(object, item, &text) && text != nullptr) {
                Workflow_SetMacro(workflow, key, text);
                set++;
            }
        }
    }
    Dictionary_Release(&root);
    return set > 0;
}
