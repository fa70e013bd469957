"""The core text codecs against independent implementations: Python's uuid,
base64 and datetime, and the PyPI blake3 package. Inputs are random but
seeded, so a failure reproduces."""
import base64
import datetime
import os
import random
import subprocess
import time
import uuid

import blake3
import pytest

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


@pytest.fixture(scope="module")
def tool(build_dir):
    binary = build_dir / "src" / "core" / "velkor_core_tool"

    def run(*requests):
        text = "".join(f"{command}\t{arg}\n" for command, arg in requests)
        out = subprocess.run([str(binary)], input=text, capture_output=True, text=True, check=True)
        lines = out.stdout.split("\n")[:-1]
        assert len(lines) == len(requests)
        return lines

    return run


def uuid_forms(u: uuid.UUID, rng: random.Random):
    hyphenated = str(u)
    mixed = "".join(c.upper() if rng.random() < 0.5 else c for c in hyphenated)
    return [u.hex, u.hex.upper(), hyphenated, mixed, "{" + mixed + "}", "urn:uuid:" + mixed]


def test_uuid_forms_parse_like_python(tool):
    rng = random.Random(1)
    texts = []
    for _ in range(100):
        texts += uuid_forms(uuid.UUID(int=rng.getrandbits(128)), rng)
    results = tool(*[("uuid_parse", t) for t in texts])
    for text, result in zip(texts, results):
        assert result == "ok " + str(uuid.UUID(text)), text


def test_uuid_accepted_mutations_agree_with_python(tool):
    """A mutated text that we accept must mean the same id to Python."""
    rng = random.Random(2)
    texts = []
    for _ in range(300):
        text = rng.choice(uuid_forms(uuid.UUID(int=rng.getrandbits(128)), rng))
        pos = rng.randrange(len(text) + 1)
        kind = rng.randrange(3)
        char = rng.choice("0aF-{}:gx ")
        if kind == 0:
            text = text[:pos] + char + text[pos:]
        elif kind == 1 and pos < len(text):
            text = text[:pos] + text[pos + 1:]
        elif pos < len(text):
            text = text[:pos] + char + text[pos + 1:]
        texts.append(text)
    results = tool(*[("uuid_parse", t) for t in texts])
    for text, result in zip(texts, results):
        if result.startswith("ok "):
            assert result == "ok " + str(uuid.UUID(text)), text
        else:
            assert result.startswith("err "), text


def test_new_v7_ids_are_version_7_increasing_and_timed(tool):
    before_ms = time.time_ns() // 1_000_000
    (line,) = tool(("v7", "2000"))
    after_ms = time.time_ns() // 1_000_000
    ids = [uuid.UUID(t) for t in line.split(" ")]
    assert len(ids) == 2000
    for u in ids:
        assert u.version == 7
        assert u.variant == uuid.RFC_4122
        assert before_ms - 5 <= u.int >> 80 <= after_ms + 5
    assert [u.bytes for u in ids] == sorted(u.bytes for u in ids)
    assert len({u.bytes for u in ids}) == len(ids)


def test_base64_matches_python(tool):
    rng = random.Random(3)
    blobs = [rng.randbytes(n) for n in list(range(40)) + [rng.randrange(1000) for _ in range(40)]]
    encoded = tool(*[("b64_encode", b.hex()) for b in blobs])
    assert encoded == [base64.b64encode(b).decode() for b in blobs]
    decoded = tool(*[("b64_decode", t) for t in encoded])
    assert decoded == ["ok " + b.hex() for b in blobs]


def test_base64_accepts_nothing_python_rejects(tool):
    rng = random.Random(4)
    texts = []
    for _ in range(400):
        text = base64.b64encode(rng.randbytes(rng.randrange(1, 20))).decode()
        pos = rng.randrange(len(text))
        text = text[:pos] + rng.choice("A/+=-_ \t") + text[pos + rng.randrange(2):]
        texts.append(text)
    for text, result in zip(texts, tool(*[("b64_decode", t) for t in texts])):
        try:
            expected = base64.b64decode(text, validate=True)
        except ValueError:
            assert result.startswith("err "), text
            continue
        # Python also takes non-zero trailing bits, which we refuse.
        if result.startswith("ok "):
            assert result == "ok " + expected.hex(), text
        else:
            assert base64.b64encode(expected).decode() != text, text


