#!/usr/bin/python3
"""nerix-render against gs, pdftoppm and mutool on the same documents at the
same resolutions: interleaved runs, medians, the peak memory of every process
involved, and a chart of time and memory against resolution.

  bench/render/compare.py [--bin build/bin] [--before OTHER/bin] [--servers 4,8] [--rounds 3]
                          [--work DIR] [--only CASE,...] [--tools TOOL,...]
                          [--json out.json] [--chart out.png]

The documents are made from what Debian ships: the valgrind manual
(/usr/share/doc/valgrind/valgrind_manual.pdf.gz, package valgrind), the bash
manual typeset by groff as PostScript (/usr/share/man/man1/bash.1.gz), and a
one-page PostScript document typeset the same way. The tools: ghostscript,
poppler-utils (pdftoppm), mupdf-tools (mutool) and python3-matplotlib for the
chart (bench/README.md names the packages).

Every run writes PNG files (24-bit RGB) into an empty folder, except "floor":
the interpreter drawing every page and writing nothing
(gs -sDEVICE=ppmraw -o /dev/null), the drawing floor the targets refer to.
Some cases run on two CPUs (taskset -c 0,1), anti-aliased (nerix-render -a,
gs with alpha bits 4; mutool and pdftoppm anti-alias by default), or on a
page of 200 x 200 inches made here. Each round ends with one PDF page drawn
again and again by a kept engine (nerix.Renderer, from the build's python
folder) and by PyMuPDF (python3-fitz), as raw pixels and as PNG, in
milliseconds a page.

Memory: /proc is read every 10 ms for the process and everything it started.
"peak" is the largest sum of the tree's proportional set sizes (Pss: pages
shared between client and server, the raster mappings among them, count
once); "hwm" is the sum of each process's own peak resident size (VmHWM, kept
by the kernel, so no sample misses it; shared pages count in each process).
Time: wall seconds, and user and system seconds of the whole tree (wait4).
"""
import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

VALGRIND_PDF = "/usr/share/doc/valgrind/valgrind_manual.pdf.gz"
BASH_MAN = "/usr/share/man/man1/bash.1.gz"
ONE_PAGE_MAN = (".TH ONE 1\n.SH NAME\none \\- a page\n.SH DESCRIPTION\n"
                + "A short page of running text, set in the manual's own fonts. " * 12 + "\n")


def make_documents(work):
    documents = {}
    pdf = os.path.join(work, "valgrind.pdf")
    if not os.path.exists(pdf):
        with gzip.open(VALGRIND_PDF) as source, open(pdf, "wb") as target:
            shutil.copyfileobj(source, target)
    documents["valgrind"] = pdf
    ps = os.path.join(work, "bash.ps")
    if not os.path.exists(ps):
        with gzip.open(BASH_MAN) as source:
            text = source.read()
        with open(ps, "wb") as target:
            subprocess.run(["groff", "-Tps", "-man"], input=text, stdout=target, check=True)
    documents["bash"] = ps
    one = os.path.join(work, "one.ps")
    if not os.path.exists(one):
        with open(one, "wb") as target:
            subprocess.run(["groff", "-Tps", "-man"], input=ONE_PAGE_MAN.encode(), stdout=target, check=True)
    documents["one"] = one
    huge = os.path.join(work, "huge.pdf")
    if not os.path.exists(huge):
        source = os.path.join(work, "huge.ps")
        with open(source, "w") as target:
            target.write(HUGE_PAGE)
        subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite", "-o", huge, source],
                       check=True)
    documents["huge"] = huge
    return documents


# (name, document, resolution, first page, last page or None for all, tools,
#  how: "cpus" (taskset's list), "aa" (anti-aliased: nerix-render -a, gs's
#  alpha bits 4, mutool and pdftoppm as they draw by default))
CASES = [
    ("one page", "one", 150, 1, None, ["nerix", "gs", "floor"], {}),
    ("bash 150", "bash", 150, 1, None, ["nerix", "gs", "floor"], {}),
    ("bash 150, 2 CPUs", "bash", 150, 1, None, ["nerix", "gs", "floor"], {"cpus": "0,1"}),
    ("valgrind 40p 150", "valgrind", 150, 1, 40, ["nerix", "gs", "floor", "mutool", "pdftoppm"], {}),
    ("valgrind 40p 150 anti-aliased", "valgrind", 150, 1, 40, ["nerix", "gs", "floor", "mutool", "pdftoppm"],
     {"aa": True}),
    ("valgrind 397p 150", "valgrind", 150, 1, None, ["nerix", "floor", "mutool"], {}),
    ("valgrind 397p 150, 2 CPUs", "valgrind", 150, 1, None, ["nerix", "floor", "mutool"], {"cpus": "0,1"}),
    ("valgrind 10p 600", "valgrind", 600, 1, 10, ["nerix", "gs", "floor", "mutool", "pdftoppm"], {}),
    ("valgrind 5p 600", "valgrind", 600, 1, 5, ["nerix", "gs", "floor", "mutool", "pdftoppm"], {}),
    ("valgrind 5p 1200", "valgrind", 1200, 1, 5, ["nerix", "gs", "floor", "mutool", "pdftoppm"], {}),
    ("a 200-inch page 150", "huge", 150, 1, None, ["nerix", "gs", "floor", "mutool", "pdftoppm"], {}),
    ("a 200-inch page 200", "huge", 200, 1, None, ["nerix", "gs", "floor"], {}),
]

