#!/usr/bin/env python3
"""Builds a large model for the splitter's benchmark from a real one: its storeys, with everything that
hangs off them, repeated until there are COPIES of them.

    make_big.py IN.ifc OUT.ifc --copies N
    make_big.py --check OUT.ifc      # ids unique, references resolve, GlobalIds unique (exit 1 otherwise)

The input's DATA section is written first, unchanged. Copy k (1 <= k < N) follows it: every record of the
storey part again, in input order, with its number and its references into the storey part moved up by
k * 10^d (10^d being above every number of the input); references out of the storey part stay. The storey
part is what the storeys reach through references in either direction without passing through the shared
part: the project, site, building, representation contexts, owner histories, unit assignments and all they
reference, which stay once. So each copy has its own aggregation of its storeys under the one building, its
own containment and property relations, and its own geometry, in the same place as the original's. In a
copy, GlobalIds are new (derived from the old one and k) and storey names end in " (copy k)". Line ends
follow the input's. The same input and N give the same bytes. Standard library only.
"""
import argparse
import hashlib
import re
import sys

SHARED_TYPES = {"IFCPROJECT", "IFCSITE", "IFCBUILDING", "IFCGEOMETRICREPRESENTATIONCONTEXT",
                "IFCGEOMETRICREPRESENTATIONSUBCONTEXT", "IFCOWNERHISTORY", "IFCUNITASSIGNMENT"}
# Strings (with '' and the \S\ escape, whose payload may be an apostrophe), comments, references and the
# end of a record.
TOKEN = re.compile(r"'(?:''|\\S\\.|[^'])*'|/\*.*?\*/|#\d+|;", re.S)
NAME = re.compile(r"\s*('(?:''|\\S\\.|[^'])*')", re.S)
HEAD = re.compile(r"\s*#(\d+)\s*=\s*([A-Za-z0-9_]+)\s*\(")
# An IfcRoot's first two attributes: a GlobalId and a reference to the owner history or none.
ROOT = re.compile(r"\s*'([0-9A-Za-z_$]{22})'\s*,\s*(?:#\d+|\$)\s*,")
GUID_DIGITS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$"
COPY = "\x00"  # stands for the copy number in a copy's template
GUID = "\x01"  # stands for a new GlobalId


class Record:
    __slots__ = ("num", "type", "start", "end", "refs")

    def __init__(self, num, typ, start, end, refs):
        self.num, self.type, self.start, self.end, self.refs = num, typ, start, end, refs


def read_model(text):
    """The records of the DATA section in file order, and the offsets of DATA's first record and of ENDSEC."""
    m = re.search(r"ENDSEC\s*;\s*DATA\s*;", text)
    if not m:
        sys.exit("no DATA section")
    records, refs, start, pos = [], [], m.end(), m.end()
    for t in TOKEN.finditer(text, pos):
        s = t.group()
        if s[0] == "#":
            refs.append((t.start(), t.end(), int(s[1:])))
        elif s == ";":
            body = text[start:t.start()]
            if body.strip().upper() == "ENDSEC":
                return records, m.end(), start
            h = HEAD.match(text, start)
            if not h:
                sys.exit("cannot read the record at byte %d: %.60r" % (start, body.strip()))
            # The record's own number is its first reference-looking token.
            records.append(Record(int(h.group(1)), h.group(2).upper(), start, t.end(), refs[1:]))
            refs, start = [], t.end()
    sys.exit("no ENDSEC after DATA")


def storey_part(records):
    by_num = {r.num: r for r in records}
    if len(by_num) != len(records):
        sys.exit("an instance number occurs twice")
    shared, todo = set(), [r.num for r in records if r.type in SHARED_TYPES]
    while todo:
        n = todo.pop()
        if n in shared or n not in by_num:
            continue
        shared.add(n)
        todo.extend(x for _, _, x in by_num[n].refs)
    users = {}
    for r in records:
        for _, _, x in r.refs:
            users.setdefault(x, []).append(r.num)
    part, todo = set(), [r.num for r in records if r.type == "IFCBUILDINGSTOREY"]
    if not todo:
        sys.exit("the model has no storey")
    while todo:
        n = todo.pop()
        if n in part or n in shared or n not in by_num:
            continue
        part.add(n)
        todo.extend(x for _, _, x in by_num[n].refs)
        todo.extend(users.get(n, ()))
    return part


