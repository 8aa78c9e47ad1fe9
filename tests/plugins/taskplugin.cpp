// A plug-in library for the task table tests: it links nothing of the program and reaches a task only through the
// operations table the task carries, and the task's Dictionaries only through theirs, as a plug-in task type does.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/dictionary.h"
#include "workflow/taskapi.h"

namespace {

const DictionaryApiTable *DictApi(Dictionary *dict) {
    const DictionaryApiTable *table = nullptr;
    memcpy(&table, reinterpret_cast<const char *>(dict) + kDictionaryApiTableOffset, sizeof table);
    return table;
}

std::string g_continuations;

bool Answer(Task *, void *user, const char *name, char *buffer, uint32_t size) {
    if (strcmp(name, "answer") != 0)
        return false;
    snprintf(buffer, size, "%d", *static_cast<int *>(user));
    return true;
}

int g_answer = 42;

// Records what the continuation was given, then ends the task with it.
bool Continue(Task *task, void *user, Dictionary *result) {
    const TaskApiTable *api = TaskApi_Of(task);
    std::string *label = static_cast<std::string *>(user);
    std::string seen = *label;
    delete label;
    if (result == nullptr) {
        seen += ":null";
    } else {
        const DictionaryApiTable *dict = DictApi(result);
        bool successful = true;
        dict->GetBooleanByKey(result, "successful", &successful);
        Dictionary *errors = nullptr;
        seen += successful ? ":successful" : ":failed";
        if (dict->GetListByKey(result, "errors", &errors))
            seen += "/" + std::to_string(dict->GetCount(errors));
    }
    if (!g_continuations.empty())
        g_continuations += ' ';
    g_continuations += seen;
    return api->CompleteWithResult(task, nullptr, result);
}

} // namespace

// Runs the outcome under the key through slot 19; the label names the call in the record.
extern "C" bool TaskPlugin_RunSubaction(Task *task, const char *key, const char *label) {
    // User pointers keep their lowest bit clear: a heap block, not the label itself.
    return TaskApi_Of(task)->RunSubaction(task, key, new std::string(label), Continue);
}

// What the continuations were given so far, one entry each: "label:null", "label:failed/1", ...
extern "C" const char *TaskPlugin_Continuations() {
    return g_continuations.c_str();
}

// Reads and changes the task through the table and writes what it read into the report, ';'-separated.
extern "C" bool TaskPlugin_Drive(Task *task, char *report, uint32_t size) {
    const TaskApiTable *api = TaskApi_Of(task);
    std::string out;
    auto add = [&](const std::string &part) { out += part + ";"; };
    char buffer[256];

    add(api->Reserved(task) ? "reserved" : "?");
    add(api->GetName(task));
    add(api->GetTypeName(task));
    add(api->HasArg(task, "url") && !api->HasArg(task, "nothing") ? "has" : "?");
    const char *raw = nullptr;
    add(api->GetArgText(task, "url", &raw) ? raw : "?");
    add(api->CopyArgString(task, "url", buffer, sizeof buffer) ? buffer : "?");
    double number = 0;
    add(api->GetArgNumber(task, "count", &number) ? std::to_string(static_cast<int>(number)) : "?");
    bool flag = false;
    add(api->GetArgBool(task, "flag", &flag) && flag ? "flag" : "?");
    uint32_t type = 0;
    add(api->GetArgType(task, "args", &type) ? std::to_string(type) : "?");
    add(api->CopyArgCommandLine(task, "args", buffer, sizeof buffer) ? buffer : "?");

    api->SetStatusText(task, "working");
    api->SetStatusString(task, "phase", "copy");
    api->SetStatusNumber(task, "bytes", 42);
    api->SetProgress(task, 0.5);
    Dictionary *status = api->GetStatus(task);
    const DictionaryApiTable *dict = DictApi(status);
    add(std::to_string(dict->GetCount(status)));

    api->AddWarning(task, "P_Warning_W");
    api->AddError(task, "P_Error_E");
    api->AddMappedError(task, 5, "P_Error_Mapped");
    add(std::to_string(api->GetErrorCount(task)) + "/" + std::to_string(api->GetWarningCount(task)));
    add(std::string(api->GetError(task, 1)) + "," + api->GetWarning(task, 0));
    add(api->HasError(task, "P_Error_E") && api->HasWarning(task, nullptr) ? "found" : "?");
    api->ClearWarnings(task);
    add(std::to_string(api->GetWarningCount(task)));

    api->SetMacroCallback(task, &g_answer, Answer);
    void *user = nullptr;
    TaskMacroCallback callback = nullptr;
    add(api->GetMacroCallback(task, &user, &callback) && user == &g_answer && callback == Answer ? "callback" : "?");
    snprintf(buffer, sizeof buffer, "{this.answer} {this.name}");
    add(api->CopyExpandedText(task, buffer, sizeof buffer) ? buffer : "?");

    api->SetWorkerMode(task, true);
    add(api->IsWorkerMode(task) ? "worker" : "?");
    api->SetWorkerMode(task, false);
    add(api->GetWorkflow(task) != nullptr ? "workflow" : "none");
    Dictionary *args = api->GetArgs(task);
    add(std::to_string(DictApi(args)->GetCount(args)));
    add(api->IsCompleted(task) || api->IsCancelled(task) ? "?" : "running");
    add(api->GetElapsedTime(task) >= 0 ? "elapsed" : "?");
    api->Log(task, "plug-in %s", "line");
    add(api->LogAtLevel(task, 99, "hidden") ? "?" : "quiet");
    api->DumpArgs(task);

    snprintf(report, size, "%s", out.c_str());
    return true;
}
