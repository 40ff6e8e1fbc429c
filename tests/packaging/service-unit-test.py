#!/usr/bin/python3
"""Checks the systemd user unit of the background service: its hardening settings, that
systemd reads it without complaint, and its exposure score.

    service-unit-test.py UNIT-TEMPLATE PROGRAM

The template's @PENDRA_SYNC_PATH@ is filled with PROGRAM. Where systemd-analyze exists, the
unit is verified and `systemd-analyze security --offline=true --user` must score it 5.0 or
lower ("MEDIUM" or better).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

MOST_EXPOSURE = 5.0

# Each setting and the value it must have (the words of a list in any order).
EXPECTED = [
    ("UMask", "0077"),
    ("NoNewPrivileges", "yes"),
    ("PrivateTmp", "yes"),
    ("ProtectSystem", "strict"),
    ("ReadWritePaths", "%h"),
    ("RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6 AF_NETLINK"),
    ("LockPersonality", "yes"),
    ("MemoryDenyWriteExecute", "yes"),
    ("RestrictRealtime", "yes"),
    ("SystemCallArchitectures", "native"),
    # A wrong command line (64) or a settings folder it cannot use (2) is not retried.
    ("RestartPreventExitStatus", "2 64"),
    ("Restart", "on-failure"),
]


def settings(text):
    values = {}
    section = None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or line.startswith(";"):
            continue
        if line.startswith("["):
            section = line
            continue
        key, _, value = line.partition("=")
        if section == "[Service]":
            values.setdefault(key.strip(), []).append(value.strip())
    return values


def main():
    template, program = sys.argv[1], sys.argv[2]
    with open(template, encoding="utf-8") as f:
        text = f.read().replace("@PENDRA_SYNC_PATH@", os.path.abspath(program))
    values = settings(text)
    failures = []
    for key, wanted in EXPECTED:
        given = values.get(key)
        if given is None:
            failures.append(f"{key}= is missing")
        elif len(given) != 1 or sorted(given[0].split()) != sorted(wanted.split()):
            failures.append(f"{key}= is {given}, not {wanted!r}")

    analyze = shutil.which("systemd-analyze")
    if analyze:
        with tempfile.TemporaryDirectory() as work:
            unit = os.path.join(work, "pendra-sync-watch.service")
            with open(unit, "w", encoding="utf-8") as f:
                f.write(text)
            runtime = os.path.join(work, "runtime")
            os.mkdir(runtime, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, SYSTEMD_LOG_LEVEL="warning")
            verify = subprocess.run([analyze, "verify", "--man=no", unit], env=env,
                                    capture_output=True, text=True, timeout=60)
            complaints = [l for l in (verify.stdout + verify.stderr).splitlines()
                          if "pendra-sync-watch.service" in l]
            if complaints:
                failures.append("systemd-analyze verify: " + "; ".join(complaints))
            security = subprocess.run([analyze, "security", "--offline=true", "--user", "--no-pager", unit],
                                      env=env, capture_output=True, text=True, timeout=60)
            found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", security.stdout)
            if not found:
                failures.append("no exposure score: " + (security.stdout + security.stderr)[-400:])
            else:
                score = float(found.group(1))
                print(f"exposure score {score}")
                if score > MOST_EXPOSURE:
                    failures.append(f"exposure score {score} is above {MOST_EXPOSURE}")
    else:
        print("systemd-analyze is missing: the score is not measured")

    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
