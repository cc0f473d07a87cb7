# A fuzz run written with --scenario-dir replays exactly: one row per run,
# one line of output per row.
#   fuzz_replay_check.py SIM BIN_DIR ROW...   (a ROW is PROGRAM:SEED:RUN,
#                                              or PROGRAM:SEED:RUN:esc)
# A row replays one fuzz run (fuzz --run, which prints its transcript and
# end) from a copy of the bin folder whose name a shell must quote (spaces,
# quotes, "$"; with ":esc" an ESC too, read back by bash), runs the "as a
# scenario" line exactly as printed (through sh, or bash, with --json -
# added) and checks that the program wrote the same bytes and ended the same
# way, that every row of the scenario fired and that the printed line holds
# nothing a terminal obeys.
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sim, bin_dir, rows = sys.argv[1], sys.argv[2], sys.argv[3:]


def unquote(text):
    """The bytes of a transcript as the trace quotes them ("...", C escapes)."""
    assert text.startswith('"') and text.endswith('"'), text
    out, at = bytearray(), 1
    simple = {"n": b"\n", "r": b"\r", "t": b"\t", '"': b'"', "\\": b"\\"}
    while at < len(text) - 1:
        char = text[at]
        if char != "\\":
            out += char.encode()
            at += 1
        elif text[at + 1] == "x":
            out.append(int(text[at + 2:at + 4], 16))
            at += 4
        else:
            out += simple[text[at + 1]]
            at += 2
    return bytes(out)


failed = False
for row in rows:
    program, seed, run, *kind = row.split(":")
    problems = []
    with tempfile.TemporaryDirectory(prefix="velmora-replay-") as work:
        environment = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "home"))
        odd = os.path.join(work, "it's a \"bin\" $HOME" + ("\x1b[31m" if kind == ["esc"] else ""))
        shutil.copytree(bin_dir, odd)
        fuzz = subprocess.run([sim, "fuzz", "--seed", seed, "--run", run, "--bin-dir", odd, "--scenario-dir", odd,
                               program], capture_output=True, timeout=60, env=environment)
        if b"\x1b" in fuzz.stdout:
            problems.append("a raw ESC in the output of fuzz")
        out = fuzz.stdout.decode(errors="replace")
        end = re.search(rf"^{re.escape(program)} run {run} \(.*\): (.*)$", out, re.M)
        transcript = re.search(r"^  transcript: (.*)$", out, re.M)
        command = re.search(r"^  as a scenario: (.*)$", out, re.M)
        if fuzz.returncode != 0 or not (end and transcript and command):
            problems.append(f"fuzz exit status {fuzz.returncode}, output {out[:300]!r} {fuzz.stderr[:300]!r}")
        else:
            shell = "bash" if kind == ["esc"] else "sh"
            replay = subprocess.run([shell, "-c", command.group(1) + " --json -"], capture_output=True, timeout=60,
                                    env=environment)
            try:
                case = json.loads(replay.stdout)["cases"][0]
            except (ValueError, IndexError, KeyError):
                problems.append(f"the replay gave no JSON: {replay.stdout[:200]!r} {replay.stderr[-300:]!r}")
            else:
                console = base64.b64decode(case["console_base64"])
                if console != unquote(transcript.group(1)):
                    problems.append(f"the replay wrote {console[-200:]!r}, the run {transcript.group(1)[-200:]}")
                if case["ended"] != end.group(1):
                    problems.append(f"the replay ended {case['ended']}, the run {end.group(1)}")
                if b"never fired" in replay.stderr:
                    problems.append("rows never fired: " + replay.stderr.decode(errors="replace")[-300:])
    print(("FAIL " if problems else "ok   ") + f"{program} seed {seed} run {run}" + (" (ESC in paths)" if kind else ""))
    for problem in problems:
        print("    " + problem)
    failed = failed or bool(problems)
sys.exit(1 if failed else 0)
