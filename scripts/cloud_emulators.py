#!/usr/bin/env python3
"""Runs a command with the cloud emulators up: moto's S3 server, Azurite's
blob service and fake-gcs-server, each on a free loopback port.

    scripts/cloud_emulators.py -- ctest --output-on-failure

The command sees VELKOR_TEST_S3_ENDPOINT, VELKOR_TEST_AZURE_ENDPOINT and
VELKOR_TEST_GCS_ENDPOINT, so every test process shares these emulators
instead of starting its own. The emulators are stopped when the command
ends, whatever its outcome; the script exits with the command's status. An
emulator that is missing or does not come up fails the run loudly (install
them with scripts/setup).
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VENV = os.environ.get("VENV", ".venv")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


def wait_listening(proc, port, name, log_path, timeout=90):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{name} exited with {proc.returncode}: {open(log_path).read()[-2000:]}")
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError(f"{name} did not listen on port {port} within {timeout} s")


def stop(procs):
    for proc in procs:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
    for proc in procs:
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main(argv):
    if "--" not in argv or argv.index("--") == len(argv) - 1:
        print(__doc__, file=sys.stderr)
        return 2
    command = argv[argv.index("--") + 1:]
    env = dict(os.environ)
    procs = []
    workdir = tempfile.mkdtemp(prefix="velkor-emulators-")
    try:
        for variable, name, argv_of in emulators():
            port = free_port()
            args = argv_of(port)
            if not os.path.exists(args[0]):
                raise RuntimeError(f"{name} is not installed at {args[0]} (run scripts/setup)")
            log_path = os.path.join(workdir, name + ".log")
            with open(log_path, "wb") as log:
                proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        cwd=workdir, start_new_session=True)
            procs.append(proc)
            wait_listening(proc, port, name, log_path)
            env[variable] = f"http://127.0.0.1:{port}"
        return subprocess.call(command, env=env)
    except RuntimeError as error:
        print(f"cloud_emulators: {error}", file=sys.stderr)
        return 1
    finally:
        stop(procs)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
