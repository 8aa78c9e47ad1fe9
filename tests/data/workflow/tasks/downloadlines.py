# Reads wf-run's JSON lines and the test server's request log and prints what a download test checks:
#   summary: "errors=" the errors of the task named "start" ("-" without), "file=" its "outputFilename", then
#            "requests=" one "METHOD:RANGE:STATUS" per request ("-" for no range)
#   progress: the distinct "progress" values of the Download/Status publications, sorted
#   response: "responseCode", "responseMessage" and the "Content-Length" of "#responseHeaders" in the task's status,
#             then its last "progress" and "completeBytes"
#   keys: the keys of the Download/Status publications, one a line, in the order first seen
import json
import sys

mode, lines, server = sys.argv[1], sys.argv[2], sys.argv[3]
start, errors, output, progress, keys, response, last = None, [], "-", set(), [], "-", {}
with open(lines) as f:
    for line in f:
        fire = json.loads(line)
        info = fire["info"] or {}
        if fire["sender"] == "Task" and fire["notification"] == "Start" and info.get("name") == "start":
            start = fire["target"]
        elif fire["sender"] == "Task" and fire["target"] == start:
            if fire["notification"] == "Complete":
                errors = info.get("errors") or []
            if fire["notification"] == "Status" and "outputFilename" in info:
                output = info["outputFilename"]
            if fire["notification"] == "Status":
                last.update({k: info[k] for k in ("progress", "completeBytes") if k in info})
            if fire["notification"] == "Status" and "responseCode" in info:
                # "#" keys print as attributes, with a "."
                response = "%s %s %s" % (info["responseCode"], info.get("responseMessage"),
                                         (info.get(".responseHeaders") or {}).get("Content-Length"))
        elif fire["sender"] == "Download" and fire["notification"] == "Status":
            if "progress" in info:
                progress.add(info["progress"])
            keys += [k for k in info if k not in keys]
requests = []
try:
    with open(server) as f:
        for line in f:
            entry = json.loads(line)
            requests.append("%s:%s:%d" % (entry["method"], entry["range"] or "-", entry["status"]))
except FileNotFoundError:
    pass
if mode == "summary":
    print("errors=" + (",".join(errors) or "-"))
    print("file=" + output)
    print("requests=" + " ".join(requests))
elif mode == "response":
    print(response)
    print("%s %s" % (last.get("progress"), last.get("completeBytes")))
elif mode == "progress":
    print(",".join(str(v) for v in sorted(progress)))
else:
    print("\n".join(keys))
