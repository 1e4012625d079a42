#!/usr/bin/env python3
"""Checks event lines against the events' JSON Schema.

    check_event_lines.py SCHEMA LOG              every line of LOG must be a valid event
    check_event_lines.py --rejects SCHEMA LOG    every line of LOG must be refused

LOG holds one line per event line a test read from a recorder. An empty or missing log fails:
it means the tests that should have filled it did not, and nothing was checked.
"""
import json
import sys

import jsonschema


def problem(cls, schema, line):
    try:
        value = json.loads(line)
    except ValueError as e:
        return "not JSON: %s" % e
    errors = list(cls(schema).iter_errors(value))
    if not errors:
        return None
    # The whole schema's oneOf says only that no kind matched; the kind the line names says why.
    kind = value.get("event") if isinstance(value, dict) else None
    if isinstance(kind, str) and kind in schema["$defs"]:
        one = {"$defs": schema["$defs"], "$ref": "#/$defs/" + kind}
        errors = list(cls(one).iter_errors(value)) or errors
    return "; ".join(e.message for e in errors)


def main(argv):
    rejects = argv[1:2] == ["--rejects"]
    args = argv[2:] if rejects else argv[1:]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    schema_path, log_path = args
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    try:
        with open(log_path, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    if not lines:
        print("%s: no event lines to check" % log_path)
        return 1

    failures = 0
    kinds = {}
    reasons = {}
    for number, line in enumerate(lines, 1):
        found = problem(cls, schema, line)
        if rejects:
            if found is None:
                failures += 1
                print("%s:%d: accepted, should be refused: %s" % (log_path, number, line))
        elif found is not None:
            failures += 1
            reasons[found] = reasons.get(found, 0) + 1
            if failures <= 50:
                print("%s:%d: %s\n    %s" % (log_path, number, found, line))
        else:
            kind = json.loads(line)["event"]
            kinds[kind] = kinds.get(kind, 0) + 1
    summary = ", ".join("%s %d" % k for k in sorted(kinds.items()))
    print("%d lines, %d failing%s" % (len(lines), failures, "; " + summary if summary else ""))
    for reason, count in sorted(reasons.items(), key=lambda r: -r[1]):
        print("  %5d x %s" % (count, reason))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
