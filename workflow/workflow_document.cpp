// Workflow documents: reading a YAML or JSON text into the definitions, and the workflow macros set from JSON.
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/str.h"
#include "core/yaml.h"
#include "workflow/task_internal.h"
#include "workflow/workflow.h"
#include "workflow/workflow_internal.h"

namespace {

// Parses with the reader bound to a fresh root; the document is the root, or its lone unnamed mapping. The parsed
// tree is merged by moving its items where it can, so a large document is not held twice.
template <typename Parse> bool ParseAndMerge(Workflow *workflow, bool keepExisting, Parse parse) {
    Dictionary *root = Dictionary_Create();
    // The reader fills a root of its own, so a text that fails to parse leaves the workflow's
    // definitions as they were, even when they were to be replaced: they are cleared only after
    // the parse has succeeded.
    if (!parse(root)) {
        Dictionary_Release(&root);
        return false;
    }
    Dictionary *definitions = Workflow_GetDefinitions(workflow);
    if (!keepExisting)
        Dictionary_Clear(definitions);
    // On a name that both sides have, the new document wins. The root is handed over by address
    // and is not released here after the merge, unlike on the failure path above.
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

// The task graph of a document: for each definition (by its name in lower case) its name as written, its type and
// the definitions each of its keys runs (a task name with an optional "?", a List of them, or a Dictionary's "action").
// Names with macros are left out: what they run is known only when they run.
struct TaskNode {
    std::string name;
    std::string type;
    std::vector<std::pair<std::string, std::string>> edges; // key, target in lower case
};

// Works in two passes: the first makes a node for each definition, the second adds the edges. An
// edge is kept just when its target is a known node, so a task defined further down must already
// be in the graph when an earlier one refers to it.
std::map<std::string, TaskNode> TaskGraph(Dictionary *definitions) {
    std::map<std::string, TaskNode> graph;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(definitions, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(definitions, item, &item)) {
        const char *key = nullptr;
        Dictionary *definition = nullptr;
        if (Dictionary_GetItemKey(definitions, item, &key) && key != nullptr &&
            Dictionary_IsItemType(definitions, item, DictionaryType_Dictionary) &&
            Dictionary_GetItemChild(definitions, item, &definition))
            graph[Str_ToLowerCopy(key)] = {key, Dictionary_GetOptionalStringByKey(definition, "type").value_or(""), {}};
    }
    for (auto &entry : graph) {
        TaskNode &node = entry.second;
        Dictionary *definition = nullptr;
        Dictionary_GetDictionaryByKey(definitions, node.name.c_str(), &definition);
        const auto add = [&](const char *outcome, std::string target) {
            // A target written "Build?" becomes "build": the mark goes first, then the case. A
            // name with a macro matches no definition here and so adds no edge.
            if (!target.empty() && target.back() == '?')
                target.pop_back();
            target = Str_ToLowerCopy(target);
            if (graph.contains(target))
                node.edges.emplace_back(outcome, target);
        };
        for (bool more = Dictionary_GetFirstItem(definition, &item); more && item != nullptr;
             more = Dictionary_GetNextItem(definition, item, &item)) {
            const char *outcome = nullptr;
            // These two keys hold no task to run, so a definition that happens to share its name
            // with a type must not gain an edge from them.
            if (!Dictionary_GetItemKey(definition, item, &outcome) || outcome == nullptr ||
                Str_EqualNoCase(outcome, "type") || Str_EqualNoCase(outcome, "template"))
                continue;
            Dictionary *form = nullptr;
            if (Dictionary_IsItemType(definition, item, DictionaryType_Dictionary) &&
                Dictionary_GetItemChild(definition, item, &form)) {
                // Of a Dictionary just the "action" string counts; one without it adds no edge.
                if (std::optional<std::string> action = Dictionary_GetOptionalStringByKey(form, "action"))
                    add(outcome, *action);
                continue;
            }
            // One key can give several edges, one for each name of a List, all under the same
            // outcome.
            Dictionary_ForEachStringByKey(definition, outcome, [&](const std::string &target) {
                add(outcome, target);
                return true;
            });
        }
    }
    return graph;
}

// The shortest way from one definition to another (both ends included); empty when there is none.
std::vector<std::string> ShortestPath(const std::map<std::string, TaskNode> &graph, const std::string &from,
                                      const std::string &to) {
    // A breadth-first search. cameFrom holds the node each name was first reached from and also
    // marks it as seen, so a cycle cannot keep the search going; the empty text marks the start.
    // With edges a to b, b to c and a to c, the way from a to c is found as a, c, since c is first
    // reached from a.
    std::map<std::string, std::string> cameFrom{{from, ""}};
    std::deque<std::string> next{from};
    while (!next.empty()) {
        const std::string at = next.front();
        next.pop_front();
        if (at == to) {
            std::vector<std::string> path;
            // Walks back from the end to the start, putting each step in front, until the start's
            // empty predecessor stops it. When both ends are the same name the path is that one
            // name.
            for (std::string step = to; !step.empty(); step = cameFrom[step])
                path.insert(path.begin(), step);
            return path;
        }
        // at() needs every queued name to be in the graph; TaskGraph ensures this by dropping
        // edges to unknown names.
        for (const auto &[outcome, target] : graph.at(at).edges)
            if (cameFrom.try_emplace(target, at).second)
                next.push_back(target);
    }
    return {};
}

void WarnKeptLoops(Workflow *workflow) {
    for (const std::string &warning : Workflow_FindKeptLoops(Workflow_GetDefinitions(workflow)))
        LOG_WARNING("%s", warning.c_str());
}

} // namespace

std::vector<std::string> Workflow_FindKeptLoops(Dictionary *definitions) {
    CHECK_POINTER(definitions);
    const std::map<std::string, TaskNode> graph = TaskGraph(definitions);
    std::set<std::string> loops;
    std::vector<std::string> warnings;
    // Takes each edge whose outcome keeps its task and looks for the shortest way from its target
    // back to the same task. If Poll keeps its task on an edge to Wait, and Wait runs Poll, the
    // way back is Wait, Poll and the text reads "Poll -> Wait -> Poll". A task that runs itself
    // gives "Poll -> Poll".
    for (const auto &[lower, node] : graph)
        for (const auto &[outcome, target] : node.edges) {
            const TaskKeptOutcome *kept = Task_FindKeptOutcome(node.type, outcome);
            if (kept == nullptr)
                continue;
            const std::vector<std::string> back = ShortestPath(graph, target, lower);
            if (back.empty())
                continue;
            std::string loop = node.name;
            for (const std::string &step : back)
                loop += " -> " + graph.at(step).name;
            // Two outcomes of one task can lead round the same loop, which is then told once. A
            // loop through two keeping tasks has a text starting at each and so gives two
            // warnings.
            if (!loops.insert(loop).second)
                continue;
            warnings.push_back("The loop " + loop + " passes through the " + kept->type + " task " + node.name +
                               ", which " + kept->why +
                               ", so it keeps every round's task until the event ends: the loop is bounded to " +
                               std::to_string(Task_GetLoopRoundsMax()) + " rounds");
        }
    return warnings;
}

bool Workflow_LoadFile(Workflow *workflow, const char *path) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(path);
    const std::string_view file(path);
    const size_t slash = file.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
    // The dot is looked for in the last path part alone, so a folder such as "flows.json/main"
    // does not make the file JSON.
    const size_t dot = name.find_last_of('.');
    // The extension test is exact: "JSON" is read as YAML.
    const bool json = dot != std::string_view::npos && name.substr(dot + 1) == "json";
    // A file is merged over the definitions already there, so several files can be loaded in turn
    // and a later one replaces names it shares with an earlier one.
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
    WarnKeptLoops(workflow);
    // Set after a successful load, so after a failed one both macros still describe the file
    // loaded before.
    Workflow_SetMacro(workflow, "workflowPath", path);
    Workflow_SetMacroView(workflow, "workflowDirectory",
                          slash == std::string_view::npos ? std::string_view(".") : file.substr(0, slash));
    return true;
}

