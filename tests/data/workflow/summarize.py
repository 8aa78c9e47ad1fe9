# Reads files of wf-run's JSON lines and prints for each, per task in order of creation, its name and notifications
# (with the errors of its Complete), then the workflow events in order, then a line "--".
import json
import sys


def summarize(lines):
    names, order, seen, events = {}, [], {}, []
    for line in lines:
        fire = json.loads(line)
        info = fire["info"] or {}
        if fire["sender"] == "Task":
            if fire["target"] not in seen:
                order.append(fire["target"])
                seen[fire["target"]] = []
            entry = fire["notification"]
            if entry == "Start":
                names[fire["target"]] = info["name"]
            if entry == "Complete" and info.get("errors"):
                entry += "[" + ",".join(info["errors"]) + "]"
            seen[fire["target"]].append(entry)
        elif fire["sender"] == "WorkflowEvent":
            entry = fire["notification"] + ":" + info["name"]
            if fire["notification"] == "Complete":
                entry += ":" + str(info["successful"]).lower()
            events.append(entry)
    for target in order:
        print(names.get(target, "?"), " ".join(seen[target]))
    print(" ".join(events))
    print("--")


for path in sys.argv[1:]:
    with open(path) as f:
        summarize(f)
