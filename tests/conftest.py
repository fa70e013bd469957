import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    """The CMake build tree of the C++ targets (tests and tools)."""
    return pathlib.Path(os.environ.get("VELKOR_BUILD_DIR", ROOT / "build" / "py"))


@pytest.fixture
def file_ns(tmp_path):
    """A fresh file:// namespace: (uri, root directory, namespace name)."""
    root = tmp_path / "store"
    return f"file://{root}?ns=g", root, "g"

