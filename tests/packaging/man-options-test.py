#!/usr/bin/python3
"""The man page of a program documents exactly the options that its --help text names.

    man-options-test.py PROGRAM MAN-PAGE

Both are read when the test runs: the options of the help text are every "--name" in it,
those of the man page the tags of its OPTIONS section as groff renders them.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")


def help_options(program):
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        sys.exit(f"{program} --help exited with {result.returncode}: {result.stderr}")
    return {m for m in OPTION.findall(result.stdout) if m.startswith("--")}


def man_options(page):
    # Wide lines and plain ASCII, so that every tag stands whole at the start of its line.
    result = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=250n", page],
                            capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or result.stderr:
        sys.exit(f"groff could not render {page}: {result.stderr}")
    options, in_options = set(), False
    for line in result.stdout.splitlines():
        if re.match(r"^[A-Z]", line):  # a section heading
            in_options = line.strip() == "OPTIONS"
            continue
        tag = re.match(r"^ {7}(--?[A-Za-z][\w-]*)", line)
        if in_options and tag:
            options.add(tag.group(1))
    return options


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, page = sys.argv[1:]
    in_help, in_man = help_options(program), man_options(page)
    if not in_help:
        sys.exit(f"no option found in the --help text of {program}")
    problems = []
    for option in sorted(in_help - in_man):
        problems.append(f"{option}: in --help, but no entry in the OPTIONS of {page}")
    for option in sorted(in_man - in_help):
        problems.append(f"{option}: an entry in the OPTIONS of {page}, but not in --help")
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(in_help)} options, the same in --help and in {page}")


if __name__ == "__main__":
    main()