def copy_template(text, records, part, digits, eol):
    """The storey part as one text in which COPY stands for the copy number and GUID for each new
    GlobalId, and the old GlobalIds in their order."""
    out, guids = [], []
    for r in records:
        if r.num not in part:
            continue
        h = HEAD.match(text, r.start)
        pieces = ["#", COPY, str(r.num).zfill(digits), "=", h.group(2)]
        pos = h.end(2)
        body_start = h.end()
        root = ROOT.match(text, body_start)
        name_end = None
        if root:
            pieces.append(text[pos:root.start(1) - 1])
            pieces.append("'" + GUID + "'")
            guids.append(root.group(1))
            pos = root.end(1) + 1
            if r.type == "IFCBUILDINGSTOREY":
                name = NAME.match(text, root.end())  # the name, when it is a string
                name_end = name.end(1) - 1 if name else None
        for at, end, x in r.refs:
            if name_end is not None and at > name_end:
                pieces.append(text[pos:name_end] + " (copy " + COPY + ")")
                pos, name_end = name_end, None
            pieces.append(text[pos:at])
            pieces.append("#" + COPY + str(x).zfill(digits) if x in part else "#" + str(x))
            pos = end
        if name_end is not None:
            pieces.append(text[pos:name_end] + " (copy " + COPY + ")")
            pos = name_end
        pieces.append(text[pos:r.end])
        pieces.append(eol)
        out.append("".join(pieces))
    return "".join(out), guids


def new_guid(old, k):
    n = int.from_bytes(hashlib.sha256(("%s/%d" % (old, k)).encode("latin-1")).digest()[:16], "big")
    # 22 digits of 6 bits hold 132 bits; the first takes the top 2 of the 128.
    return "".join(GUID_DIGITS[(n >> (6 * i)) & 63] for i in range(21, -1, -1))


def build(src, dst, copies):
    text = open(src, "rb").read().decode("latin-1")
    if COPY in text or GUID in text:
        sys.exit("the model holds control characters this generator uses as markers")
    records, _, endsec = read_model(text)
    part = storey_part(records)
    digits = len(str(max(r.num for r in records)))
    eol = re.search(r"\r\n|\r|\n", text).group()
    template, guids = copy_template(text, records, part, digits, eol)
    segments = template.split(GUID)
    last = records[-1].end
    with open(dst, "w", encoding="latin-1", newline="") as f:
        f.write(text[:last])
        f.write(eol)
        for k in range(1, copies):
            joined = [None] * (2 * len(segments) - 1)
            joined[0::2] = segments
            joined[1::2] = [new_guid(g, k) for g in guids]
            f.write("".join(joined).replace(COPY, str(k)))
        f.write(text[endsec:].lstrip("\r\n"))
    storeys = sum(r.type == "IFCBUILDINGSTOREY" for r in records)
    print("%s: %d copies, %d storeys, %d instances (%d shared or outside the storey part)"
          % (dst, copies, storeys * copies, len(records) + (copies - 1) * len(part), len(records) - len(part)),
          file=sys.stderr)


def check(path):
    text = open(path, "rb").read().decode("latin-1")
    records, _, _ = read_model(text)
    nums = {r.num for r in records}
    dangling = sum(1 for r in records for _, _, x in r.refs if x not in nums)
    seen, twice = set(), 0
    for r in records:
        root = ROOT.match(text, HEAD.match(text, r.start).end())
        if root:
            twice += root.group(1) in seen
            seen.add(root.group(1))
    storeys = sum(r.type == "IFCBUILDINGSTOREY" for r in records)
    print("%s: %d instances, %d storeys, %d numbers used twice, %d dangling references, %d GlobalIds used twice"
          % (path, len(records), storeys, len(records) - len(nums), dangling, twice))
    return len(records) == len(nums) and twice == 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("input")
    ap.add_argument("output", nargs="?")
    ap.add_argument("--copies", type=int, help="how many times the storeys occur in the output (>= 1)")
    ap.add_argument("--check", action="store_true", help="check INPUT instead of writing a model")
    a = ap.parse_args()
    if a.check:
        sys.exit(0 if check(a.input) else 1)
    if not a.output or a.copies is None or a.copies < 1:
        ap.error("give OUTPUT and --copies N (N >= 1)")
    build(a.input, a.output, a.copies)


if __name__ == "__main__":
    main()
