# Inputs are read with one bound whatever they are: one row per case, one
# line of output per case.
#   inputs_check.py SIM HERE
# A row runs velmora-sim through sh (for FIFOs, pipes and process
# substitution) and checks the exit status, a part of stderr or stdout, the
# peak memory of velmora-sim and that it never waits on a FIFO nobody writes.
import os
import subprocess
import sys
import tempfile

sim, here = sys.argv[1:3]
MiB = 1 << 20

# name, shell command ($SIM, $HERE and $WORK set), exit status, a part of
# stderr ("" for any), of stdout ("" for any), at most this much peak memory
ROWS = [
    ("200 MB on standard input: refused once past the bound, without holding it",
     'head -c 200000000 /dev/zero | "$SIM" diagnose -', 2, "cannot read standard input: larger than 16 MiB", "",
     100 * MiB),
    ("a named file over the bound: refused before it is read",
     'head -c 17000000 /dev/zero > "$WORK/big.log" && "$SIM" diagnose "$WORK/big.log"', 2,
     "big.log: larger than 16 MiB", "", 100 * MiB),
    ("a manifest through process substitution boots",
     'bash -c \'"$SIM" boot --data-dir "$WORK/data" --manifest <(cat "$HERE/failing-manifest.json")\'', 1, "",
     "0 of 1 verdicts hold; FAILED: flutter", 0),
    ("a scenario through a pipe on standard input",
     'cat "$HERE/scenarios/link-down.json" | "$SIM" run wire-scout --scenario - --expect "exit 2"', 0, "",
     "WIRESCOUT-LINK-DOWN", 0),
    ("a diagnose log through process substitution is read",
     'bash -c \'"$SIM" diagnose <(printf "[flutter] FLUTTER-START\\n")\'', None, "", "", 0),
    ("a FIFO nobody writes: no wait, an empty manifest",
     'mkfifo "$WORK/fifo" && "$SIM" boot --manifest "$WORK/fifo"', 2, "manifest is not valid JSON", "", 0),
    ("a directory: refused", '"$SIM" diagnose "$HERE"', 2, "a directory", "", 0),
]


failed = False
for name, command, status, err_part, out_part, memory in ROWS:
    with tempfile.TemporaryDirectory(prefix="velmora-inputs-") as work:
        environment = dict(os.environ, SIM=sim, HERE=here, WORK=work, XDG_DATA_HOME=os.path.join(work, "home"))
        problems = []
        # Each row runs in a fresh process, so that the peak memory is its own.
        probe = ("import resource, subprocess, sys\n"
                 "done = subprocess.run(['sh', '-c', sys.argv[1]], capture_output=True, timeout=30)\n"
                 "sys.stdout.buffer.write(b'%d %d\\n' % (done.returncode, "
                 "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024))\n"
                 "sys.stdout.buffer.write(done.stdout + b'\\0' + done.stderr)\n")
        try:
            done = subprocess.run([sys.executable, "-c", probe, command], capture_output=True, env=environment,
                                  timeout=40)
        except subprocess.TimeoutExpired:
            problems.append("still waiting after 40 s")
        else:
            head, _, rest = done.stdout.partition(b"\n")
            got, peak = (int(x) for x in head.split())
            stdout, _, stderr = rest.partition(b"\0")
            if status is not None and got != status:
                problems.append(f"exit status {got}, expected {status}")
            if status is None and got == 2:
                problems.append(f"exit status 2: {stderr[:200]!r}")
            if err_part.encode() not in stderr:
                problems.append(f"stderr does not hold {err_part!r}: {stderr[:200]!r}")
            if out_part.encode() not in stdout:
                problems.append(f"stdout does not hold {out_part!r}: {stdout[-200:]!r}")
            if memory and peak > memory:
                problems.append(f"peak memory {peak // MiB} MiB, more than {memory // MiB} MiB")
    print(("FAIL " if problems else "ok   ") + name)
    for problem in problems:
        print("    " + problem)
    failed = failed or bool(problems)
sys.exit(1 if failed else 0)
