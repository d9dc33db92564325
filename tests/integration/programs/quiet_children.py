"""Three children forked at module level, each living 1.5 s without entering a new Python frame:
one runs a loop inline, one sleeps, one is blocked in a C call (a read from a pipe that the parent
writes to 1.5 s on). Prints their process ids by kind, as JSON."""

import json
import os
import time

SECONDS = 1.5

read_end, write_end = os.pipe()
children = {}
for kind in ("loop", "sleep", "blocked"):
    pid = os.fork()
    if pid == 0:
        if kind == "loop":
            end = time.monotonic() + SECONDS
            while time.monotonic() < end:
                pass
        elif kind == "sleep":
            time.sleep(SECONDS)
        else:
            os.read(read_end, 1)
        os._exit(0)
    children[kind] = pid
time.sleep(SECONDS)
os.write(write_end, b"x")
for pid in children.values():
    os.waitpid(pid, 0)
print(json.dumps(children))
