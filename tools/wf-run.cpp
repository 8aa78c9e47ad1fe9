// wf-run: the headless workflow runner. For now it starts the workflow application and prints what it holds:
//   wf-run --dump-config [--options=FILE]   the configuration after the defaults and the option file, as JSON
//   wf-run --dump-types                      the application's task-type names, one a line
// It takes the core's logging options and --disablesecurity, which switches authentication off.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowapp.h"

namespace {

bool PrintTypeName(std::string_view name) {
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    CmdLine_Initialize(CmdLine_FromArguments(argc, argv).c_str());
    const uint32_t flags = Debug_ParseOptions(nullptr);
    const std::string logName = CmdLine_GetOptionValue(nullptr, "logname").value_or("wf-run.log");
    Core_Init(logName.c_str(), "0.0.1", flags);
    NotificationCenter_Init();
    if (CmdLine_HasOption(nullptr, "disablesecurity"))
        WorkflowApp_SetAuthenticationEnabled(false);
    WorkflowApp_Init(nullptr);

    int status = 0;
    if (std::optional<std::string> file = CmdLine_GetOptionValue(nullptr, "options")) {
        Dictionary *options = Dictionary_Create();
        Json json{};
        Json_Init(&json, options, false);
        if (Json_LoadFile(&json, file->c_str())) {
            WorkflowApp_ApplyOptions(Dictionary_Unwrap(options));
        } else {
            std::fprintf(stderr, "wf-run: cannot read options %s\n", file->c_str());
            status = 2;
        }
        Dictionary_Release(&options);
    }
    if (status == 0 && CmdLine_HasOption(nullptr, "dump-config")) {
        // The writer prints a root's one unnamed child as a whole JSON object.
        Dictionary *root = Dictionary_Create();
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(root, nullptr, &copy, nullptr);
        Dictionary_Merge(copy, WorkflowApp_GetConfig(), DictionaryMerge_Overwrite);
        Json json{};
        Json_Init(&json, root, false);
        Json_WriteToOutputStream(std::cout, &json) << std::endl;
        Dictionary_Release(&root);
    }
    if (status == 0 && CmdLine_HasOption(nullptr, "dump-types"))
        TaskTypeList_ForEachName(WorkflowApp_GetTaskTypes(), PrintTypeName);

    WorkflowApp_Uninit();
    NotificationCenter_Uninit();
    const int32_t code = Core_Uninit();
    CmdLine_Uninitialize();
    return status != 0 ? status : code;
}
