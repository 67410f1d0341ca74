#!/bin/bash
# Saving as an ordinary user through the real dispatcher in the headless command runner: files the
# user protected stay as they are, owners, groups, modes and other names of a file survive a save,
# a link swapped in while saving never moves the write out of the project, project files written
# with camelCase build keys stay readable, and what a dead save left behind is cleared.
# Permission bits do not bind root, so as root the runner runs as nobody (setpriv); otherwise as
# the caller, and the cases that need a second user are left out.
# Usage: protected_files.sh <build dir> <source dir>
set -euo pipefail

runner="$1/tests/command-runner"
if [[ ! -x "$runner" ]]; then
    echo "no command runner at $runner" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
# The build folder may lie where the test user cannot reach (a clone in root's home).
if [[ $(id -u) -eq 0 ]]; then
    cp "$runner" "$work/command-runner"
    runner="$work/command-runner"
fi

exec python3 - "$runner" "$work" <<'PYTHON'
import json
import os
import stat
import subprocess
import sys

runner, work = sys.argv[1], sys.argv[2]

if os.geteuid() == 0:
    USER, GROUP, OTHER = 65534, 65534, 0
    as_user = ["setpriv", f"--reuid={USER}", f"--regid={GROUP}", "--clear-groups"]
else:
    USER, GROUP, OTHER = os.geteuid(), os.getegid(), None
    as_user = []


def own(path, uid=None, gid=None):
    """Hands a path to the test user (or to uid/gid) when the test may."""
    if os.geteuid() == 0:
        os.chown(path, USER if uid is None else uid, GROUP if gid is None else gid, follow_symlinks=False)


def write(path, text, mode=0o644, uid=None, gid=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)
    own(path, uid, gid)


def read(path):
    with open(path) as file:
        return file.read()


def folder(path):
    os.makedirs(path, exist_ok=True)
    own(path)
    return path


