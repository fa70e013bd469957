"""TCK scenarios that run but disagree with the TCK on purpose or for a known
reason: (feature file stem, scenario number) -> the reason."""

DIVERGENCES = {
}
