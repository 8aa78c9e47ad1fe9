# Reads wf-run's JSON lines of an installer run and prints the installer's event types in order, then the progress
# values and status texts that the tasks published, each as one line.
import json
import sys

events, progress, status = [], [], []
with open(sys.argv[1]) as f:
    for line in f:
        fire = json.loads(line)
        info = fire["info"] or {}
        if fire["sender"] == "MSInstaller" and fire["notification"] == "Event":
            events.append(str(info["type"]))
        elif fire["sender"] == "Task" and fire["notification"] == "Status":
            if "progress" in info:
                progress.append("%g" % info["progress"])
            if info.get("status"):
                status.append(info["status"])
print("events " + " ".join(events))
print("progress " + " ".join(progress))
print("status " + "|".join(status))
