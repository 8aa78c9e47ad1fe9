# Reads wf-run's JSON lines of a global run and prints the names of the tasks started (a moved-away "load" as
# "load.ID"), the WorkflowRun notifications in order (with the shutdowns of the application), then the errors of
# WorkflowRun/Complete ("-" for none) and its exitCode ("-" when absent).
import json
import sys

tasks, names, complete = [], [], {}
with open(sys.argv[1]) as f:
    for line in f:
        fire = json.loads(line)
        info = fire["info"] or {}
        if fire["sender"] == "Task" and fire["notification"] == "Start":
            tasks.append("load.ID" if info["name"].startswith("load.") else info["name"])
        elif fire["sender"] == "WorkflowRun":
            names.append(fire["notification"])
            if fire["notification"] == "Complete":
                complete = info
        elif fire["sender"] == "WorkflowApp" and fire["notification"] == "Shutdown":
            names.append("Shutdown" + (":force" if info.get("force") else ""))
print(" ".join(tasks))
print(" ".join(names))
print(",".join(complete.get("errors") or []) or "-", complete.get("exitCode", "-"))
