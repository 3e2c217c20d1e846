#!/usr/bin/python3
"""nerix-render of another tree against this tree's: the same files, the same
bytes on standard output, the same messages and exit status, over a table of
cases (every format, bands, PDF in and out, pages over several servers,
standard input and output, gs's and pdftoppm's spellings, usage errors and
failing documents).

  bench/render/same_files.py --before OTHER/bin [--bin build/bin] [--work DIR] [--only CASE,...]

Each tool runs with the server beside it, in a folder of its own for each
case (output names are relative to it, so that messages match word for
word), with an empty settings store. What the interpreter stamps with the
time is left out of the comparison: a PDF's /ID (both runs share
SOURCE_DATE_EPOCH for its dates) and the DateTime of the TIFF files its
devices write. Documents: examples/sample.ps, a PDF made of it, the
valgrind manual (/usr/share/doc/valgrind/valgrind_manual.pdf.gz, package
valgrind) for the split runs, and small ones written here. Exit status 1
when any case differs, naming it.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "..", "examples", "sample.ps")
VALGRIND_PDF = "/usr/share/doc/valgrind/valgrind_manual.pdf.gz"

ERROR_PS = b"%!PS\n/Times-Roman findfont 20 scalefont setfont 72 720 moveto (one) show showpage\nnosuchop\n"
EPS = (b"%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 10 10 110 60\n"
       b"0.2 0.4 0.8 setrgbcolor 10 10 100 50 rectfill showpage\n")
OPEN_STRING_PS = b"%!PS\n72 72 moveto (never closed\n"

FORMATS = [("png", "png"), ("png-gray", "png"), ("png-mono", "png"), ("png-alpha", "png"), ("ppm", "ppm"),
           ("pgm", "pgm"), ("pbm", "pbm"), ("pnm", "pnm"), ("pam", "pam"), ("jpeg", "jpg"), ("tiff", "tif"),
           ("tiff-cmyk", "tif"), ("tiff-mono", "tif")]


def cases(docs):
    sample, pdf, valgrind = docs["sample.ps"], docs["sample.pdf"], docs["valgrind.pdf"]
    table = [("default", ["-r", "40", sample], None)]
    for format, extension in FORMATS:
        table.append(("format-" + format, ["-r", "30", "-F", format, "-o", "p-%d." + extension, sample], None))
    table += [
        ("pdf-out", ["-F", "pdf", "-o", "all.pdf", sample], None),
        ("pdf-out-of-pdf", ["-F", "pdf", "-o", "some.pdf", "-f", "2", "-l", "3", pdf], None),
        ("tiff-single-file", ["-r", "30", "-F", "tiff", "--single-file", "-o", "all.tif", sample], None),
        ("extension-picks-format", ["-r", "30", "-o", "x-%02d.JPG", sample], None),
        ("bands", ["-r", "200", "--buffer", "1M", "-o", "b-%d.png", sample], None),
        ("bands-gray", ["-r", "200", "--buffer", "1M", "-F", "pgm", "-o", "b-%d.pgm", sample], None),
        ("pdf-pages", ["-r", "40", "-f", "2", "-l", "3", "-o", "p-%03d.png", pdf], None),
        ("pdf-page-list", ["-r", "30", "--pages", "odd", "-o", "q-%d.ppm", pdf], None),
        ("region", ["-r", "40", "-x", "10", "-y", "20", "-W", "100", "-H", "50", "-o", "r-%d.png", sample], None),
        ("scale-to", ["--scale-to", "120", "-o", "s-%d.png", pdf], None),
        ("anti-alias", ["-r", "30", "-a", "-o", "a-%d.png", sample], None),
        ("eps-crop", ["-r", "50", "--eps-crop", "-o", "e-%d.png", docs["eps.ps"]], None),
        ("servers-3", ["-r", "20", "-f", "1", "-l", "12", "--servers", "3", "-o", "v-%d.png", valgrind], None),
        ("servers-unasked", ["-r", "20", "-a", "-f", "1", "-l", "16", "-o", "v-%d.png", valgrind], None),
        ("servers-1", ["-r", "20", "-a", "-f", "1", "-l", "16", "--servers", "1", "-o", "v-%d.png", valgrind],
         None),
        ("standard-output", ["-r", "30", "-o", "-", sample], None),
        ("standard-output-ppm", ["-r", "30", "-F", "ppm", "-o", "-", pdf], None),
        ("standard-output-tiff", ["-r", "30", "-F", "tiff", "--single-file", "-o", "-", sample], None),
        ("standard-input", ["-r", "30", "-o", "in-%d.png", "-"], sample),
        ("pdf-from-standard-input", ["-r", "30", "-o", "in-%d.png", "-"], pdf),
        # gs's and pdftoppm's spellings.
        ("pdftoppm-words", ["-png", "-rx", "30", "-ry", "45", "-o", "w-%d.png", sample], None),
        ("pdftoppm-rx-after-r", ["-r", "20", "-rx", "33.3", "-o", "w-%d.png", sample], None),
        ("pdftoppm-gray", ["-gray", "-r", "30", "-o", "g-%d.png", sample], None),
        ("pdftoppm-mono-ppm", ["-mono", "-r", "30", "-F", "ppm", "-o", "m-%d.pbm", sample], None),
        ("pdftoppm-singlefile", ["-singlefile", "-r", "30", "-f", "2", sample], None),
        ("pdftoppm-cropbox", ["-cropbox", "-r", "30", "-o", "c-%d.png", pdf], None),
        ("gs-switches", ["-sDEVICE=pnggray", "-r30", "-dFirstPage=2", "-dLastPage=3", "-sOutputFile=gs-%d.png",
                         "-dSAFER", "-dBATCH", "-dNOPAUSE", sample], None),
        ("gs-device-points", ["-dDEVICEWIDTHPOINTS=200", "-dDEVICEHEIGHTPOINTS=300", "-r", "30", "-o",
                              "d-%d.png", sample], None),
        ("gs-page-list", ["-sPageList=1,3", "-r", "30", "-o", "l-%d.png", pdf], None),
        # Failures: the document's, the files', the line's.
        ("postscript-error", ["-r", "30", "-o", "err-%d.png", docs["error.ps"]], None),
        ("postscript-error-keep-going", ["-r", "30", "--keep-going", "-o", "err-%d.png", docs["error.ps"]], None),
        ("open-string", ["-r", "30", "-o", "o-%d.png", docs["open.ps"]], None),
        ("truncated-pdf", ["-r", "30", "-o", "t-%d.png", docs["truncated.pdf"]], None),
        ("missing-input", ["-o", "x-%d.png", "no-such.ps"], None),
        ("unwritable-output", ["-r", "30", "-o", "no-such-folder/x-%d.png", sample], None),
        ("one-name-many-pages", ["-r", "30", "-o", "one.png", sample], None),
        ("region-outside", ["-r", "30", "-x", "100000", "-o", "x-%d.png", sample], None),
        ("raw-refused", ["-F", "raw", "-o", "x-%d.png", sample], None),
        ("bad-format", ["-F", "bmp", sample], None),
        ("bad-extension", ["-o", "x-%d.bmp", sample], None),
        ("bad-resolution", ["-r", "0", sample], None),
        ("bad-rx", ["-rx", "abc", sample], None),
        ("rx-without-value", [sample, "-rx"], None),
        ("gray-and-mono", ["-gray", "-mono", sample], None),
        ("gray-jpeg", ["-gray", "-F", "jpeg", sample], None),
        ("device-points-alone", ["-dDEVICEWIDTHPOINTS=200", sample], None),
        ("unknown-option", ["--no-such-option", sample], None),
        ("unknown-gs-switch", ["-dNOSAFER", sample], None),
        ("unknown-device", ["-sDEVICE=bmp16m", sample], None),
        ("flag-with-value", ["--anti-alias=yes", sample], None),
        ("last-before-first", ["-f", "3", "-l", "2", sample], None),
        ("resolution-and-scale-to", ["-r", "30", "--scale-to", "100", sample], None),
        ("two-inputs", [sample, sample], None),
        ("no-input", [], None),
        ("bad-pattern", ["-o", "x-%s.png", sample], None),
        ("help", ["--help"], None),
        ("version", ["--version"], None),
    ]
    return table


def make_documents(work, before_tool, environment):
    docs = os.path.join(work, "docs")
    os.makedirs(docs, exist_ok=True)
    paths = {name: os.path.join(docs, name) for name in
             ("sample.ps", "sample.pdf", "valgrind.pdf", "error.ps", "eps.ps", "open.ps", "truncated.pdf")}
    shutil.copyfile(SAMPLE, paths["sample.ps"])
    for name, content in (("error.ps", ERROR_PS), ("eps.ps", EPS), ("open.ps", OPEN_STRING_PS)):
        with open(paths[name], "wb") as file:
            file.write(content)
    if not os.path.exists(paths["sample.pdf"]):
        subprocess.run([before_tool, "-q", "-F", "pdf", "-o", paths["sample.pdf"], paths["sample.ps"]], check=True,
                       env=environment)
    with open(paths["sample.pdf"], "rb") as whole, open(paths["truncated.pdf"], "wb") as cut:
        data = whole.read()
        cut.write(data[:len(data) * 2 // 3])
    if not os.path.exists(paths["valgrind.pdf"]):
        with gzip.open(VALGRIND_PDF) as source, open(paths["valgrind.pdf"], "wb") as target:
            shutil.copyfileobj(source, target)
    return paths


def comparable(name, data):
    # The interpreter's PDF writer makes the /ID from the time, and its TIFF
    # devices write the time in the DateTime tag.
    if name.endswith(".pdf"):
        data = re.sub(rb"/ID \[<[0-9A-Fa-f]+><[0-9A-Fa-f]+>\]", b"/ID []", data)
    if name.endswith(".tif"):
        data = re.sub(rb"\d{4}:\d\d:\d\d \d\d:\d\d:\d\d", b"YYYY:MM:DD HH:MM:SS", data)
    return data


def run(tool, arguments, stdin_path, folder, environment):
    os.makedirs(folder)
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        done = subprocess.run([tool] + arguments, cwd=folder, stdin=stdin, capture_output=True,
                              env=environment, timeout=300)
    finally:
        if stdin_path:
            stdin.close()
    files = {}
    for root, _folders, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = comparable(name, file.read())
    errors = done.stderr.replace(folder.encode(), b"FOLDER")
    return done.returncode, done.stdout, errors, files


def differences(old, new):
    said = []
    for what, index in (("exit status", 0), ("standard output", 1), ("standard error", 2)):
        if old[index] != new[index]:
            said.append("%s: %r against %r" % (what, old[index][:300], new[index][:300]))
    if sorted(old[3]) != sorted(new[3]):
        said.append("files: %s against %s" % (sorted(old[3]), sorted(new[3])))
    for name in sorted(set(old[3]) & set(new[3])):
        if old[3][name] != new[3][name]:
            said.append("file %s differs" % name)
    return said


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", required=True, help="the other tree's bin folder")
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "..", "build", "bin"))
    parser.add_argument("--work", help="where the runs go (default: a temporary folder, removed)")
    parser.add_argument("--only", help="these cases only, comma-separated")
    given = parser.parse_args()
    work = given.work or tempfile.mkdtemp(prefix="nerix-same-files-")
    os.makedirs(work, exist_ok=True)
    registry = os.path.join(work, "empty-registry")
    os.makedirs(registry, exist_ok=True)
    environment = dict(os.environ, NERIX_REGISTRY_ROOT=registry, SOURCE_DATE_EPOCH="1700000000")
    environment.pop("PAPERSIZE", None)
    tools = {"before": os.path.join(os.path.abspath(given.before), "nerix-render"),
             "this": os.path.join(os.path.abspath(given.bin), "nerix-render")}
    docs = make_documents(work, tools["before"], environment)
    wanted = set(given.only.split(",")) if given.only else None
    failed = []
    count = 0
    try:
        for name, arguments, stdin_path in cases(docs):
            if wanted and name not in wanted:
                continue
            count += 1
            outcomes = {}
            for side, tool in tools.items():
                folder = os.path.join(work, "runs", name, side)
                shutil.rmtree(folder, ignore_errors=True)
                outcomes[side] = run(tool, arguments, stdin_path, os.path.join(work, "runs", name, side),
                                     environment)
            said = differences(outcomes["before"], outcomes["this"])
            status, _out, _err, files = outcomes["this"]
            print("%-28s %s  (exit %d, %d files)" % (name, "differs" if said else "same", status, len(files)))
            for line in said:
                print("    " + line)
            if said:
                failed.append(name)
    finally:
        if not given.work:
            shutil.rmtree(work, ignore_errors=True)
    print("%d cases, %d differ%s" % (count, len(failed), (": " + ", ".join(failed)) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