bool Workflow_LoadText(Workflow *workflow, const char *text, size_t length, bool keepExisting) {
    CHECK_POINTER(workflow);
    CHECK_POINTER(text);
    const std::string_view rest = Str_TrimLeft(std::string_view(text, length));
    const bool loaded = ParseAndMerge(workflow, keepExisting, [&](Dictionary *root) {
        // A first character "{" after leading blanks selects the JSON reader; other texts, an
        // empty one included, go to the YAML reader. That reader gets the text untrimmed, because
        // in YAML the indentation of the first line has a meaning.
        if (!rest.empty() && rest.front() == '{')
            return ParseJson(root, rest.data(), rest.size());
        return ParseYaml(root, text, length);
    });
    if (loaded)
        WarnKeptLoops(workflow);
    return loaded;
}

bool Workflow_Merge(Workflow *workflow, Dictionary *definitions, bool keepExisting) {
    // The definitions passed in stay the caller's to release. With keepExisting false the old ones
    // are cleared before the merge is tried.
    Dictionary *target = Workflow_GetDefinitions(workflow);
    CHECK_POINTER(definitions);
    if (!keepExisting)
        Dictionary_Clear(target);
    const bool merged = Dictionary_Merge(target, definitions, DictionaryMerge_Overwrite);
    if (merged)
        WarnKeptLoops(workflow);
    return merged;
}

bool Workflow_HasTaskDefinition(Workflow *workflow, const char *name) {
    CHECK_POINTER(name);
    return Dictionary_HasKey(Workflow_GetDefinitions(workflow), name);
}

std::string Workflow_FirstDefinedTask(Workflow *workflow, const char *list) {
    CHECK_POINTER(list);
    std::string_view rest(list);
    // Fields are trimmed and empty ones skipped. For "Build, Test" with just Test defined, the
    // first round rejects Build and the second returns "Test", spelled as in the list. An empty
    // result means that no name matched.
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
            // Values that are not strings are passed over without an error.
            if (Dictionary_GetItemKey(object, item, &key) && key != nullptr &&
                Dictionary_IsItemType(object, item, DictionaryType_String) &&
                Dictionary_GetItemString(object, item, &text) && text != nullptr) {
                Workflow_SetMacro(workflow, key, text);
                set++;
            }
        }
    }
    Dictionary_Release(&root);
    // True means that at least one macro was set, so an empty object gives false just as a text
    // that does not parse.
    return set > 0;
}
