// Running a workflow document in another process: wf-run prints every notification as a JSON line, and tasklines.h
// sums them up as one line per task in order of start (its name, "!" and its errors, then the values it published).
#pragma once

#include <filesystem>
#include <string>

#include "support/testutil.h"
#include "workflow/tasks/tasklines.h"

namespace tasktest {

// Runs the document file (JSON or YAML by its extension) through wf-run, started by the command prefix when one is
// given (a change of user, say) and with the further options; the summary of its lines, then "rc=" and wf-run's exit
// code.
inline std::string RunWorkflowFile(const std::filesystem::path &file, const std::string &prefix = "",
                                   const std::string &options = "") {
    const std::string lines = file.string() + ".lines";
    const std::string rc =
        xjqtest::CommandOutput(prefix + xjqtest::ToolPath("wf-run").string() + " --disablesecurity " + options +
                               (options.empty() ? "" : " ") + file.string() + " > " + lines + " 2>/dev/null; echo $?");
    return tasklines::Summary(lines) + "rc=" + rc;
}

// Runs the document text through wf-run (with a plain "load" and "unload" unless it has its own), as
// RunWorkflowFile does.
inline std::string RunDocument(const std::string &document) {
    xjqtest::TempFolder folder("tasklib");
    std::string text = document;
    for (const char *event : {"load", "unload"})
        if (text.find(std::string("\n") + event + ":") == std::string::npos &&
            text.rfind(std::string(event) + ":", 0) != 0)
            text += std::string(event) + ": {type: Status}\n";
    xjqtest::WriteText(folder / "doc.yaml", text);
    return RunWorkflowFile(folder / "doc.yaml");
}

} // namespace tasktest
