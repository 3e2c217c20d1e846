#!/usr/bin/env python3
"""nerix-render beside gs -sDEVICE=png16m (and pdftoppm -png for a PDF) on
the same document at the same resolution: interleaved wall times, the pages
compared pixel by pixel, N runs at once, and peak memory.

  compare_with_gs.py BUILD_BIN DOCUMENT [--resolution 150] [--rounds 5]
                     [--cpus 0,1] [--parallel 1,2,4] [--memory 600,3000]

Peak memory is the largest sum of the proportional set sizes (Pss) of the
command and everything it started, sampled every 20 ms: pages shared between
client and server count once.
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def descendants(pid):
    found = [pid]
    for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
        found += descendants(int(child))
    return found


def pss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/smaps_rollup"):
            if line.startswith("Pss:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(command, cpus=None, sample_memory=False):
    """Wall seconds (and peak Pss KiB) of one command."""
    if cpus:
        command = ["taskset", "-c", cpus] + command
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    if sample_memory:
        while process.poll() is None:
            try:
                total = sum(pss_kib(pid) for pid in descendants(process.pid))
            except OSError:
                total = 0
            peak = max(peak, total)
            time.sleep(0.02)
    _, errors = process.communicate()
    seconds = time.monotonic() - start
    if process.returncode != 0:
        sys.exit(f"{command} failed ({process.returncode}): {errors.decode(errors='replace')}")
    return seconds, peak


def differing_pages(bin_dir, pairs):
    """How many (ours, theirs) pairs of PNG files differ in any pixel."""
    arguments = [path for pair in pairs for path in pair]
    result = subprocess.run([f"{bin_dir}/same_pixels"] + arguments, capture_output=True, check=True, text=True)
    return int(result.stdout)


def commands(tools, bin_dir, document, dpi, out, pdf):
    made = {
        "nerix-render": [f"{bin_dir}/nerix-render", "-q", "-r", str(dpi), "-o", f"{out}/nerix-%d.png", document],
        "gs png16m": ["gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=png16m", f"-r{dpi}",
                      f"-sOutputFile={out}/gs-%d.png", document],
    }
    if pdf:
        made["pdftoppm -png"] = ["pdftoppm", "-png", "-r", str(dpi), document, f"{out}/pdftoppm"]
    return {name: made[name] for name in tools if name in made}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("document")
    parser.add_argument("--resolution", type=int, default=150)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cpus", default="0,1")
    parser.add_argument("--parallel", default="1,2,4,8,14")
    parser.add_argument("--memory", default="600,3000")
    arguments = parser.parse_args()
    document = os.path.abspath(arguments.document)
    pdf = open(document, "rb").read(1024).find(b"%PDF-") >= 0
    tools = ["nerix-render", "gs png16m"] + (["pdftoppm -png"] if pdf else [])
    out = tempfile.mkdtemp(prefix="nerix-bench-")
    try:
        dpi = arguments.resolution
        jobs = commands(tools, arguments.bin_dir, document, dpi, out, pdf)
        for cpus, label in ((None, "every CPU"), (arguments.cpus, f"taskset -c {arguments.cpus}")):
            times = {name: [] for name in jobs}
            for _ in range(arguments.rounds):
                for name, command in jobs.items():  # interleaved
                    times[name].append(run(command, cpus)[0])
            base = times["gs png16m"]
            print(f"{label}, {dpi} dpi, {arguments.rounds} rounds interleaved (seconds: best, median):")
            for name, values in times.items():
                ratios = [a / b for a, b in zip(values, base)]
                print(f"  {name:16s} best {min(values):7.3f}  median {statistics.median(values):7.3f}"
                      f"  ratio to gs png16m: median {statistics.median(ratios):.3f},"
                      f" range {min(ratios):.3f} to {max(ratios):.3f}")

        ours = sorted(glob.glob(f"{out}/nerix-*.png"))
        differing = differing_pages(arguments.bin_dir, [
            (path, os.path.join(out, os.path.basename(path).replace("nerix-", "gs-"))) for path in ours])
        print(f"pages: {len(ours)} written, {differing} differ from gs png16m's"
              f"; bytes: nerix-render {sum(os.path.getsize(p) for p in ours)},"
              f" gs {sum(os.path.getsize(p) for p in glob.glob(f'{out}/gs-*.png'))}")

        # N at once against the same N one after another.
        print("N nerix-render at once (each renders the document) against N one after another:")
        for count in [int(n) for n in arguments.parallel.split(",")]:
            folders = [tempfile.mkdtemp(dir=out) for _ in range(count)]
            one = [f"{arguments.bin_dir}/nerix-render", "-q", "-r", str(dpi), "-o"]
            start = time.monotonic()
            for folder in folders:
                run(one + [f"{folder}/p-%d.png", document])
            serial = time.monotonic() - start
            start = time.monotonic()
            running = [subprocess.Popen(one + [f"{folder}/p-%d.png", document], stdout=subprocess.DEVNULL)
                       for folder in folders]
            for process in running:
                process.wait()
            together = time.monotonic() - start
            print(f"  N={count:2d}: at once {together:7.3f} s, one after another {serial:7.3f} s,"
                  f" ratio {together / serial:.3f}")
            for folder in folders:
                shutil.rmtree(folder)

        print("peak memory (Pss of the command and its children, MiB):")
        for dpi in [int(n) for n in arguments.memory.split(",")]:
            memory = {}
            for name, command in commands(tools, arguments.bin_dir, document, dpi, out, pdf).items():
                # The first page reaches the peak: every page is drawn the same way.
                if name == "gs png16m":
                    limited = command[:1] + ["-dLastPage=1"] + command[1:]
                else:
                    limited = command[:1] + ["-l", "1"] + command[1:]
                memory[name] = run(limited, sample_memory=True)[1] / 1024
                for path in glob.glob(f"{out}/*.png"):
                    os.unlink(path)
            print(f"  {dpi} dpi, first page: " +
                  ", ".join(f"{name} {value:.0f}" for name, value in memory.items()))
    finally:
        shutil.rmtree(out)


if __name__ == "__main__":
    main()
