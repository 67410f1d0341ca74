#!/bin/bash
# Runs the TOML decoder over the toml-test corpus: every valid case must decode to the expected
# tagged JSON and serialize back to its exact bytes, every invalid case must be refused.
# Usage: toml_corpus.sh <build dir> <source dir>
set -euo pipefail

build_dir=$1
source_dir=$2
decoder="$build_dir/tests/toml-decoder"
corpus="$source_dir/../shared/testdata/toml-test"

if [[ ! -x "$decoder" ]]; then
    echo "no decoder at $decoder" >&2
    exit 1
fi
if [[ ! -f "$corpus/files-toml-1.1.0" ]]; then
    echo "no toml-test corpus at $corpus" >&2
    exit 1
fi

exec python3 - "$decoder" "$corpus" <<'PYTHON'
import json
import math
import re
import subprocess
import sys

decoder, corpus = sys.argv[1], sys.argv[2]

DATE_TIME = re.compile(
    r"^(?:(\d{4})-(\d{2})-(\d{2}))?[T ]?(?:(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d+))?)?)?(Z|[+-]\d{2}:\d{2})?$")


def date_time_key(text):
    match = DATE_TIME.match(text.upper())
    if not match:
        return ("unparsed", text)
    year, month, day, hour, minute, second, fraction, offset = match.groups()
    if hour is not None and second is None:
        second = "00"
    fraction = (fraction or "").rstrip("0")
    if offset in ("+00:00", "-00:00"):
        offset = "Z"
    return (year, month, day, hour, minute, second, fraction, offset)


def same_scalar(expected, actual):
    kind = expected["type"]
    if actual.get("type") != kind:
        return False
    a, b = expected["value"], actual["value"]
    if kind == "float":
        x, y = float(a), float(b)
        return (math.isnan(x) and math.isnan(y)) or x == y
    if kind == "integer":
        return int(a) == int(b)
    if kind in ("datetime", "datetime-local", "date-local", "time-local"):
        return date_time_key(a) == date_time_key(b)
    return a == b


def is_tagged(value):
    return (isinstance(value, dict) and set(value) == {"type", "value"} and isinstance(value["type"], str)
            and isinstance(value["value"], str))


def same(expected, actual):
    if is_tagged(expected):
        return isinstance(actual, dict) and is_tagged(actual) and same_scalar(expected, actual)
    if isinstance(expected, dict):
        return (isinstance(actual, dict) and set(expected) == set(actual)
                and all(same(expected[k], actual[k]) for k in expected))
    if isinstance(expected, list):
        return (isinstance(actual, list) and len(expected) == len(actual)
                and all(same(x, y) for x, y in zip(expected, actual)))
    return expected == actual


def run(arguments, data):
    return subprocess.run([decoder] + arguments, input=data, capture_output=True, timeout=20)


failures = []
counts = {"valid": 0, "invalid": 0, "round trip": 0}
with open(f"{corpus}/files-toml-1.1.0") as listing:
    names = [line.strip() for line in listing if line.strip().endswith(".toml")]

for name in names:
    with open(f"{corpus}/{name}", "rb") as file:
        data = file.read()
    if name.startswith("valid/"):
        with open(f"{corpus}/{name[:-5]}.json") as file:
            expected = json.load(file)
        decoded = run([], data)
        if decoded.returncode != 0:
            failures.append(f"{name}: refused: {decoded.stderr.decode(errors='replace').strip()}")
        elif not same(expected, json.loads(decoded.stdout)):
            failures.append(f"{name}: decodes to {decoded.stdout.decode(errors='replace')}")
        else:
            counts["valid"] += 1
        echoed = run(["--echo"], data)
        if echoed.returncode == 0 and echoed.stdout == data:
            counts["round trip"] += 1
        else:
            failures.append(f"{name}: does not serialize back to its own text")
    else:
        decoded = run([], data)
        if decoded.returncode == 1 and decoded.stderr.strip():
            counts["invalid"] += 1
        else:
            failures.append(f"{name}: accepted (exit {decoded.returncode})")

valid_total = sum(1 for name in names if name.startswith("valid/"))
invalid_total = len(names) - valid_total
print(f"valid decoded: {counts['valid']}/{valid_total}")
print(f"valid round trips: {counts['round trip']}/{valid_total}")
print(f"invalid refused: {counts['invalid']}/{invalid_total}")
for failure in failures:
    print("FAIL", failure)
sys.exit(1 if failures else 0)
PYTHON
