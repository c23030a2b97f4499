#!/usr/bin/env python3
"""Runs a Windows test program under wine and, while it runs, the shell
commands it asks for on the Linux side.

wine cannot hand a Linux program's output back to a Windows program, so the
test program's RunShell (tests/support/Process.h) writes each command to
N.cmd in the folder named by QR_HOST_SHELL and waits for N.done; this script
runs the command with /bin/sh, puts its standard output and error in N.out
and N.err and its exit code in N.done. Paths in the commands are written the
same way on both sides (forward slashes, no drive letter: wine resolves them
on its Z: drive, which is the Linux root).

    host_shell.py WINE PROGRAM [ARGUMENTS...]

Exits with the program's exit code.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def serve(folder, name):
    base = os.path.join(folder, name[: -len(".cmd")])
    # Bytes as they are: a test may hand the program any bytes as arguments.
    with open(base + ".cmd", "rb") as f:
        command = f.read()
    limit = 600
    if command.startswith(b"#limit "):
        first, command = command.split(b"\n", 1)
        limit = int(first.split()[1])
    os.remove(base + ".cmd")
    with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
        try:
            code = subprocess.run(["/bin/sh", "-c", command], stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, timeout=limit).returncode
        except subprocess.TimeoutExpired:
            code = "timeout"
        except OSError as e:
            # Answered all the same: the program must not wait out its limit.
            err.write(str(e).encode())
            code = -1
    # The code last, under a name of its own, so the program never reads a
    # half-written answer.
    with open(base + ".tmp", "w") as f:
        f.write(str(code))
    os.rename(base + ".tmp", base + ".done")


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: host_shell.py WINE PROGRAM [ARGUMENTS...]")
    folder = tempfile.mkdtemp(prefix="qr-host-shell-")
    try:
        env = dict(os.environ, QR_HOST_SHELL=folder)
        program = subprocess.Popen(sys.argv[1:], env=env)
        while True:
            done = program.poll() is not None
            for name in sorted(os.listdir(folder)):
                if name.endswith(".cmd"):
                    serve(folder, name)
            if done:
                return program.returncode
            time.sleep(0.01)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
