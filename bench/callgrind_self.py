#!/usr/bin/env python3
"""Self cost of a callgrind profile, by shared object and by function.

  callgrind_self.py FIRST SECOND REQUESTS [TOP]

FIRST and SECOND are two dumps of one process that differ only in REQUESTS more requests in the
second; what is printed is the difference divided by REQUESTS: the instructions one more request
costs, whatever the two have in common (start-up, the connection and its handshake) cancelled.
Costs are each function's own (its callees' excluded), so the lines add up to the total.
"""
import collections
import re
import sys


def parse(path):
    names = {"ob": {}, "fn": {}}
    by_object = collections.Counter()
    by_function = collections.Counter()
    ob = fn = None
    after_calls = False

    def named(kind, text):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), m.group(1))

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                ob = named("ob", line[3:])
            elif line.startswith("fn="):
                fn = named("fn", line[3:])
            elif line.startswith("cob="):
                named("ob", line[4:])
            elif line.startswith("cfn="):
                named("fn", line[4:])
            elif line.startswith("calls="):
                after_calls = True  # the next cost line is the call's, its callee's cost
            elif line[:1].isdigit() or line[:1] in "+-*":
                if after_calls:
                    after_calls = False
                    continue
                parts = line.split()
                if len(parts) >= 2:
                    cost = int(parts[1])
                    by_object[ob] += cost
                    by_function[(ob, fn)] += cost
    return by_object, by_function


def main():
    first, second, requests = sys.argv[1], sys.argv[2], int(sys.argv[3])
    top = int(sys.argv[4]) if len(sys.argv) > 4 else 30
    a_obj, a_fn = parse(first)
    b_obj, b_fn = parse(second)
    total = sum(b_obj.values()) - sum(a_obj.values())
    print(f"{total / requests:10.0f}  instructions a request")
    print("by object:")
    for o, c in sorted(((o, b_obj[o] - a_obj.get(o, 0)) for o in b_obj), key=lambda x: -x[1]):
        if abs(c) / requests >= 1:
            print(f"{c / requests:10.0f}  {o}")
    print(f"the {top} costliest functions:")
    rows = sorted(((k, b_fn[k] - a_fn.get(k, 0)) for k in b_fn), key=lambda x: -x[1])[:top]
    for (o, f), c in rows:
        print(f"{c / requests:10.0f}  {o.rsplit('/', 1)[-1][:14]:14} {f[:160]}")


if __name__ == "__main__":
    main()
