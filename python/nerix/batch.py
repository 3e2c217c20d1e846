"""nerix-batch: renders many documents on a Dask cluster, as nerix-render
renders one.

    nerix-batch --local 4 -r 150 -o 'out/{stem}-{page}.png' *.pdf *.ps
    nerix-batch --scheduler tcp://10.0.0.5:8786 -o '/shared/out/{stem}-%03d.png' /shared/docs/*.pdf
"""

import argparse
import os
import sys
import time

USAGE_STATUS = 2


def _parser():
    parser = argparse.ArgumentParser(
        prog="nerix-batch",
        description="Renders PostScript, EPS and PDF documents on a Dask cluster into image files, one a page, "
                    "with nerix-render's options. A PDF is cut into chunks of pages that run in parallel; the "
                    "biggest documents go first.",
        epilog="Exit status: the worst of the documents', as nerix-render's: 0 every page written, 1 a PostScript "
               "error, no page, or a timeout, 2 usage, 3 an input unreadable or an output unwritable, 4 a server "
               "that could not start or ended early (after the retries).")
    cluster = parser.add_argument_group("cluster").add_mutually_exclusive_group()
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="a running Dask scheduler (tcp://HOST:8786); the workers must see the same files")
    cluster.add_argument("--local", metavar="N", type=int,
                         help="start a cluster of N worker processes on this machine (the default, N = CPUs)")
    batch = parser.add_argument_group("batch")
    batch.add_argument("--chunk-pages", type=int, default=16, metavar="N", help="pages of a PDF in one task (16)")
    batch.add_argument("--timeout", type=float, metavar="SECONDS", help="time for one task; the server is ended then")
    batch.add_argument("--retries", type=int, default=1, metavar="N",
                       help="runs again a task whose server died (1)")
    output = parser.add_argument_group("output")
    output.add_argument("-o", "--output", default="{stem}-{page}.png", metavar="PATTERN",
                        help="file names: {stem} the document's name without extension, {name} with it, {page} "
                             "the page number ({page:03d} padded; %%d and %%03d too), {ext} the format's "
                             "extension (default {stem}-{page}.png)")
    output.add_argument("-F", "--format", help="png, png-gray, png-mono, png-alpha, ppm, pgm, pbm, pnm, pam, jpeg, tiff "
                                              "(default from the pattern's extension, else png)")
    output.add_argument("--jpeg-quality", type=int, metavar="N")
    output.add_argument("--png-level", metavar="N", help="zlib's level 1 to 9, libdeflate:N or isal:N")
    pages = parser.add_argument_group("pages")
    pages.add_argument("-r", "--resolution", default="72", metavar="DPI", help="dots per inch (72)")
    pages.add_argument("--scale-to", metavar="WIDTH")
    pages.add_argument("-f", "--first", type=int, metavar="N")
    pages.add_argument("-l", "--last", type=int, metavar="N")
    pages.add_argument("-p", "--paper", metavar="NAME")
    pages.add_argument("--eps-crop", action="store_true")
    pages.add_argument("--text-alpha-bits", metavar="N")
    pages.add_argument("--graphics-alpha-bits", metavar="N")
    pages.add_argument("-a", "--anti-alias", action="store_true")
    running = parser.add_argument_group("running")
    running.add_argument("--keep-going", action="store_true")
    running.add_argument("-j", "--jobs", default="1", metavar="N",
                         help="encoding threads of each engine (1: the workers keep the processors busy)")
    running.add_argument("--buffer", metavar="SIZE")
    running.add_argument("--memory-limit", default="2G", metavar="SIZE", help="caps each server's memory (2G)")
    running.add_argument("-q", "--quiet", action="store_true", help="no progress line (shown only on a terminal)")
    running.add_argument("--server", metavar="PATH", help="the nerix server the workers start")
    parser.add_argument("documents", nargs="+", metavar="FILE")
    return parser