class Runner:
    """One command runner as the test user, asked one request at a time."""

    def __init__(self, name):
        config = folder(os.path.join(work, name, "config"))
        self.project = folder(os.path.join(work, name, "blink"))
        self.outside = folder(os.path.join(work, name, "outside"))
        write(os.path.join(self.project, "blink.kpj"), "[project]\nchip = \"STM32F103C8Tx\"\n")
        env = dict(os.environ, XDG_CONFIG_HOME=config, HOME=os.path.join(work, name))
        self.config = folder(os.path.join(config, "dev.korvo.studio"))
        self.process = None
        self.env = env

    def start(self):
        self.process = subprocess.Popen(as_user + [runner], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=self.env)

    def call(self, name, **args):
        if self.process is None:
            self.start()
        self.process.stdin.write(json.dumps({"cmd": name, "args": args}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the runner ended before answering {name}")
        reply = json.loads(line)
        return reply["reply"] if "reply" in reply else "error: " + reply["error"]

    def open(self):
        return self.call("open_project", path=os.path.join(self.project, "blink.kpj"))

    def close(self):
        if self.process:
            self.process.stdin.close()
            self.process.wait(timeout=60)


def status(path):
    info = os.lstat(path)
    return {"mode": oct(stat.S_IMODE(info.st_mode)), "uid": info.st_uid, "gid": info.st_gid,
            "inode": info.st_ino, "links": info.st_nlink}


def hidden_names(path):
    return sorted(name for name in os.listdir(path) if name.startswith(".korvo-save-"))


problems = []
skipped = []


def expect(what, got, want):
    if got != want:
        problems.append(f"{what}: got {got!r}, want {want!r}")


# --- saving a file that is already there: (what, how main.py is made, what the save answers, ---
# --- what main.py must be afterwards; "same" = as before, key by key)                          ---
def protected_cases():
    return [
        ("a read-only file", dict(mode=0o444), "error: Can't save main.py: Permission denied (os error 13)",
         dict(text="old\n", mode="same", inode="same")),
        ("another user's file the user may not write", dict(mode=0o644, uid=OTHER),
         "error: Can't save main.py: Permission denied (os error 13)",
         dict(text="old\n", mode="same", uid="same", inode="same")),
        ("another user's file the user may write", dict(mode=0o666, uid=OTHER), None,
         dict(text="new\n", mode="same", uid="same", gid="same")),
        ("the user's file in a group the user is not in", dict(mode=0o664, gid=OTHER), None,
         dict(text="new\n", mode="same", uid="same", gid="same")),
        ("the user's own file", dict(mode=0o640), None, dict(text="new\n", mode="same", uid="same", gid="same")),
    ]


for number, (what, made, answer, after) in enumerate(protected_cases()):
    if OTHER is None and ("uid" in made or "gid" in made):
        skipped.append(what)
        continue
    run = Runner(f"protected{number}")
    main = os.path.join(run.project, "main.py")
    write(main, "old\n", **made)
    before = status(main)
    run.open()
    expect(what, run.call("write_file", path="main.py", content="new\n"), answer)
    run.close()
    now = status(main)
    expect(f"{what}: text", read(main), after["text"])
    for key in ("mode", "uid", "gid", "inode"):
        if after.get(key) == "same":
            expect(f"{what}: {key}", now[key], before[key])
    expect(f"{what}: leftovers", hidden_names(run.project), [])

# --- a file with more names than one: every name sees the new text ---
run = Runner("links")
main = os.path.join(run.project, "main.py")
write(main, "old\n", mode=0o600)
os.link(main, os.path.join(run.project, "copy.py"))
os.link(main, os.path.join(run.outside, "kept.py"))
run.open()
expect("a hard-linked file", run.call("write_file", path="main.py", content="new\n"), None)
write(os.path.join(run.config, "settings.json"), "{}\n", mode=0o600)
os.link(os.path.join(run.config, "settings.json"), os.path.join(run.outside, "settings.json"))
expect("hard-linked settings", run.call("write_settings_file", text='{"language": "es"}\n'), None)
run.close()
for name in (main, os.path.join(run.project, "copy.py"), os.path.join(run.outside, "kept.py")):
    expect(f"hard link {os.path.basename(name)}", read(name), "new\n")
expect("hard links kept", status(main)["links"], 3)
expect("settings through its other name", read(os.path.join(run.outside, "settings.json")),
       '{"language": "es"}\n')

# --- the configuration files are protected the same way ---
run = Runner("config")
write(os.path.join(run.config, "settings.json"), "{}\n", mode=0o444)
write(os.path.join(run.config, "state.json"), '{"recent": []}\n', mode=0o444)
expect("read-only settings", run.call("write_settings_file", text='{"language": "es"}\n'),
       "error: Can't save settings.json: Permission denied (os error 13)")
# The recent list is a convenience: the project opens, and state.json stays as the user made it.
expect("open with a read-only state.json", isinstance(run.open(), dict), True)
run.close()
expect("read-only settings text", read(os.path.join(run.config, "settings.json")), "{}\n")
expect("read-only state text", read(os.path.join(run.config, "state.json")), '{"recent": []}\n')

# --- a link swapped in and out while the file is saved again and again: (what flips, the file ---
# --- saved, the flipper's loop, what a save may answer besides success)                        ---
TRIES = 3000
FLIPS = [
    ("the file", "main.py", """
link, plain = os.path.join(project, "main.py.link"), os.path.join(project, "main.py.plain")
while True:
    os.symlink(os.path.join(outside, "secret.py"), link)
    os.replace(link, os.path.join(project, "main.py"))
    open(plain, "w").close()
    os.replace(plain, os.path.join(project, "main.py"))
""", {"error: main.py is not in the project directory"}),
    ("its folder", "src/secret.py", """
src, away = os.path.join(project, "src"), os.path.join(project, "src.away")
while True:
    os.rename(src, away)
    os.symlink(outside, src)
    os.unlink(src)
    os.rename(away, src)
""", {"error: src/secret.py is not in the project directory",
      "error: Can't save src/secret.py: No such file or directory (os error 2)"}),
]
for number, (what, path, loop, also) in enumerate(FLIPS):
    run = Runner(f"race{number}")
    secret = os.path.join(run.outside, "secret.py")
    write(secret, "secret = 1\n")
    folder(os.path.join(run.project, "src"))
    write(os.path.join(run.project, path), "pass\n")
    flipper = subprocess.Popen(as_user + [sys.executable, "-c", "import os, sys\n"
                                          "project, outside = sys.argv[1], sys.argv[2]\n"
                                          "print('flipping', flush=True)\n" + loop, run.project, run.outside],
                               stdout=subprocess.PIPE, text=True)
    try:
        expect("the flipper", flipper.stdout.readline(), "flipping\n")
        run.open()
        answers = set()
        for _ in range(TRIES):
            answers.add(run.call("write_file", path=path, content="owned\n"))
        run.close()
    finally:
        flipper.kill()
        flipper.wait()
    expect(f"flipping {what}: the outside folder after {TRIES} saves", sorted(os.listdir(run.outside)),
           ["secret.py"])
    expect(f"flipping {what}: the outside file after {TRIES} saves", read(secret), "secret = 1\n")
    expect(f"flipping {what}: the answers", sorted(map(str, answers - {None} - also)), [])
    expect(f"flipping {what}: leftovers", hidden_names(run.project), [])

# --- a project file written with camelCase build keys ---
run = Runner("camel")
text = "[project]\nchip = \"STM32F103C8Tx\"\nentry = \"main.py\"\n\n[build]\nstackSize = 1024 # bytes\ncFlags = []\n"
write(os.path.join(run.project, "blink.kpj"), text)
run.open()
settings = run.call("parse_kpj", text=text)
settings["build"].update(stackSize=2048, cFlags=["-O1"])
settings["rcc"] = None
edited = run.call("write_kpj", text=text, settings=settings)
expect("camelCase edit", edited, text.replace("1024", "2048").replace("[]", '["-O1"]'))
expect("saving it", run.call("write_file", path="blink.kpj", content=edited), None)
reread = run.call("parse_kpj", text=read(os.path.join(run.project, "blink.kpj")))
expect("read back", reread["build"]["stackSize"] if isinstance(reread, dict) else reread, 2048)
run.close()

# --- what saves that died left behind ---
run = Runner("leftovers")
write(os.path.join(run.project, "main.py"), "pass\n")
dead = [os.path.join(run.project, ".korvo-save-dead0001"),
        os.path.join(folder(os.path.join(run.project, "src")), ".korvo-save-dead0002")]
for path in dead:
    write(path, "half a save", mode=0o600)
live = os.path.join(run.project, ".korvo-save-live0001")
mine = os.path.join(run.project, ".korvo-save-notes.txt")
write(live, "a save in progress", mode=0o600)
write(mine, "the user's own file", mode=0o600)
# Holds the lock a save holds on its temporary file until told to let go.
holder = subprocess.Popen(as_user + [sys.executable, "-c", """
import fcntl, sys
with open(sys.argv[1], "w") as file:
    fcntl.flock(file, fcntl.LOCK_EX)
    print("locked", flush=True)
    sys.stdin.read()
""", live], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    expect("the holder", holder.stdout.readline(), "locked\n")
    run.open()
    expect("after opening", hidden_names(run.project) + hidden_names(os.path.join(run.project, "src")),
           [".korvo-save-live0001", ".korvo-save-notes.txt"])
    # A save that dies now leaves one more, which the next save into that folder clears.
    write(os.path.join(run.project, ".korvo-save-dead0003"), "half a save", mode=0o600)
    expect("saving", run.call("write_file", path="main.py", content="x = 1\n"), None)
    expect("after saving", hidden_names(run.project), [".korvo-save-live0001", ".korvo-save-notes.txt"])
    run.close()
finally:
    holder.stdin.close()
    holder.wait(timeout=60)

for problem in problems:
    print(problem)
if skipped:
    print("not tried without a second user:", "; ".join(skipped))
sys.exit(1 if problems else 0)
PYTHON
