# Reads a JUnit XML file velmora-sim wrote with --junit with a real XML
# parser and checks one test case:
#   junit_results_check.py FILE PROGRAM ok|failed CONSOLE [FAULT-PART]
# (a FAULT-PART is looked for in the "fault" property; the register dump
# must then be in system-err).
import sys
import xml.etree.ElementTree as ElementTree

path, program, verdict, console = sys.argv[1:5]
fault_part = sys.argv[5] if len(sys.argv) > 5 else None
console = console.encode().decode("unicode_escape")
root = ElementTree.parse(path).getroot()
suites = root.findall("testsuite")
cases = [case for suite in suites for case in suite.findall("testcase") if case.get("name") == program]
problems = []
if len(cases) != 1:
    problems.append(f"{len(cases)} test cases named {program}")
else:
    case = cases[0]
    failure = case.find("failure")
    if (failure is not None) != (verdict == "failed"):
        problems.append(f"failure element {'present' if failure is not None else 'missing'}, verdict {verdict}")
    if case.findtext("system-out") != console:
        problems.append(f"system-out is {case.findtext('system-out')!r}, expected {console!r}")
    if fault_part is not None:
        faults = [p.get("value") for p in case.iter("property") if p.get("name") == "fault"]
        if len(faults) != 1 or fault_part not in faults[0]:
            problems.append(f"fault property {faults!r}, expected one with {fault_part!r}")
        if "rip 0x" not in (case.findtext("system-err") or ""):
            problems.append(f"system-err {case.findtext('system-err')!r} holds no register dump")
failures = sum(1 for suite in suites for case in suite.findall("testcase") if case.find("failure") is not None)
if int(root.get("failures")) != failures:
    problems.append(f"failures attribute {root.get('failures')}, {failures} failure elements")
for problem in problems:
    print(f"FAIL {program}: {problem}")
if not problems:
    print(f"ok   {program} in {path}")
sys.exit(1 if problems else 0)
