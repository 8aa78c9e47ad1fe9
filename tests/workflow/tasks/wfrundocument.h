// Runs a workflow document through wf-run and summarises each task's outcome from its notification lines with
// python3 (tasklines.py): the tasks that ran, their errors and warnings, and what they published.
#pragma once

#include <string>

#include "support/testutil.h"

namespace tasktest {

// Runs the document text through wf-run (with a plain "load" and "unload" unless it has its own); the summary of
// tasklines.py, then "rc=" and the exit code.
inline std::string RunDocument(const std::string &document) {
    xjqtest::TempFolder folder("tasklib");
    std::string text = document;
    for (const char *event : {"load", "unload"})
        if (text.find(std::string("\n") + event + ":") == std::string::npos &&
            text.rfind(std::string(event) + ":", 0) != 0)
            text += std::string(event) + ": {type: Status}\n";
    xjqtest::WriteText(folder / "doc.yaml", text);
    const std::string lines = (folder / "lines.txt").string();
    const std::string rc =
        xjqtest::CommandOutput(xjqtest::ToolPath("wf-run").string() + " --disablesecurity " +
                               (folder / "doc.yaml").string() + " > " + lines + " 2>/dev/null; echo $?");
    return xjqtest::CommandOutput("python3 " + std::string(XJQ_TEST_DATA_DIR) + "/workflow/tasks/tasklines.py " +
                                  lines) +
           "rc=" + rc;
}

} // namespace tasktest