# A page of 200 x 200 inches (30000 pixels a side at 150 dpi: 2.7 GB of
# raster whole), mostly paper, with a grid and text across it.
HUGE_PAGE = """%!PS
<< /PageSize [14400 14400] >> setpagedevice
/Helvetica findfont 200 scalefont setfont
0 1440 14400 { /x exch def x 0 moveto x 14400 lineto 0 x moveto 14400 x lineto } for
0 0 0.8 setrgbcolor 8 setlinewidth stroke
0 1 9 { /i exch def 0.8 0 0 setrgbcolor 720 i 1440 mul 600 add moveto (A page as large as a wall) show } for
showpage
"""


def command(tool, binary, document, resolution, first, last, out, how=None):
    how = how or {}
    line = plain_command(tool, binary, document, resolution, first, last, out, how.get("aa", False))
    if how.get("cpus"):
        line = ["taskset", "-c", how["cpus"]] + line
    return line


def plain_command(tool, binary, document, resolution, first, last, out, aa):
    if tool.startswith("nerix"):
        servers = []
        if tool.startswith("nerix-servers-"):
            servers = ["--servers", tool[len("nerix-servers-"):]]
            tool = "nerix"
        line = [os.path.join(binary[tool], "nerix-render"), "-q", "-r", str(resolution), "-f", str(first)] + servers
        if aa:
            line.append("-a")
        if last:
            line += ["-l", str(last)]
        return line + ["-o", os.path.join(out, "p-%03d.png"), document]
    if tool in ("gs", "floor"):
        line = ["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", f"-r{resolution}", f"-dFirstPage={first}"]
        if aa:
            line += ["-dTextAlphaBits=4", "-dGraphicsAlphaBits=4"]
        if last:
            line.append(f"-dLastPage={last}")
        if tool == "floor":
            return line + ["-sDEVICE=ppmraw", "-o", "/dev/null", document]
        return line + ["-sDEVICE=png16m", "-o", os.path.join(out, "p-%03d.png"), document]
    if tool == "mutool":
        pages = f"{first}-{last}" if last else f"{first}-N"
        return ["mutool", "draw", "-q", "-r", str(resolution), "-o", os.path.join(out, "p-%03d.png"), document,
                pages]
    if tool == "pdftoppm":
        line = ["pdftoppm", "-png", "-r", str(resolution), "-f", str(first)]
        if last:
            line += ["-l", str(last)]
        return line + [document, os.path.join(out, "p")]
    raise ValueError(tool)


def tree(pid):
    found = [pid]
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            for child in open(f"/proc/{pid}/task/{task}/children").read().split():
                found += tree(int(child))
    except OSError:
        pass
    return found


def memory_of(pid):
    """(Pss KiB, VmHWM KiB, command name) of one process; zeros once it has gone."""
    pss = hwm = 0
    name = "?"
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
            elif line.startswith("Name:"):
                name = line.split()[1]
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
                break
    except OSError:
        pass
    return pss, hwm, name


def run(line, environment):
    """One run: wall, user and system seconds, peak Pss sum, VmHWM sum and each process's VmHWM (KiB)."""
    start = time.monotonic()
    process = subprocess.Popen(line, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=environment)
    peak = 0
    hwm = {}  # pid -> (name, VmHWM)
    try:
        while True:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid != 0:
                break
            total = 0
            for member in tree(process.pid):
                pss, high, name = memory_of(member)
                total += pss
                if high:
                    hwm[member] = (name, max(high, hwm.get(member, (name, 0))[1]))
            peak = max(peak, total)
            time.sleep(0.01)
    finally:
        if process.returncode is None and pid == 0:
            process.kill()
            os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"{' '.join(line)} failed ({code}): {errors.strip()}", file=sys.stderr)
        return None
    names = {}
    for name, high in hwm.values():
        names[name] = max(names.get(name, 0), high)
    return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "pss": peak,
            "hwm": sum(high for _, high in hwm.values()), "processes": names}


