"""velkor: an embedded property-graph database stored in an object store."""

from velkor._lib import *  # noqa: F401,F403
from velkor._lib import Client, QueryResult, __version__  # noqa: F401

__all__ = ["Client", "QueryResult", "__version__"]
