"""velkor: an embedded property-graph database stored in an object store."""


def _load_arrow_compute_first():
    """Loads pyarrow's compute library on its own before the extension.

    That library carries a copy of RE2 and exports it; the extension uses the
    system's RE2. Loaded first and alone, the compute library binds to its own
    copy, so loading the extension afterwards (which names the system RE2
    first) leaves Arrow's regular expressions on Arrow's RE2 and ours on ours.
    The pyarrow package itself is not imported here.
    """
    import ctypes
    import importlib.util
    import pathlib

    spec = importlib.util.find_spec("pyarrow")
    if spec is None or not spec.submodule_search_locations:
        return
    for location in spec.submodule_search_locations:
        for library in sorted(pathlib.Path(location).glob("libarrow_compute.so*")):
            ctypes.CDLL(str(library))
            return


_load_arrow_compute_first()

from velkor._lib import *  # noqa: E402,F401,F403
from velkor._lib import Client, QueryResult, __version__  # noqa: E402,F401

__all__ = ["Client", "QueryResult", "__version__"]