# One PDF page drawn again and again in one process: a kept nerix.Renderer
# (the first page of the valgrind manual, 150 dpi) against PyMuPDF
# (python3-fitz) and a gs run of the same page. Milliseconds a page, median of
# the repeats, as "wall"; nothing else is measured. The Renderer draws each
# document on a fresh server by default; "kept server" is keep_server=True,
# one server for all, each document undone by its restore.
KEPT_CASES = ["kept engine, one PDF page raw", "kept engine, one PDF page png",
              "kept server, one PDF page raw", "kept server, one PDF page png"]

KEPT_SCRIPT = r"""
import json, statistics, sys, time
document, tool, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
def timed(draw):
    for _ in range(3):
        draw()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        draw()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
if tool.startswith("nerix"):
    import nerix
    renderer = nerix.Renderer(keep_server=tool.endswith(":keep"))
    form = tool.split(":")[1]
    seconds = timed(lambda: list(renderer.render(document, dpi=150, format=form, first=1, last=1)))
else:
    import fitz
    pdf = fitz.open(document)
    form = tool.split(":")[1]
    seconds = timed(lambda: pdf[0].get_pixmap(dpi=150).tobytes("png") if form == "png" else pdf[0].get_pixmap(dpi=150))
print(json.dumps(seconds))
"""


def kept_engine_round(arguments, documents, environment):
    found = {}
    binaries = [("nerix", arguments.bin)] + ([("nerix-before", arguments.before)] if arguments.before else [])
    for form, case, kept in (("raw", KEPT_CASES[0], ""), ("png", KEPT_CASES[1], ""),
                             ("raw", KEPT_CASES[2], ":keep"), ("png", KEPT_CASES[3], ":keep")):
        runs = [(tool, f"nerix:{form}{kept}", os.path.join(folder, "..", "python")) for tool, folder in binaries]
        runs.append(("PyMuPDF", f"fitz:{form}", None))
        for tool, how, path in runs:
            child = dict(environment)
            if path:
                child["PYTHONPATH"] = path  # the build's package, with its library and server
            done = subprocess.run([sys.executable, "-c", KEPT_SCRIPT, documents["valgrind"], how, "40"],
                                  capture_output=True, text=True, env=child)
            if done.returncode != 0:
                print(f"{case} {tool} failed: {done.stderr.strip()[-300:]}", file=sys.stderr)
                continue
            seconds = json.loads(done.stdout)
            found[(case, tool)] = {"wall": seconds, "user": 0.0, "sys": 0.0, "pss": 0, "hwm": 0, "processes": {}}
            print(f"{case} {tool}: {seconds * 1000:.1f} ms", file=sys.stderr, flush=True)
    return found


def median(values):
    return statistics.median(values) if values else float("nan")


def summarise(samples):
    table = {}
    for key, runs in samples.items():
        processes = {}
        for sample in runs:
            for name, high in sample["processes"].items():
                processes.setdefault(name, []).append(high)
        table[key] = {field: median([sample[field] for sample in runs])
                      for field in ("wall", "user", "sys", "pss", "hwm")}
        table[key]["processes"] = {name: median(values) for name, values in processes.items()}
        table[key]["runs"] = len(runs)
    return table


