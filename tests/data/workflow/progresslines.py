# Reads a file of wf-run's JSON lines and prints whether the "overallProgress" figures rose to 1 ("rising" or the
# figures), then the names of the started tasks in order.
import json
import sys

figures, started = [], []
with open(sys.argv[1]) as f:
    for line in f:
        fire = json.loads(line)
        info = fire["info"] or {}
        if fire["sender"] != "Task":
            continue
        if fire["notification"] == "Status" and "overallProgress" in info:
            figures.append(round(info["overallProgress"], 2))
        if fire["notification"] == "Start":
            started.append(info["name"])
rising = figures and figures == sorted(figures) and figures[-1] == 1.0
print("rising" if rising else "figures " + " ".join(str(x) for x in figures))
print(" ".join(started))
