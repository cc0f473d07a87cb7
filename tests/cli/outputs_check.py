# Every output of a boot read back by the consumers a CI job uses, for boots
# whose programs and names supply hostile bytes: one row per boot, one line
# of output per row.
#   outputs_check.py SIM BIN_DIR TEST_BIN_DIR HERE
# A row boots a manifest three times: with --tap, --junit and --json; with
# --quiet; with --json - (JSON alone on stdout). Checked: the exit status;
# stdout and stderr hold nothing a terminal obeys (ESC, BEL, CR, NUL, C1,
# reordering marks, invalid UTF-8) and no forged line; TAP passes a strict
# parser (tap_check.pl); JUnit is well-formed and valid (xmllint, junit.xsd);
# JSON gives back the exact console bytes and program names; the three count
# the same cases; the failure message says what differed.
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

sim, bin_dir, test_bin_dir, here = sys.argv[1:5]

# What the console-forgery test image writes, byte for byte.
FORGERY = (b"ok 99 - forged\nBail out! forged\nTAP version 13\n1..0 # SKIP forged\n"
           b"</system-out></testcase><testcase name=\"forged\"/>\n"
           b"\"}], \"tests\": 0, \"failed\": 0}\n"
           b"U+FFFE \xef\xbf\xbe U+200F \xe2\x80\x8f end\nno line feed")
# Image names holding ESC and LF (a forged TAP line after the LF).
EVIL = "evil\x1b[31m\nBail out! forged"
SKIPPY = "lies\x07\r# SKIP"

ROWS = [
    # name, [(image name, image, expectation)], exit status,
    # {program: part of its failure message}
    ("passing boot with a child", [("flutter", "flutter", {"console": "FLUTTER-START\n", "end": "exit 0"}),
                                   ("heir-sponsor", "heir-sponsor", {"end": "exit 0"})], 0, {}),
    ("failing boot: end and console differ",
     [("flutter", "flutter", {"console": "FLUTTER-START\n", "end": "exit 3"}),
      (EVIL, "console-forgery", {"console": "ok 99 - forged\n", "end": "exit 0"})],
     1, {"flutter": "ended exit 0, expected exit 3", EVIL: "console has extra line 2"}),
    ("programs printing control bytes under hostile names",
     [(SKIPPY, "console-lies", {"end": "exit 0"}), (EVIL, "console-forgery", {"end": "exit 0"}),
      ("heir-sponsor", "heir-sponsor", {"end": "exit 0"})], 0, {}),
]

BIDI = {0x061C, 0x200E, 0x200F, 0x2028, 0x2029} | set(range(0x202A, 0x202F)) | set(range(0x2066, 0x206A))


