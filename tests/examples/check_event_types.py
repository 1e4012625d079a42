#!/usr/bin/env python3
"""Checks event lines against the events' TypeScript declarations.

    check_event_types.py TSC D_TS HOST_TS LOG             every line of LOG must be typed
    check_event_types.py --rejects TSC D_TS HOST_TS LOG   every line of LOG must be refused

Each distinct line of LOG becomes a typed literal, `const eN: KavrenEvent = <line>;`, one per
line of a generated module, compiled with the typed host HOST_TS and the declarations D_TS by
`tsc --strict --noEmit --isolatedModules`. An object literal must match one member of the union
exactly, so a kind, a key or a literal value (a code) the declarations do not cover is an error
on that literal's line. An error anywhere else (the host, the declarations) fails both ways.
An empty or missing log fails: the tests that should have filled it did not.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ERROR = re.compile(r"^(?P<file>.*?)\((?P<line>\d+),(?P<col>\d+)\): error (?P<text>.*)$")
HEADER_LINES = 1  # the import above the literals


def main(argv):
    rejects = argv[1:2] == ["--rejects"]
    args = argv[2:] if rejects else argv[1:]
    if len(args) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tsc, d_ts, host_ts, log_path = args
    try:
        with open(log_path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    if not lines:
        print("%s: no event lines to check" % log_path)
        return 1

    failures = 0
    literals = []  # (log line number, line), distinct lines only
    seen = set()
    for number, line in enumerate(lines, 1):
        if line in seen:
            continue
        seen.add(line)
        try:
            value = json.loads(line)
        except ValueError:
            # Nothing for the types to judge; the schema check reports it.
            if not rejects:
                failures += 1
                print("%s:%d: not JSON: %s" % (log_path, number, line))
            continue
        literals.append((number, json.dumps(value, ensure_ascii=True)))

    work = tempfile.mkdtemp(prefix="kavren-types.")
    try:
        shutil.copy(d_ts, os.path.join(work, "events.d.ts"))
        shutil.copy(host_ts, os.path.join(work, "typed_host.ts"))
        with open(os.path.join(work, "lines.ts"), "w", encoding="utf-8") as f:
            f.write('import type { KavrenEvent } from "./events";\n')
            for index, (_, literal) in enumerate(literals):
                f.write("export const e%d: KavrenEvent = %s;\n" % (index, literal))
        # No tsconfig and no node_modules: exactly these files, these options, no ambient types.
        result = subprocess.run(
            [tsc, "--strict", "--noEmit", "--isolatedModules", "--target", "es2020",
             "--module", "es2020", "--moduleResolution", "node", "--pretty", "false",
             "typed_host.ts", "lines.ts"],
            cwd=work, capture_output=True, text=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    refused = {}  # index of the literal -> the first error on it
    for out in result.stdout.splitlines():
        m = ERROR.match(out)
        if not m:
            continue
        if m.group("file") == "lines.ts" and int(m.group("line")) > HEADER_LINES:
            refused.setdefault(int(m.group("line")) - HEADER_LINES - 1, m.group("text"))
        else:
            failures += 1
            print("%s(%s,%s): %s" % (m.group("file"), m.group("line"), m.group("col"),
                                     m.group("text")))
    if result.returncode != 0 and not refused and failures == 0:
        failures += 1
        print("tsc failed (status %d):\n%s%s" % (result.returncode, result.stdout, result.stderr))

    for index, (number, line) in enumerate(literals):
        if rejects and index not in refused:
            failures += 1
            print("%s:%d: typed, should be refused: %s" % (log_path, number, line))
        elif not rejects and index in refused:
            failures += 1
            if failures <= 50:
                print("%s:%d: %s\n    %s" % (log_path, number, refused[index], line))
    print("%d lines, %d distinct literals, %d failing" % (len(lines), len(literals), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
