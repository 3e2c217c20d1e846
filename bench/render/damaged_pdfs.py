#!/usr/bin/env python3
"""Damaged PDFs, made from a PDF the machine can make itself, and the pages
each reader draws from them.

    bench/render/damaged_pdfs.py make SOURCE.pdf FOLDER
    bench/render/damaged_pdfs.py measure FOLDER [--nerix-render PATH]

"make" writes one damaged copy of SOURCE per kind of damage below into
FOLDER (the source as it is too, as "intact.pdf"). SOURCE should be written
by the interpreter's PDF writer, a classic cross-reference table at its end:

    zcat /usr/share/man/man1/bash.1.gz | groff -Tps -man > bash.ps
    gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -o bash.pdf bash.ps

"measure" counts the pages drawn from each file by gs, gs with its older
PDF reader (-dNEWPDF=false), pdftoppm, mutool draw and nerix-render (each at
a low resolution, its files counted) and prints the table bench/README.md
holds.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib


def table_start(data):
    """Where the last startxref says the cross-reference table is."""
    return int(re.findall(rb"startxref\s+(\d+)", data)[-1])


def xref_offsets(data):
    """The object offsets of a classic table at startxref: {number: offset}."""
    start = table_start(data)
    lines = data[start:].split(b"\n")
    assert lines[0].strip() == b"xref", "the source has no classic cross-reference table"
    offsets = {}
    at = 1
    while not lines[at].startswith(b"trailer"):
        first, count = (int(x) for x in lines[at].split())
        for index in range(count):
            entry = lines[at + 1 + index].split()
            if entry[2] == b"n":
                offsets[first + index] = int(entry[0])
        at += count + 1
    return offsets


def trailer_of(data):
    return re.findall(rb"trailer\s*<<(.*?)>>\s*startxref", data, re.S)[-1]


def with_xref_stream(data):
    """The same file with its table turned into a cross-reference stream,
    as PDF 1.5 writers end a file."""
    offsets = xref_offsets(data)
    trailer = trailer_of(data)
    body = data[:table_start(data)]
    number = max(offsets) + 1
    offsets[number] = len(body)
    rows = b"".join(
        (b"\x01" + offsets[n].to_bytes(4, "big") + b"\x00\x00") if n in offsets else b"\x00" * 7
        for n in range(number + 1))
    packed = zlib.compress(rows)
    extra = re.sub(rb"/Size\s+\d+", b"", trailer)
    stream = (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Filter /FlateDecode /Length %d %s >>\nstream\n"
              % (number, number + 1, len(packed), extra.strip()) + packed + b"\nendstream\nendobj\n")
    return body + stream + b"startxref\n%d\n%%%%EOF\n" % len(body)


def objects_of(data):
    """{number: the text between "N 0 obj" and "endobj"}, from the table."""
    objects = {}
    for number, at in xref_offsets(data).items():
        start = data.index(b"obj", at) + 3
        objects[number] = data[start:data.index(b"endobj", start)].strip()
    return objects


def with_object_streams(data, per_stream=100):
    """The same file as PDF 1.5 writers make it: every object that is not a
    stream packed into compressed object streams, and a cross-reference
    stream at the end. Damage to such a file takes the objects of a whole
    object stream at once, and a reader that rebuilds a lost table must
    look inside them."""
    objects = objects_of(data)
    trailer = trailer_of(data)
    loose = [n for n in sorted(objects) if b"stream" not in objects[n]]
    number = max(objects) + 1
    out = bytearray(data[:data.index(b"\n", data.index(b"\n") + 1) + 1])  # the header lines
    rows = {}
    for n in sorted(objects):
        if n in loose:
            continue
        rows[n] = (1, len(out), 0)
        out += b"%d 0 obj\n" % n + objects[n] + b"\nendobj\n"
    for first in range(0, len(loose), per_stream):
        group = loose[first:first + per_stream]
        heads, bodies = [], b""
        for index, n in enumerate(group):
            heads.append(b"%d %d" % (n, len(bodies)))
            bodies += objects[n] + b"\n"
            rows[n] = (2, number, index)
        head = b" ".join(heads) + b"\n"
        packed = zlib.compress(head + bodies)
        rows[number] = (1, len(out), 0)
        out += (b"%d 0 obj\n<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>\nstream\n"
                % (number, len(group), len(head), len(packed)) + packed + b"\nendstream\nendobj\n")
        number += 1
    rows[number] = (1, len(out), 0)
    table = b"".join(
        bytes([rows[n][0]]) + rows[n][1].to_bytes(4, "big") + rows[n][2].to_bytes(2, "big") if n in rows
        else b"\x00" * 7 for n in range(number + 1))
    packed = zlib.compress(table)
    extra = re.sub(rb"/Size\s+\d+", b"", trailer).strip()
    at = len(out)
    out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 2] /Filter /FlateDecode /Length %d %s >>\nstream\n"
            % (number, number + 1, len(packed), extra) + packed + b"\nendstream\nendobj\n")
    out += b"startxref\n%d\n%%%%EOF\n" % at
    return bytes(out)


def cut_stretches(data, count=2, length=5000):
    """Stretches cut out of the middle, as a broken copy loses them."""
    for index in range(count, 0, -1):
        at = len(data) * index // (count + 1)
        data = data[:at] + data[at + length:]
    return data


def broken_xref_stream(data):
    """The cross-reference stream's data overwritten and startxref pointing
    into the middle of an object."""
    start = data.rfind(b"stream\n", 0, data.rfind(b"endstream")) + len(b"stream\n")
    data = data[:start] + b"\xff" * 40 + data[start + 40:]
    return re.sub(rb"startxref\n\d+", b"startxref\n%d" % (len(data) // 2), data)


def no_startxref(data):
    """The file's end lost: no startxref, no trailer, no table."""
    return data[:table_start(data)]