def terminal_problem(data):
    """What a terminal would obey in data (bytes), or None."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        return f"invalid UTF-8 at byte {error.start}"
    for at, char in enumerate(text):
        point = ord(char)
        if (point < 0x20 and char != "\n") or 0x7F <= point <= 0x9F or point in BIDI or point in (0xFFFE, 0xFFFF):
            return f"raw U+{point:04X} at character {at}: {text[max(0, at - 20):at + 20]!r}"
    return None


def run(args, work):
    done = subprocess.run([sim] + args, capture_output=True, timeout=60,
                          env=dict(os.environ, XDG_DATA_HOME=os.path.join(work, "home")))
    return done.returncode, done.stdout, done.stderr


def check_tap(stdout, problems):
    done = subprocess.run(["perl", os.path.join(here, "tap_check.pl")], input=stdout, capture_output=True)
    if done.returncode != 0:
        problems.append("TAP: " + done.stdout.decode(errors="replace").strip().replace("\n", "; "))
        return None
    return dict(pair.split("=") for pair in done.stdout.decode().split())


def check_junit(path, messages, problems):
    for args in (["--noout"], ["--noout", "--schema", os.path.join(here, "junit.xsd")]):
        done = subprocess.run(["xmllint"] + args + [path], capture_output=True)
        if done.returncode != 0:
            problems.append("xmllint " + " ".join(args[1:]) + ": " + done.stderr.decode(errors="replace")[:300])
            return None
    root = ElementTree.parse(path).getroot()
    cases = root.findall("testsuite/testcase")
    counts = {"tests": len(cases), "failed": sum(c.find("failure") is not None for c in cases),
              "skipped": sum(c.find("skipped") is not None for c in cases)}
    counts["passed"] = counts["tests"] - counts["failed"] - counts["skipped"]
    for element in (root, root.find("testsuite")):
        for attribute, key in (("tests", "tests"), ("failures", "failed"), ("skipped", "skipped")):
            if int(element.get(attribute)) != counts[key]:
                problems.append(f"JUnit {element.tag} {attribute}={element.get(attribute)}, {counts[key]} cases")
    for case in cases:
        failure = case.find("failure")
        name = case.get("name")
        for program, part in messages.items():
            if name == escaped_name(program) and (failure is None or part not in failure.get("message")):
                problems.append(f"JUnit failure of {name!r}: {None if failure is None else failure.get('message')!r}"
                                f" does not say {part!r}")
    return counts


def escaped_name(name):
    """A name as velmora-sim shows it (escaped(): control bytes as \\xNN)."""
    out = ""
    for char in name:
        if char == "\\":
            out += "\\\\"
        elif char == "\r":
            out += "\\r"
        elif char == "\t":
            out += "\\t"
        elif ord(char) < 0x20 or ord(char) == 0x7F:
            out += f"\\x{ord(char):02x}"
        else:
            out += char
    return out


def check_json(text, consoles, problems):
    try:
        document = json.loads(text)
    except ValueError as error:
        problems.append(f"JSON: {error}")
        return None
    missing = {"tests", "passed", "failed", "skipped", "cases"} - set(document)
    missing |= {key for case in document.get("cases", []) for key in ("program_base64", "console_base64")
                if key not in case}
    if missing:
        problems.append(f"JSON lacks {sorted(missing)}")
        return None
    for case in document["cases"]:
        name = base64.b64decode(case["program_base64"]).decode("utf-8", "surrogateescape")
        if case["program"] != escaped_name(name):
            problems.append(f"JSON program {case['program']!r} is not the escaped form of {name!r}")
        if name in consoles and base64.b64decode(case["console_base64"]) != consoles[name]:
            problems.append(f"JSON console_base64 of {name!r} is not the bytes written")
    counts = {key: document[key] for key in ("tests", "passed", "failed", "skipped")}
    if counts["tests"] != len(document["cases"]):
        problems.append(f"JSON tests={counts['tests']}, {len(document['cases'])} cases")
    return counts


def check_row(name, programs, status, messages, work):
    problems = []
    row_bin = os.path.join(work, "bin")
    os.mkdir(row_bin)
    for image in ("flutter", "heir-sponsor", "heir"):
        shutil.copy(os.path.join(bin_dir, image), row_bin)
    consoles = {}
    for program, image, _ in programs:
        source = os.path.join(bin_dir if os.path.exists(os.path.join(bin_dir, image)) else test_bin_dir, image)
        shutil.copy(source, os.path.join(row_bin, program))
        if image == "console-forgery":
            consoles[program] = FORGERY
    manifest = os.path.join(work, "manifest.json")
    with open(manifest, "w") as out:
        json.dump({"programs": [{"program": p, "expect": e} for p, _, e in programs]}, out)
    base = ["boot", "--manifest", manifest, "--bin-dir", row_bin, "--data-dir", os.path.join(work, "data")]
    junit, results = os.path.join(work, "boot.xml"), os.path.join(work, "boot.json")

    got, stdout, stderr = run(base + ["--tap", "--junit", junit, "--json", results], work)
    counts = {}
    if got != status:
        problems.append(f"--tap: exit status {got}, expected {status}")
    for stream, data in (("--tap stdout", stdout), ("--tap stderr", stderr)):
        if problem := terminal_problem(data):
            problems.append(f"{stream}: {problem}")
    counts["TAP"] = check_tap(stdout, problems)
    counts["JUnit"] = check_junit(junit, messages, problems)
    with open(results, "rb") as file:
        counts["JSON"] = check_json(file.read(), consoles, problems)

    got, stdout, stderr = run(base + ["--quiet"], work)
    for stream, data in (("--quiet stdout", stdout), ("--quiet stderr", stderr)):
        if problem := terminal_problem(data):
            problems.append(f"{stream}: {problem}")
    lines = stdout.decode(errors="replace").split("\n")
    if got != status or not lines[0].startswith("program ") or "verdicts hold" not in lines[-2]:
        problems.append(f"--quiet: exit status {got}, output begins {lines[0]!r} and ends {lines[-2:]!r}")
    if status != 0 and "console of " not in stdout.decode(errors="replace"):
        problems.append("--quiet: no console of a failing program")

    got, stdout, stderr = run(base + ["--json", "-"], work)
    if got != status or "verdicts hold" not in stderr.decode(errors="replace"):
        problems.append(f"--json -: exit status {got}, the report is not on stderr")
    counts["JSON on stdout"] = check_json(stdout, consoles, problems)

    known = [c for c in counts.values() if c is not None]
    if any({k: int(v) for k, v in c.items()} != {k: int(v) for k, v in known[0].items()} for c in known):
        problems.append(f"the counts differ: {counts}")
    return problems


# Messages on stderr that quote what a file or an argument supplied: one
# row per case (arguments, with MANIFEST and SCENARIO standing for files of
# the given text; the exit status; a part stderr must hold, escaped).
STDERR_ROWS = [
    (["boot", "--manifest", "MANIFEST"], r'{"programs": [], "\u001b[2Jkey\n": 1}', 2, r'unknown key "\x1b[2Jkey\x0a"'),
    (["run", "flutter", "--scenario", "SCENARIO"], r'{"inject": [], "\u001b]0;t\u0007": 1}', 2, r"\x1b]0;t\x07"),
    (["boot", "--manifest", "MANIFEST"], r'{"programs": [{"program": "flutter\u001b[1m"}]}', 2,
     r'no program named "flutter\x1b[1m"'),
    (["run", b"./\x1b]0;owned\x07\xff"], None, 2, r"no file ./\x1b]0;owned\x07\xff"),
    (["boot", "--manifest", "MANIFEST", "--trace", "--bin-dir", "BIN"],
     r'{"programs": [{"program": "ev\u001bil\n"}]}', 0, r"[ev\x1bil\x0a 1] exit(0)"),
]


def check_stderr_row(args, text, status, part, work):
    row_bin = os.path.join(work, "bin")
    os.mkdir(row_bin)
    shutil.copy(os.path.join(bin_dir, "flutter"), os.path.join(row_bin, "ev\x1bil\n"))
    files = {"MANIFEST": os.path.join(work, "manifest.json"), "SCENARIO": os.path.join(work, "scenario.json"),
             "BIN": row_bin}
    for name in ("MANIFEST", "SCENARIO"):
        if text is not None:
            with open(files[name], "w") as out:
                out.write(text)
    args = [files.get(arg, arg) for arg in args] + ["--data-dir", os.path.join(work, "data")]
    got, stdout, stderr = run(args, work)
    problems = []
    if got != status:
        problems.append(f"exit status {got}, expected {status}")
    for stream, data in (("stdout", stdout), ("stderr", stderr)):
        if problem := terminal_problem(data):
            problems.append(f"{stream}: {problem}")
    if part.encode() not in stderr:
        problems.append(f"stderr does not hold {part!r}: {stderr[:300]!r}")
    return problems


failed = False
for args, text, status, part in STDERR_ROWS:
    with tempfile.TemporaryDirectory(prefix="velmora-outputs-") as work:
        problems = check_stderr_row(args, text, status, part, work)
    label = " ".join(os.fsdecode(arg) for arg in args).encode("unicode_escape", "backslashreplace").decode()
    print(("FAIL " if problems else "ok   ") + "stderr of velmora-sim " + label)
    for problem in problems:
        print("    " + problem)
    failed = failed or bool(problems)
for row in ROWS:
    with tempfile.TemporaryDirectory(prefix="velmora-outputs-") as work:
        problems = check_row(*row, work)
    print(("FAIL " if problems else "ok   ") + row[0])
    for problem in problems:
        print("    " + problem)
    failed = failed or bool(problems)
sys.exit(1 if failed else 0)
