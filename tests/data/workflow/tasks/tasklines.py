# Reads wf-run's JSON lines and prints one line per task in order of start: its name, "!" and the errors of its
# Complete when it has any, "?" and its warnings when it has any, then the values it published in its status beyond the usual keys, as key=value.
import json
import sys

USUAL = {"progress", "status", "errors", "warnings", "message"}
order, names, extra, errors, warnings = [], {}, {}, {}, {}
with open(sys.argv[1]) as f:
    for line in f:
        fire = json.loads(line)
        if fire["sender"] != "Task":
            continue
        target, info = fire["target"], fire["info"] or {}
        if fire["notification"] == "Start":
            order.append(target)
            names[target] = info["name"]
            extra[target] = []
        elif fire["notification"] == "Status" and target in extra:
            extra[target] += ["%s=%s" % (k, v) for k, v in info.items() if k not in USUAL]
        elif fire["notification"] == "Complete":
            if info.get("errors"):
                errors[target] = "!" + ",".join(info["errors"])
            if info.get("warnings"):
                warnings[target] = "?" + ",".join(info["warnings"])
for target in order:
    if names[target] in ("load", "unload") and not extra[target] and target not in errors:
        continue
    print(" ".join([names[target] + errors.get(target, "") + warnings.get(target, "")] + extra[target]))
