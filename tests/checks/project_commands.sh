#!/bin/bash
# The New-Project road through the real dispatcher in the headless command runner: the chip
# catalog from a shipped korvo, create, open, list, create and save a file, read it back, rename
# the project, and the recent list that results.
# Usage: project_commands.sh <build dir> <source dir>
set -euo pipefail

runner="$1/tests/command-runner"
if [[ ! -x "$runner" ]]; then
    echo "no command runner at $runner" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/resources/korvo" "$work/config"
cat >"$work/resources/korvo/korvo" <<SCRIPT
#!/bin/sh
echo "\$*" >>"$work/korvo-runs"
echo '{"version": "0.0.2", "chips": [{"name": "STM32F103C8Tx"}], "clock": {}}'
SCRIPT
chmod +x "$work/resources/korvo/korvo"

exec python3 - "$runner" "$work" <<'PYTHON'
import json
import os
import subprocess
import sys

runner, work = sys.argv[1], sys.argv[2]
project = os.path.join(work, "projects", "blink")
kpj = os.path.join(project, "blink.kpj")

requests = [
    ("chip_catalog", {}),
    ("create_project", {"project": {"dir": project, "kpj": "blink.kpj", "chip": "STM32F103C8Tx",
                                    "rcc": {"use_hse": False}}}),
    ("open_project", {"path": kpj}),
    ("create_file", {"path": "lib/led.py"}),
    ("write_file", {"path": "lib/led.py", "content": "ON = 1\n"}),
    ("read_file", {"path": "lib/led.py"}),
    ("list_files", {}),
    ("rename_project", {"kpj": "blinky.kpj"}),
    ("get_state", {}),
]
catalog = {"version": "0.0.2", "chips": [{"name": "STM32F103C8Tx"}], "clock": {},
           "maxKorvo": "0.0.2", "newer": False}
record = {"dir": project, "kpj": "blink.kpj", "name": "blink", "chip": "STM32F103C8Tx",
          "entry": "main.py", "buildPath": "build"}
expected = [
    {"reply": catalog},
    {"reply": kpj},
    {"reply": record},
    {"reply": None},
    {"reply": None},
    {"reply": "ON = 1\n"},
    {"reply": [
        {"name": "lib", "path": "lib", "children": [{"name": "led.py", "path": "lib/led.py", "children": None}]},
        {"name": "blink.kpj", "path": "blink.kpj", "children": None},
        {"name": "main.py", "path": "main.py", "children": None},
    ]},
    {"reply": dict(record, kpj="blinky.kpj", name="blinky")},
    {"reply": {"recent": [os.path.join(project, "blinky.kpj")], "flashOnly": False}},
]

environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"), HOME=work)
text = "".join(json.dumps({"cmd": name, "args": args}) + "\n" for name, args in requests)
run = subprocess.run([runner, "--resource-dir", os.path.join(work, "resources")], input=text,
                     capture_output=True, text=True, env=environment, timeout=60)
replies = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]

failed = 0
if run.returncode != 0:
    print(f"runner exited with {run.returncode}: {run.stderr}")
    failed += 1
# chip_catalog answers late, so replies are matched by content, not position.
for want in expected:
    if want in replies:
        replies.remove(want)
    else:
        print(f"missing reply: {json.dumps(want)}")
        failed += 1
for extra in replies:
    print(f"unexpected reply: {json.dumps(extra)}")
    failed += 1
with open(os.path.join(work, "korvo-runs")) as runs:
    if runs.read() != "chips --json\n":
        print("korvo was not run as `korvo chips --json`")
        failed += 1
with open(os.path.join(project, "main.py"), "rb") as main:
    if len(main.read()) != 71:
        print("main.py is not the 71-byte starter")
        failed += 1

sys.exit(1 if failed else 0)
PYTHON
