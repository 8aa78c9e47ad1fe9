// Workflow documents run through wf-run from a test's own folder, read back by tasklines.h: one line per task that
// ran (its errors after "!", the values it published), then "rc=" and wf-run's exit code.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/testutil.h"
#include "workflow/tasks/tasklines.h"

namespace wfdoc {

// Every "$D" of the text replaced by the folder.
inline std::string InFolder(std::string text, const std::filesystem::path &folder) {
    for (size_t at = text.find("$D"); at != std::string::npos; at = text.find("$D", at))
        text.replace(at, 2, folder.string());
    return text;
}

// The tasks of a summary with their errors, without the values they published.
inline std::string TasksOnly(const std::string &summary) {
    std::string out;
    size_t at = 0;
    while (at < summary.size()) {
        const size_t end = std::min(summary.find('\n', at), summary.size());
        const std::string line = summary.substr(at, end - at);
        out += line.substr(0, line.find(' ')) + "\n";
        at = end + 1;
    }
    return out;
}

// Writes the file with its missing folders.
inline void Put(const std::filesystem::path &path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    xjqtest::WriteText(path, text);
}

// The "message" values the tasks published in their status (what Log tasks logged), sorted, one a line.
inline std::string LoggedMessages(const std::filesystem::path &folder) {
    xjqtest::WriteText(folder / "messages.py", R"PY(import json, sys
found = []
for line in open(sys.argv[1]):
    fire = json.loads(line)
    if fire["notification"] == "Status" and "message" in (fire["info"] or {}):
        found.append(fire["info"]["message"] + "\n")
print("".join(sorted(found)), end="")
)PY");
    return xjqtest::CommandOutput("python3 " + (folder / "messages.py").string() + " " +
                                  (folder / "lines.txt").string());
}

// Writes the document (with "$D" as the folder, and a plain "load" and "unload") into the folder and runs it with
// wf-run behind the shell prefix (environment settings, a changed user); the tasklines.h summary and "rc=N".
inline std::string Run(const std::filesystem::path &folder, const std::string &document, const std::string &prefix = "",
                       const std::string &options = "--disablesecurity") {
    const std::string text = InFolder(document, folder) + "load: {type: Status}\nunload: {type: Status}\n";
    xjqtest::WriteText(folder / "doc.yaml", text);
    const std::string lines = (folder / "lines.txt").string();
    const std::string rc =
        xjqtest::CommandOutput(prefix + " " + xjqtest::ToolPath("wf-run").string() + " " + options + " " +
                               (folder / "doc.yaml").string() + " > " + lines + " 2>/dev/null; echo $?");
    return tasklines::Summary(lines) + "rc=" + rc;
}

} // namespace wfdoc
