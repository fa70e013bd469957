#!/usr/bin/env python3
"""Runs a command with the cloud emulators up: moto's S3 server, Azurite's
blob service and fake-gcs-server, each on a free loopback port.

    scripts/cloud_emulators.py -- ctest --output-on-failure

The command sees VELKOR_TEST_S3_ENDPOINT, VELKOR_TEST_AZURE_ENDPOINT and
VELKOR_TEST_GCS_ENDPOINT, so every test process shares these emulators
instead of starting its own, and NO_PROXY / no_proxy name loopback, so a
proxy in the environment never sits between the tests and the emulators.
The emulators are stopped and their log directory removed when the command
ends, whatever its outcome; the script exits with the command's status. An
emulator that is missing or does not come up fails the run loudly (install
them with scripts/setup).

start_emulator() is also what the Python tests use to run moto's server.
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.environ.get("VENV", ".venv")
LOOPBACK = ("127.0.0.1", "localhost", "::1")
# A port found free can be taken by another process before the emulator
# binds it: the emulator then exits, or another server answers there. Each
# start gets this many ports before the run fails.
PORT_ATTEMPTS = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_without_proxy(env):
    """`env` with loopback added to both spellings of the no-proxy list."""
    for name in ("NO_PROXY", "no_proxy"):
        given = [h for h in env.get(name, "").split(",") if h.strip()]
        env[name] = ",".join(given + [h for h in LOOPBACK if h not in given])
    return env


def emulators():
    venv = VENV if os.path.isabs(VENV) else os.path.join(ROOT, VENV)
    tools = os.path.join(ROOT, ".tools")
    return [
        ("VELKOR_TEST_S3_ENDPOINT", "moto_server",
         lambda p: [os.path.join(venv, "bin", "moto_server"), "-H", "127.0.0.1", "-p", str(p)]),
        ("VELKOR_TEST_AZURE_ENDPOINT", "azurite",
         lambda p: [os.path.join(tools, "node_modules", ".bin", "azurite-blob"), "--blobHost", "127.0.0.1",
                    "--blobPort", str(p), "--inMemoryPersistence", "--silent", "--skipApiVersionCheck"]),
        ("VELKOR_TEST_GCS_ENDPOINT", "fake-gcs-server",
         lambda p: [os.path.join(tools, "bin", "fake-gcs-server"), "-scheme", "http", "-host", "127.0.0.1",
                    "-port", str(p), "-backend", "memory", "-public-host", f"127.0.0.1:{p}", "-log-level", "error"]),
    ]


def _listening_inodes(port):
    """Inodes of the sockets listening on `port` (any address)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    return inodes


def _session_owns_listener(session, port):
    """True when a process of `session` (the emulator and its children)
    holds a socket listening on `port`."""
    inodes = _listening_inodes(port)
    if not inodes:
        return False
    wanted = {f"socket:[{i}]" for i in inodes}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:
                continue
            fds = f"/proc/{pid}/fd"
            if any(os.readlink(os.path.join(fds, fd)) in wanted for fd in os.listdir(fds)):
                return True
        except (OSError, IndexError, ValueError):
            continue  # the process ended meanwhile
    return False


def stop_emulator(proc):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def start_emulator(name, argv_of, workdir, timeout=90):
    """Starts `argv_of(port)` in its own session on a free loopback port and
    waits until it listens there itself. Returns (process, port). An
    emulator that exits early or whose port another process took is
    restarted on another port. RuntimeError when it cannot be started."""
    log_path = os.path.join(workdir, name + ".log")
    failure = ""
    for _ in range(PORT_ATTEMPTS):
        port = free_port()
        args = argv_of(port)
        if not os.path.exists(args[0]):
            raise RuntimeError(f"{name} is not installed at {args[0]} (run scripts/setup)")
        with open(log_path, "wb") as log:
            # An emulator may call itself over HTTP (Azurite's copy from a
            # source URL): never through a proxy either.
            proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    cwd=workdir, start_new_session=True,
                                    env=loopback_without_proxy(dict(os.environ)))
        deadline = time.monotonic() + timeout
        while proc.poll() is None and time.monotonic() < deadline:
            if _session_owns_listener(proc.pid, port):
                return proc, port
            time.sleep(0.05)
        exited = proc.poll() is not None
        stop_emulator(proc)
        with open(log_path, errors="replace") as log:
            tail = log.read()[-2000:]
        if not exited:
            raise RuntimeError(f"{name} did not listen on port {port} within {timeout} s: {tail}")
        failure = f"{name} exited with {proc.returncode}: {tail}"
    raise RuntimeError(failure)


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[argv.index("--") + 1:]
    env = loopback_without_proxy(dict(os.environ))
    procs = []
    workdir = tempfile.mkdtemp(prefix="velkor-emulators-")
    # Stopped from outside (a CI time limit), the script still stops the
    # emulators and removes its directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        for variable, name, argv_of in emulators():
            proc, port = start_emulator(name, argv_of, workdir)
            procs.append(proc)
            env[variable] = f"http://127.0.0.1:{port}"
        return subprocess.call(command, env=env)
    except RuntimeError as error:
        print(f"cloud_emulators: {error}", file=sys.stderr)
        return 1
    finally:
        for proc in procs:
            stop_emulator(proc)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
