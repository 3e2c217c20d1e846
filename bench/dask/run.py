#!/usr/bin/python3
"""One batch of real documents rendered three ways on N processes, interleaved:
nerix.dask on a LocalCluster of N worker processes (one thread each),
`xargs -P N nerix-render`, and `xargs -P N gs -sDEVICE=png16m`.

    PYTHONPATH=build/python bench/dask/run.py --bin build/bin --workers 4 --rounds 3

The documents: the PDF manuals in /usr/share/doc and PostScript manuals made
with groff -Tps -man from the biggest pages in /usr/share/man/man1. Reported:
pages a second (wall), CPU seconds a page (every process of the run, the
servers and interpreters included), and each against the Dask batch. The
cluster's start is not in the Dask figures (it is started once and kept, as
a cluster is in use); each round renders into a fresh folder.
"""

import argparse
import glob
import gzip
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import distributed

import nerix
import nerix.dask

CLOCK = os.sysconf("SC_CLK_TCK")


def make_documents(folder, manuals):
    documents = sorted(path for path in glob.glob("/usr/share/doc/**/*.pdf", recursive=True)
                       if os.path.getsize(path) > 50_000)
    pages = sorted(glob.glob("/usr/share/man/man1/*.1.gz"), key=os.path.getsize, reverse=True)[:manuals]
    for page in pages:
        name = os.path.join(folder, os.path.basename(page)[:-len(".1.gz")] + ".ps")
        with gzip.open(page) as source, open(name, "wb") as output:
            subprocess.run(["groff", "-Tps", "-man"], stdin=source, stdout=output, stderr=subprocess.DEVNULL,
                           check=True)
        documents.append(name)
    return documents


def tree_cpu_seconds(pid):
    """CPU seconds of a process and of every descendant that runs, plus those
    of the children it has reaped."""
    total, queue = 0, [pid]
    while queue:
        current = queue.pop()
        try:
            with open("/proc/%d/stat" % current) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])
            for task in os.listdir("/proc/%d/task" % current):
                with open("/proc/%d/task/%s/children" % (current, task)) as children:
                    queue += [int(child) for child in children.read().split()]
        except OSError:
            pass
    return total / CLOCK


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_xargs(documents, workers, command, output):
    """Runs `command` (a shell line with "$0" the document) for every document, N at a time; (wall, CPU seconds, pages)."""
    before_cpu, started = children_cpu_seconds(), time.monotonic()
    subprocess.run(["xargs", "-0", "-n", "1", "-P", str(workers), "sh", "-c", command + ' || true'],
                   input=b"".join(os.fsencode(document) + b"\0" for document in documents), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - started
    return wall, children_cpu_seconds() - before_cpu, len(os.listdir(output))


def run_dask(client, worker_pids, documents, dpi, output):
    before_cpu = sum(tree_cpu_seconds(pid) for pid in worker_pids)
    started = time.monotonic()
    pages = 0
    for result in nerix.dask.render_batch(client, documents, output=os.path.join(output, "{stem}-{page}.png"), dpi=dpi):
        pages += result.pages
        for error in result.errors:
            print("  %s: %s" % (os.path.basename(result.path), error), file=sys.stderr, flush=True)
    wall = time.monotonic() - started
    return wall, sum(tree_cpu_seconds(pid) for pid in worker_pids) - before_cpu, pages


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default="build/bin", help="the folder of nerix and nerix-render")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dpi", type=int, default=150)
    parser.add_argument("--manuals", type=int, default=38, help="groff manuals from the biggest man pages")
    arguments = parser.parse_args()
    nerix_render = os.path.abspath(os.path.join(arguments.bin, "nerix-render"))

    work = tempfile.mkdtemp(prefix="nerix-bench-dask-")
    cluster = client = None
    try:
        documents = make_documents(work, arguments.manuals)
        print("documents: %d (%d PDF), workers: %d, %d dpi, %d rounds" % (
            len(documents), sum(d.endswith(".pdf") for d in documents), arguments.workers, arguments.dpi,
            arguments.rounds), flush=True)
        cluster = distributed.LocalCluster(n_workers=arguments.workers, threads_per_worker=1, processes=True,
                                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                           worker_dashboard_address="127.0.0.1:0")
        client = distributed.Client(cluster)
        worker_pids = list(client.run(os.getpid).values())
        methods = {
            "nerix.dask": lambda output: run_dask(client, worker_pids, documents, arguments.dpi, output),
            "xargs nerix-render": lambda output: run_xargs(
                documents, arguments.workers, '"%s" -q -r %d -o "%s/$(basename "$0")-%%d.png" "$0"'
                % (nerix_render, arguments.dpi, output), output),
            "xargs gs png16m": lambda output: run_xargs(
                documents, arguments.workers, 'gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m -r%d '
                '-o "%s/$(basename "$0")-%%d.png" "$0"' % (arguments.dpi, output), output),
        }
        figures = {name: [] for name in methods}
        for round_number in range(arguments.rounds):
            for name, method in methods.items():
                output = os.path.join(work, "out-%d-%s" % (round_number, name.replace(" ", "-")))
                os.makedirs(output)
                wall, cpu, pages = method(output)
                figures[name].append((wall, cpu, pages))
                print("round %d %-20s %6.2f s wall %7.2f CPU s %5d pages" % (round_number + 1, name, wall, cpu, pages),
                      flush=True)
                shutil.rmtree(output)
        print()
        print("| run | pages | pages/s (median) | CPU s a page (median) | pages/s against nerix.dask |")
        print("|---|---|---|---|---|")
        dask_rate = statistics.median(pages / wall for wall, _cpu, pages in figures["nerix.dask"])
        for name, runs in figures.items():
            rate = statistics.median(pages / wall for wall, _cpu, pages in runs)
            cpu = statistics.median(cpu / pages for _wall, cpu, pages in runs if pages)
            print("| %s | %d | %.1f | %.3f | %.2f |" % (name, runs[0][2], rate, cpu, rate / dask_rate))
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
