#!/usr/bin/python3
"""Checks a udev rules file: its syntax, and what it does to recorded devices.

    udev-rule-test.py RULES-FILE DEVICES-FOLDER

Each *.walk file of DEVICES-FOLDER is a device's attribute walk as `udevadm info -a` prints
it (the device, then its parents), after comment lines that say what the rules must do with
an "add" event of that device:
    # expect: uaccess     the device gets the uaccess tag
    # expect: none        it gets no tag
The rules are run over each device the way udev runs them: the device's own keys (KERNEL,
SUBSYSTEM, DRIVER, ATTR) match the device; the parent keys (KERNELS, SUBSYSTEMS, DRIVERS,
ATTRS) of one rule must all match one device of the walk; values are shell patterns, with
"|" between alternatives; GOTO skips to its LABEL. Where `udevadm verify` exists, the
file is also checked by it.
"""
import fnmatch
import glob
import os
import re
import shutil
import subprocess
import sys

MATCH_ONLY = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER",
              "DRIVERS", "ATTRS", "TAGS", "TEST", "PROGRAM", "RESULT", "CONST"}
ASSIGN_ONLY = {"OWNER", "GROUP", "MODE", "RUN", "LABEL", "GOTO", "IMPORT", "OPTIONS", "SECLABEL"}
EITHER = {"NAME", "SYMLINK", "TAG", "ENV", "ATTR", "SYSCTL"}
NEED_ATTRIBUTE = {"ATTR", "ATTRS", "ENV", "SYSCTL", "SECLABEL", "CONST"}
PARENT_KEYS = {"KERNELS": "KERNEL", "SUBSYSTEMS": "SUBSYSTEM", "DRIVERS": "DRIVER", "ATTRS": "ATTR"}
# Keys this checker can evaluate; a rule using another match key is reported, not guessed at.
EVALUATED = {"ACTION", "KERNEL", "SUBSYSTEM", "DRIVER", "ATTR"} | set(PARENT_KEYS)

TOKEN = re.compile(r'\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')


class RuleError(Exception):
    pass


def read_rules(path):
    """The rules as lists of (key, attribute, operator, value), with their line numbers."""
    rules, pending, first = [], "", 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not pending:
                first = number
            if line.endswith("\\"):
                pending += line[:-1]
                continue
            text, pending = pending + line, ""
            if not text.strip() or text.lstrip().startswith("#"):
                continue
            rules.append((first, parse_rule(text, first)))
    if pending:
        raise RuleError(f"line {first}: the file ends inside a continued line")
    return rules


def parse_rule(text, number):
    tokens, position = [], 0
    while position < len(text):
        m = TOKEN.match(text, position)
        if not m:
            raise RuleError(f"line {number}: cannot read the rule from \"{text[position:].strip()}\"")
        key, attribute, operator, value, separator = m.groups()
        if key not in MATCH_ONLY | ASSIGN_ONLY | EITHER:
            raise RuleError(f"line {number}: unknown key {key}")
        if key in NEED_ATTRIBUTE and not attribute:
            raise RuleError(f"line {number}: {key} needs an attribute in braces")
        is_match = operator in ("==", "!=")
        if key in MATCH_ONLY and not is_match:
            raise RuleError(f"line {number}: {key} is a match key, {operator} assigns")
        if key in ASSIGN_ONLY and is_match:
            raise RuleError(f"line {number}: {key} is an assignment key, {operator} matches")
        if key in ("LABEL", "GOTO") and operator != "=":
            raise RuleError(f"line {number}: {key} takes =")
        tokens.append((key, attribute, operator, value))
        position = m.end()
        if not separator and position < len(text):
            raise RuleError(f"line {number}: a comma is missing before \"{text[position:].strip()}\"")
    return tokens


def check_labels(rules):
    labels = {value for _, tokens in rules for key, _, _, value in tokens if key == "LABEL"}
    for number, tokens in rules:
        for key, _, _, value in tokens:
            if key == "GOTO" and value not in labels:
                raise RuleError(f"line {number}: GOTO=\"{value}\" has no LABEL")


def read_walk(path):
    """(expectation, [device keys...]) with the event device first, then its parents."""
    expect, devices = None, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            m = re.match(r"#\s*expect:\s*(\S+)", line)
            if m:
                expect = m.group(1)
            elif line.startswith("looking at"):
                devices.append({})
            elif devices and line:
                m = re.match(r'([A-Z]+)(?:\{([^}]*)\})?=="(.*)"$', line)
                if not m:
                    raise RuleError(f"{path}: cannot read \"{line}\"")
                key, attribute, value = m.groups()
                devices[-1][(PARENT_KEYS.get(key, key), attribute)] = value
    if expect not in ("uaccess", "none") or not devices:
        raise RuleError(f"{path}: needs an \"# expect: uaccess|none\" line and a device")
    return expect, devices


def matches(value, pattern):
    if value is None:
        return False
    return any(fnmatch.fnmatchcase(value, alternative) for alternative in pattern.split("|"))


def run_rules(rules, devices, action="add"):
    """The tags the rules give the event device."""
    tags, skip_to = set(), None
    for number, tokens in rules:
        if skip_to is not None:
            if ("LABEL", None, "=", skip_to) in tokens:
                skip_to = None
            else:
                continue
        own, parents, assignments = [], [], []
        for key, attribute, operator, value in tokens:
            if operator not in ("==", "!="):
                assignments.append((key, attribute, operator, value))
            elif key not in EVALUATED:
                raise RuleError(f"line {number}: this checker cannot evaluate {key}")
            elif key in PARENT_KEYS:
                parents.append((PARENT_KEYS[key], attribute, operator, value))
            else:
                own.append((key, attribute, operator, value))

        def holds(device, key, attribute, operator, value):
            actual = action if key == "ACTION" else device.get((key, attribute))
            return matches(actual, value) == (operator == "==")

        if not all(holds(devices[0], *m) for m in own):
            continue
        if parents and not any(all(holds(d, *m) for m in parents) for d in devices):
            continue
        for key, attribute, operator, value in assignments:
            if key == "TAG" and operator in ("+=", "="):
                tags = ({value} if operator == "=" else tags | {value})
            elif key == "TAG" and operator == "-=":
                tags.discard(value)
            elif key == "GOTO":
                skip_to = value
    return tags


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rules_path, devices_folder = sys.argv[1:]
    failures = []
    try:
        rules = read_rules(rules_path)
        check_labels(rules)
        walks = sorted(glob.glob(os.path.join(devices_folder, "*.walk")))
        if not walks:
            raise RuleError(f"no *.walk file in {devices_folder}")
        for walk in walks:
            expect, devices = read_walk(walk)
            tags = run_rules(rules, devices)
            got = "uaccess" if "uaccess" in tags else "none"
            status = "ok" if got == expect else "FAILED"
            print(f"{status}: {os.path.basename(walk)}: expected {expect}, the rules give {got}")
            if got != expect:
                failures.append(walk)
    except RuleError as error:
        sys.exit(f"{rules_path}: {error}")

    udevadm = shutil.which("udevadm")
    if udevadm and subprocess.run([udevadm, "verify", "--help"], capture_output=True).returncode == 0:
        verify = subprocess.run([udevadm, "verify", "--resolve-names=never", rules_path],
                                capture_output=True, text=True)
        print(f"udevadm verify: {verify.stdout.strip()} {verify.stderr.strip()}".strip())
        if verify.returncode != 0:
            failures.append("udevadm verify")
    else:
        print("udevadm verify: not in the installed udev; the syntax was checked here")
    if failures:
        sys.exit(1)


if __name__ == "__main__":
    main()
