import importlib.util
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# Variables of the harness itself, kept as the run sets them.
_HARNESS = {"VELKOR_BUILD_DIR", "VELKOR_SHARED_DIR", "VELKOR_TEST_S3_ENDPOINT", "VELKOR_TEST_AZURE_ENDPOINT",
            "VELKOR_TEST_GCS_ENDPOINT", "VELKOR_LONG_SWEEP", "VELKOR_TCK_RECORD", "VELKOR_TEST_SWITCHES"}
# What the library and the stores read from the environment: the cache and
# snapshot switches, cloud credentials and endpoints. The tests assume them
# absent and set what a test needs itself.
_CLEARED_PREFIXES = ("VELKOR_", "AWS_", "AZURE_", "AZURITE_", "GOOGLE_")
_CLEARED = {"STORAGE_EMULATOR_HOST"}
_LOOPBACK = ("127.0.0.1", "localhost", "::1")


def _pin_environment():
    """Makes the suite independent of the machine's environment. Done at
    import, before any test runs, so the child processes the tests start see
    the same. Loopback never goes through a proxy (the emulators listen
    there); curl and urllib read either spelling of the variable."""
    for name in list(os.environ):
        if name in _HARNESS:
            continue
        if name.startswith(_CLEARED_PREFIXES) or name in _CLEARED:
            del os.environ[name]
    # A run of the suite under switches of the library, e.g.
    # VELKOR_TEST_SWITCHES=VELKOR_SKIP_PATHS=all,VELKOR_BATCH_EXEC=0.
    for switch in filter(None, os.environ.get("VELKOR_TEST_SWITCHES", "").split(",")):
        name, _, value = switch.partition("=")
        os.environ[name.strip()] = value.strip()
    for name in ("NO_PROXY", "no_proxy"):
        given = [h for h in os.environ.get(name, "").split(",") if h.strip()]
        os.environ[name] = ",".join(given + [h for h in _LOOPBACK if h not in given])


_pin_environment()

_OWN_BASETEMP = pytest.StashKey[pathlib.Path]()


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Gives this run a base folder of tmp_path folders that no other run
    touches. pytest's own are numbered folders under one pytest-of-<user>
    folder per temporary root, and under the retention policy "none" a run
    that ends removes every numbered folder there, those of runs still going
    included; a later run then takes the freed number. Runs that share the
    root (any two at once on the machine) would see their stores vanish, or
    be replaced by another run's, in the middle of a test."""
    if config.option.basetemp or hasattr(config, "workerinput"):
        return
    root = os.environ.get("PYTEST_DEBUG_TEMPROOT") or tempfile.gettempdir()
    own = pathlib.Path(tempfile.mkdtemp(prefix="velkor-pytest-", dir=root))
    config.stash[_OWN_BASETEMP] = own
    # pytest creates the base folder itself (it empties a given one first).
    config.option.basetemp = str(own / "tmp")


def pytest_unconfigure(config):
    own = config.stash.get(_OWN_BASETEMP, None)
    if own is not None:
        shutil.rmtree(own, ignore_errors=True)


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    """The CMake build tree of the C++ targets (tests and tools)."""
    return pathlib.Path(os.environ.get("VELKOR_BUILD_DIR", ROOT / "build" / "py"))


@pytest.fixture
def file_ns(tmp_path):
    """A fresh file:// namespace: (uri, root directory, namespace name)."""
    root = tmp_path / "store"
    return f"file://{root}?ns=g", root, "g"


def _emulator_script():
    spec = importlib.util.spec_from_file_location("cloud_emulators", ROOT / "scripts" / "cloud_emulators.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def s3_endpoint():
    """The base URL of an S3 emulator: the run's (VELKOR_TEST_S3_ENDPOINT),
    else moto's server of this environment on a free loopback port."""
    given = os.environ.get("VELKOR_TEST_S3_ENDPOINT")
    if given:
        yield given
        return
    emulators = _emulator_script()
    moto = str(pathlib.Path(sys.executable).parent / "moto_server")
    workdir = tempfile.mkdtemp(prefix="velkor-moto-")
    server = None
    try:
        server, port = emulators.start_emulator("moto_server", lambda p: [moto, "-H", "127.0.0.1", "-p", str(p)],
                                                 workdir, timeout=60)
        yield f"http://127.0.0.1:{port}"
    finally:
        if server is not None:
            emulators.stop_emulator(server)
        shutil.rmtree(workdir, ignore_errors=True)