def _options(arguments):
    return {"scale_to": arguments.scale_to, "paper": arguments.paper, "eps_crop": arguments.eps_crop,
            "text_alpha_bits": arguments.text_alpha_bits, "graphics_alpha_bits": arguments.graphics_alpha_bits,
            "anti_alias": arguments.anti_alias, "keep_going": arguments.keep_going, "jobs": arguments.jobs,
            "buffer": arguments.buffer, "server": arguments.server, "jpeg_quality": arguments.jpeg_quality,
            "png_level": arguments.png_level}


def _table(results, out):
    rows = [("document", "pages", "errors", "seconds")]
    for result in results:
        rows.append((result.path, str(result.pages), str(len(result.errors)), "%.2f" % result.seconds))
    rows.append(("total %d documents" % len(results), str(sum(r.pages for r in results)),
                 str(sum(len(r.errors) for r in results)), "%.2f" % sum(r.seconds for r in results)))
    widths = [max(len(row[column]) for row in rows) for column in range(4)]
    for number, row in enumerate(rows):
        out.write("%-*s  %*s  %*s  %*s\n" % (widths[0], row[0], widths[1], row[1], widths[2], row[2],
                                             widths[3], row[3]))
        if number == 0 or number == len(rows) - 2:
            out.write("-" * (sum(widths) + 6) + "\n")


def main(argv=None):
    arguments = _parser().parse_args(argv)
    try:
        import distributed
        from . import dask as nerix_dask
    except ImportError as error:
        print("nerix-batch: Dask is missing (python3-distributed): %s" % error, file=sys.stderr)
        return USAGE_STATUS
    from .errors import Error

    options = _options(arguments)
    try:
        # Refused at once, as nerix-render refuses them, before a cluster is started.
        from .render import check_options
        check_options(dpi=arguments.resolution, format=arguments.format, first=arguments.first,
                      last=arguments.last, memory_limit=arguments.memory_limit, **options)
    except Error as error:
        print("nerix-batch: %s" % error, file=sys.stderr)
        return USAGE_STATUS
    except OSError:  # no client library here: the workers' engines judge the options
        pass

    cluster = None
    try:
        if arguments.scheduler:
            client = distributed.Client(arguments.scheduler, timeout="30s")
        else:
            workers = arguments.local or os.cpu_count() or 1
            # Dashboards on this machine only: Dask 2022.12 takes dashboard_address=None
            # as its default port on every interface.
            cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                               host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                               worker_dashboard_address="127.0.0.1:0")
            client = distributed.Client(cluster)
    except (OSError, ValueError, TimeoutError) as error:
        print("nerix-batch: cannot reach the cluster: %s" % error, file=sys.stderr)
        return 4
    show_progress = not arguments.quiet and sys.stderr.isatty()
    results, started = [], time.monotonic()
    try:
        batch = nerix_dask.render_batch(
            client, arguments.documents, output=arguments.output, dpi=arguments.resolution, format=arguments.format,
            chunk_pages=arguments.chunk_pages, timeout=arguments.timeout, retries=arguments.retries,
            memory_limit=arguments.memory_limit, first=arguments.first, last=arguments.last, **options)
        for result in batch:
            results.append(result)
            for error in result.errors:
                (sys.stderr.write("\r\033[K") if show_progress else None)
                print("nerix-batch: %s: %s" % (result.path, error), file=sys.stderr)
            if show_progress:
                elapsed = time.monotonic() - started
                pages = sum(r.pages for r in results)
                sys.stderr.write("\r\033[K%d/%d documents, %d pages, %d errors, %.0f pages/s"
                                 % (len(results), len(arguments.documents), pages,
                                    sum(len(r.errors) for r in results), pages / elapsed if elapsed else 0))
                sys.stderr.flush()
    except (Error, ValueError) as error:
        print("nerix-batch: %s" % error, file=sys.stderr)
        return USAGE_STATUS
    except KeyboardInterrupt:
        print("\nnerix-batch: interrupted", file=sys.stderr)
        return 130
    finally:
        if show_progress:
            sys.stderr.write("\n")
        client.close()
        if cluster is not None:
            cluster.close()
    results.sort(key=lambda result: result.path)
    _table(results, sys.stdout)
    return max((result.status for result in results), default=0)


if __name__ == "__main__":
    sys.exit(main())