def print_table(table):
    print("| case | tool | wall s | user s | sys s | peak Pss MiB | sum of VmHWM MiB | per process VmHWM MiB | vs floor | vs gs |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for name, *_ in CASES:
        rows = {key[1]: value for key, value in table.items() if key[0] == name}
        for tool, value in rows.items():
            floor = rows.get("floor", {}).get("wall")
            gs = rows.get("gs", {}).get("wall")
            processes = ", ".join(f"{process} {high / 1024:.0f}" for process, high in sorted(value["processes"].items()))
            versus_floor = f"{value['wall'] / floor:.2f}" if floor else ""
            versus_gs = f"{value['wall'] / gs:.2f}" if gs else ""
            print(f"| {name} | {tool} | {value['wall']:.2f} | {value['user']:.2f} | {value['sys']:.2f} | "
                  f"{value['pss'] / 1024:.0f} | {value['hwm'] / 1024:.0f} | {processes} | {versus_floor} | "
                  f"{versus_gs} |")


def print_kept_table(table):
    rows = [(key, value) for key, value in table.items() if key[0] in KEPT_CASES]
    if not rows:
        return
    print("\n| case | tool | ms a page | vs PyMuPDF |")
    print("|---|---|---|---|")
    for name in KEPT_CASES:
        theirs = table.get((name, "PyMuPDF"), {}).get("wall")
        for (case, tool), value in rows:
            if case == name:
                versus = f"{value['wall'] / theirs:.2f}" if theirs else ""
                print(f"| {name} | {tool} | {value['wall'] * 1000:.1f} | {versus} |")


def draw_chart(table, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plot
    import matplotlib.ticker
    figure, (times, memories) = plot.subplots(1, 2, figsize=(12, 4.5))
    series = [("valgrind 40p 150", 150, 40), ("valgrind 10p 600", 600, 10), ("valgrind 5p 1200", 1200, 5)]
    for tool in ("nerix", "nerix-before", "gs", "floor", "mutool", "pdftoppm"):
        points = [(resolution, table[(name, tool)]["wall"] / pages, table[(name, tool)]["pss"] / 1024)
                  for name, resolution, pages in series if (name, tool) in table]
        if not points:
            continue
        label = {"nerix": "nerix-render", "nerix-before": "nerix-render before", "floor": "gs, writing nothing"}.get(tool, tool)
        times.plot([p[0] for p in points], [p[1] for p in points], marker="o", label=label)
        memories.plot([p[0] for p in points], [p[2] for p in points], marker="o", label=label)
    for axis, title in ((times, "seconds a page (median)"), (memories, "peak memory, MiB (Pss of every process)")):
        axis.set_xlabel("resolution, dpi")
        axis.set_title(title)
        axis.set_xscale("log")
        axis.set_yscale("log")
        axis.set_xticks([150, 600, 1200])
        axis.set_xticklabels(["150", "600", "1200"])
        axis.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        axis.grid(True, which="both", alpha=0.3)
        axis.legend()
    figure.suptitle("valgrind manual (PDF): 40 pages at 150 dpi, 10 at 600, 5 at 1200")
    figure.tight_layout()
    figure.savefig(path, dpi=100)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--bin", default=os.path.join(here, "..", "..", "build", "bin"))
    parser.add_argument("--before", help="another build's bin folder, run beside --bin as 'nerix-before'")
    parser.add_argument("--servers", help="comma-separated server counts: nerix-render --servers N on the PDF")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", help="where the documents are made and kept (default: a temporary folder)")
    parser.add_argument("--only", help="comma-separated case names")
    parser.add_argument("--tools", help="comma-separated tools (nerix, gs, floor, mutool, pdftoppm)")
    parser.add_argument("--no-kept", action="store_true", help="leave out the kept engine against PyMuPDF")
    parser.add_argument("--json")
    parser.add_argument("--chart")
    arguments = parser.parse_args()

    work = arguments.work or tempfile.mkdtemp(prefix="nerix-compare-")
    os.makedirs(work, exist_ok=True)
    environment = dict(os.environ)
    registry = tempfile.mkdtemp(prefix="nerix-compare-registry-")
    environment["NERIX_REGISTRY_ROOT"] = registry  # the settings store as shipped: nothing set
    only = set(arguments.only.split(",")) if arguments.only else None
    tools = set(arguments.tools.split(",")) if arguments.tools else None
    samples = {}
    failures = {}
    out = os.path.join(work, "out")
    try:
        documents = make_documents(work)
        for round_number in range(arguments.rounds):
            for name, document, resolution, first, last, case_tools, how in CASES:
                if only and name not in only:
                    continue
                if arguments.before and "nerix" in case_tools:
                    case_tools = ["nerix", "nerix-before"] + case_tools[1:]
                if arguments.servers and document == "valgrind":
                    case_tools = case_tools + [f"nerix-servers-{count}" for count in arguments.servers.split(",")]
                for tool in case_tools:
                    if tools and tool not in tools:
                        continue
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    binaries = {"nerix": arguments.bin, "nerix-before": arguments.before}
                    line = command(tool, binaries, documents[document], resolution, first, last, out, how)
                    sample = run(line, environment)
                    if sample is None:
                        failures[(name, tool)] = failures.get((name, tool), 0) + 1
                        continue
                    samples.setdefault((name, tool), []).append(sample)
                    print(f"round {round_number + 1} {name} {tool}: {sample['wall']:.2f} s, "
                          f"{sample['pss'] / 1024:.0f} MiB", file=sys.stderr, flush=True)
            if not arguments.no_kept:
                for key, sample in kept_engine_round(arguments, documents, environment).items():
                    samples.setdefault(key, []).append(sample)
    finally:
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(registry, ignore_errors=True)
        if not arguments.work:  # a folder asked for keeps its documents for the next run
            shutil.rmtree(work, ignore_errors=True)
    table = summarise(samples)
    print_table(table)
    print_kept_table(table)
    for (name, tool), count in sorted(failures.items()):
        print(f"\n{name} / {tool}: {count} run(s) failed (left out of the medians)")
    if arguments.json:
        with open(arguments.json, "w") as target:
            json.dump({f"{key[0]} / {key[1]}": value for key, value in table.items()}, target, indent=1)
    if arguments.chart:
        draw_chart(table, arguments.chart)


if __name__ == "__main__":
    main()
