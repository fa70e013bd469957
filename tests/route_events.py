"""Which routes of the executor answered: the process's count events (such
as "walker::path_count.ran"), read before and after the statements of a
block. The table only grows and is the process's own, so a test reads the
difference; pytest-xdist runs each worker's tests one at a time, so no
other test's statements count within the block.

    with RouteEvents() as events:
        client.cypher(query)
    assert events["walker::path_count.ran"] == 1
"""
import collections

from velkor import _lib


def count_events():
    """Every counter of the process: name -> calls so far."""
    return _lib._count_events()


class RouteEvents(collections.Counter):
    """The events recorded between entering and leaving the block; a name
    never recorded there counts 0."""

    def __enter__(self):
        self.clear()
        self._before = count_events()
        return self

    def __exit__(self, *exc):
        after = count_events()
        for name, calls in after.items():
            if calls != self._before.get(name, 0):
                self[name] = calls - self._before.get(name, 0)
        return False


def plan_operators(client, query):
    """The operators EXPLAIN shows for `query`, top first."""
    return [row["operator"] for row in client.cypher("EXPLAIN " + query).rows()]
