"""Runs nghttpd (HTTP/2 over TLS only) on 127.0.0.1 with a port of the kernel's choice and prints that port on the
first line of standard output. Arguments: the folder to serve, the key and the certificate. Ends nghttpd when it is
ended itself or when its standard input closes."""
import os
import signal
import subprocess
import sys
import time

folder, key, certificate = sys.argv[1:4]
child = subprocess.Popen(["nghttpd", "--echo-upload", "-a", "127.0.0.1", "-d", folder, "0", key, certificate],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
signal.signal(signal.SIGTERM, lambda *args: (child.terminate(), sys.exit(0)))


def listening_port():
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % child.pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (child.pid, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                return int(fields[1].split(":")[1], 16)
    return 0


port = 0
for _ in range(200):
    port = listening_port()
    if port or child.poll() is not None:
        break
    time.sleep(0.025)
print(port, flush=True)
try:
    sys.stdin.read()  # until the test closes it
finally:
    child.terminate()
    child.wait()
