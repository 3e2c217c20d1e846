#!/usr/bin/python3
"""Many small documents: what one page costs through a reused engine, a fresh
nerix-render and gs.

    PYTHONPATH=build/python bench/render/small_documents.py --bin build/bin --documents 40 --rounds 3

The documents are one-page PostScript files, each a little different (so no
run is served from anything cached but the files themselves), drawn at
150 dpi as PNG. Four ways, interleaved round by round:
- one nerix.Renderer for all of them, as it runs by default: every document
  on a fresh server, the next one's started ahead while the current draws;
- one nerix.Renderer with keep_server=True: one server for all, each
  document inside its own save and restore (one trust domain only);
- one nerix-render process a document;
- one gs -sDEVICE=png16m process a document.
Reported: the median over the rounds of milliseconds a document (wall).
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

import nerix

PAGE = """%!PS-Adobe-3.0
%%Pages: 1
%%EndComments
%%Page: 1 1
/Times-Roman findfont 24 scalefont setfont
72 720 moveto (Document {n}) show
72 690 moveto (A small page, as thumbnails and batches have them.) show
0.{n:02d} setgray 72 400 {w} 200 rectfill
showpage
%%EOF
"""


def make_documents(folder, count):
    paths = []
    for n in range(count):
        path = os.path.join(folder, "doc-%03d.ps" % n)
        with open(path, "w") as file:
            file.write(PAGE.format(n=n % 100, w=100 + 4 * n))
        paths.append(path)
    return paths


def time_reused_engine(paths, out, **options):
    started = time.monotonic()
    with nerix.Renderer(**options) as renderer:
        for path in paths:
            for page in renderer.render(path, dpi=150, format="png"):
                page.save(os.path.join(out, os.path.basename(path) + ".png"))
    return time.monotonic() - started


def time_processes(paths, command):
    started = time.monotonic()
    for path in paths:
        subprocess.run(command(path), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default="build/bin")
    parser.add_argument("--documents", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=3)
    arguments = parser.parse_args()
    render = os.path.join(arguments.bin, "nerix-render")
    with tempfile.TemporaryDirectory(prefix="nerix-small-") as folder:
        paths = make_documents(folder, arguments.documents)
        out = os.path.join(folder, "out")
        os.mkdir(out)
        ways = {
            "nerix.Renderer (isolated)": lambda: time_reused_engine(paths, out),
            "nerix.Renderer, keep_server": lambda: time_reused_engine(paths, out, keep_server=True),
            "nerix-render a document": lambda: time_processes(
                paths, lambda p: [render, "-q", "-r", "150", "-o", p + ".n.png", p]),
            "gs a document": lambda: time_processes(
                paths, lambda p: ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-r150", "-sDEVICE=png16m",
                                  "-o", p + ".g.png", p]),
        }
        seconds = {name: [] for name in ways}
        for _ in range(arguments.rounds):
            for name, way in ways.items():
                seconds[name].append(way())
    print("%-28s %10s" % ("way", "ms a doc"))
    for name, values in seconds.items():
        print("%-28s %10.1f" % (name, 1000 * statistics.median(values) / arguments.documents))


if __name__ == "__main__":
    main()
