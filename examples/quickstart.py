"""Quickstart: what velkor can do so far. Grows with every capability."""

import velkor

print(f"velkor {velkor.__version__}")