def wrong_offsets(data):
    """Every object's offset in the table off by 7 bytes, as a file whose
    line ends were changed after it was written."""
    start = table_start(data)
    table = re.sub(rb"(\d{10}) 00000 n",
                   lambda m: b"%010d 00000 n" % (int(m.group(1)) + 7), data[start:])
    return data[:start] + table


def damaged_page_tree(data):
    """The root of the page tree (the catalog's /Pages) overwritten: the
    pages are all there, but nothing leads to them."""
    offsets = xref_offsets(data)
    catalog = re.search(rb"/Root\s+(\d+)", trailer_of(data)).group(1)
    at = offsets[int(catalog)]
    pages = int(re.search(rb"/Pages\s+(\d+)", data[at:at + 200]).group(1))
    at = offsets[pages]
    end = data.find(b"endobj", at)
    return data[:at] + re.sub(rb"[^\n ]", b"x", data[at:end]) + data[end:]


def damaged_page(data):
    """One page's object (the fifth page's) overwritten with junk."""
    at = xref_offsets(data)[page_objects(data)[4]]
    end = data.find(b"endobj", at)
    return data[:at] + b"junk" * ((end - at) // 4) + data[at + (end - at) // 4 * 4:]


def page_objects(data):
    offsets = xref_offsets(data)
    return [n for n, at in sorted(offsets.items())
            if re.match(rb"\d+ 0 obj\s*<<\s*/Type\s*/Page\b", data[at:at + 60])]


def lost_page(data):
    """The fifth page's object gone from the table (marked free), as a
    writer that lost it leaves the file."""
    number = page_objects(data)[4]
    start = table_start(data)
    lines = data[start:].split(b"\n")
    at = 1
    while True:
        first, count = (int(x) for x in lines[at].split())
        if first <= number < first + count:
            lines[at + 1 + number - first] = b"0000000000 00000 f "
            break
        at += count + 1
    return data[:start] + b"\n".join(lines)


def uncounted(data):
    """The page tree's /Count gone (blanked, so that no offset moves)."""
    catalog = re.search(rb"/Root\s+(\d+)", trailer_of(data)).group(1)
    at = xref_offsets(data)[int(catalog)]
    pages = xref_offsets(data)[int(re.search(rb"/Pages\s+(\d+)", data[at:at + 200]).group(1))]
    end = data.find(b"endobj", pages)
    return data[:pages] + re.sub(rb"/Count\s+\d+", lambda m: b" " * len(m.group(0)), data[pages:end]) + data[end:]


def truncated(data, fraction=0.6):
    return data[:int(len(data) * fraction)]


DAMAGE = [
    ("intact", lambda data: data),
    ("holes", cut_stretches),
    ("truncated", truncated),
    ("no-startxref", no_startxref),
    ("wrong-offsets", wrong_offsets),
    ("page-tree-damaged", damaged_page_tree),
    ("page-damaged", damaged_page),
    ("page-lost", lost_page),
    ("page-count-lost", uncounted),
    ("objstm-intact", with_object_streams),
    ("objstm-holes", lambda data: cut_stretches(with_object_streams(data))),
    ("objstm-truncated", lambda data: truncated(with_object_streams(data))),
    ("objstm-xref-broken", lambda data: broken_xref_stream(with_object_streams(data))),
    ("xref-stream-broken", lambda data: broken_xref_stream(with_xref_stream(data))),
]


def make(source, folder):
    with open(source, "rb") as given:
        data = given.read()
    os.makedirs(folder, exist_ok=True)
    for name, damage in DAMAGE:
        with open(os.path.join(folder, name + ".pdf"), "wb") as target:
            target.write(damage(data))


def count_drawn(command, folder):
    try:
        subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    except subprocess.TimeoutExpired:
        return "timeout"
    return len([name for name in os.listdir(folder) if name.endswith(".png")])


def readers(nerix_render):
    gs = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m", "-r10"]
    return [
        ("gs", lambda pdf, out: gs + ["-o", out + "/%d.png", pdf]),
        ("gs -dNEWPDF=false", lambda pdf, out: gs + ["-dNEWPDF=false", "-o", out + "/%d.png", pdf]),
        ("pdftoppm", lambda pdf, out: ["pdftoppm", "-r", "10", "-png", pdf, out + "/p"]),
        ("mutool draw", lambda pdf, out: ["mutool", "draw", "-q", "-r", "10", "-o", out + "/%d.png", pdf]),
        ("nerix-render", lambda pdf, out: [nerix_render, "-q", "-r", "10", "-o", out + "/%d.png", pdf]),
    ]


def measure(folder, nerix_render):
    names = [name for name, _ in DAMAGE if os.path.exists(os.path.join(folder, name + ".pdf"))]
    columns = readers(nerix_render)
    print("| file | " + " | ".join(name for name, _ in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for name in names:
        pdf = os.path.join(folder, name + ".pdf")
        row = []
        for _, command in columns:
            out = tempfile.mkdtemp()
            try:
                row.append(str(count_drawn(command(pdf, out), out)))
            finally:
                shutil.rmtree(out)
        print("| " + name + " | " + " | ".join(row) + " |", flush=True)


def main(argv):
    if len(argv) == 4 and argv[1] == "make":
        make(argv[2], argv[3])
    elif len(argv) in (3, 5) and argv[1] == "measure":
        nerix_render = argv[4] if len(argv) == 5 and argv[3] == "--nerix-render" else "nerix-render"
        measure(argv[2], nerix_render)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