def python_rfc3339(seconds: int, nanos: int) -> str:
    dt = EPOCH + datetime.timedelta(seconds=seconds)
    text = f"{dt.year:04d}-{dt.month:02d}-{dt.day:02d}T{dt.hour:02d}:{dt.minute:02d}:{dt.second:02d}"
    if nanos % 1_000_000 == 0 and nanos:
        text += f".{nanos // 1_000_000:03d}"
    elif nanos % 1000 == 0 and nanos:
        text += f".{nanos // 1000:06d}"
    elif nanos:
        text += f".{nanos:09d}"
    return text + "Z"


def test_timestamps_format_like_python(tool):
    rng = random.Random(5)
    low = int((datetime.datetime(1, 1, 1, tzinfo=datetime.timezone.utc) - EPOCH).total_seconds())
    high = int((datetime.datetime(9999, 12, 31, 23, 59, 59, tzinfo=datetime.timezone.utc) - EPOCH).total_seconds())
    cases = []
    for _ in range(500):
        nanos = rng.choice([0, rng.randrange(1000) * 1_000_000, rng.randrange(1_000_000) * 1000,
                            rng.randrange(1_000_000_000)])
        cases.append((rng.randrange(low, high), nanos))
    results = tool(*[("ts_format", f"{s} {n}") for s, n in cases])
    assert results == [python_rfc3339(s, n) for s, n in cases]


def test_timestamps_with_offsets_parse_like_python(tool):
    rng = random.Random(6)
    texts, expected = [], []
    for _ in range(500):
        seconds = rng.randrange(-2_000_000_000, 4_000_000_000)
        micros = rng.randrange(1_000_000)
        extra = rng.randrange(1000)
        offset = datetime.timedelta(minutes=rng.randrange(-23 * 60, 23 * 60 + 1))
        local = (EPOCH + datetime.timedelta(seconds=seconds, microseconds=micros)).astimezone(
            datetime.timezone(offset))
        text = local.strftime("%Y-%m-%d") + rng.choice("Tt ") + local.strftime("%H:%M:%S")
        text += f".{micros:06d}{extra:03d}" + local.strftime("%z")[:3] + ":" + local.strftime("%z")[3:]
        texts.append(text)
        expected.append(f"ok {seconds} {micros * 1000 + extra}")
    assert tool(*[("ts_parse", t) for t in texts]) == expected


def test_blake3_matches_the_reference_package(tool):
    rng = random.Random(7)
    cases = []
    for _ in range(60):
        n = rng.choice([rng.randrange(200), rng.randrange(20_000), 1024 * rng.randrange(1, 20)])
        cases.append((rng.randbytes(n), rng.choice([32, rng.randrange(1, 300)])))
    results = tool(*[("blake3", f"{data.hex() or '-'} {size}") for data, size in cases])
    assert results == [blake3.blake3(data).hexdigest(length=size) for data, size in cases]


@pytest.mark.parametrize("value, on", [("1", True), ("0", False), ("true", False),
                                       ("01", False), ("1 ", False), (None, False)])
def test_profile_switch_reads_the_environment(build_dir, value, on):
    env = dict(os.environ)
    env.pop("VELKOR_PROFILE_DUMP", None)
    if value is not None:
        env["VELKOR_PROFILE_DUMP"] = value
    binary = build_dir / "src" / "core" / "velkor_core_tests"
    out = subprocess.run([str(binary), "--gtest_filter=Profile*"], env=env, capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stdout
    skipped = "ProfileSpan.RecordsOnEveryExitWhenOn" if not on else "ProfileSpan.RecordsNothingWhenOff"
    assert f"[  SKIPPED ] {skipped}" in out.stdout
