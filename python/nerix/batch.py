"""nerix-batch: renders many documents on a Dask cluster, as nerix-render
renders one.

    nerix-batch --local 4 -r 150 -o 'out/{stem}-{page}.png' *.pdf *.ps
    nerix-batch --scheduler tcp://10.0.0.5:8786 -o '/shared/out/{stem}-%03d.png' /shared/docs/*.pdf
"""

import argparse
import os
import signal
import sys
import time

USAGE_STATUS = 2
# A shell's codes for a run ended by SIGINT and by SIGTERM.
INTERRUPTED_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


class Interrupted(BaseException):
    """SIGINT or SIGTERM came: the batch is cancelled."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def _raise_interrupted(number, _frame):
    # Once: the cancel that follows is not to be cut short by the next signal.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise Interrupted(number)


def _parser():
    parser = argparse.ArgumentParser(
        prog="nerix-batch",
        description="Renders PostScript, EPS and PDF documents on a Dask cluster into image files, one a page, "
                    "with nerix-render's options. A PDF is cut into chunks of pages that run in parallel; the "
                    "biggest documents go first.",
        epilog="Exit status: the worst of the documents', as nerix-render's: 0 every page written, 1 a PostScript "
               "error, no page, a page not written, or a timeout, 2 usage (also output names that would collide), 3 "
               "an input unreadable or an output unwritable, 4 a server that could not start or ended early (after "
               "the retries); 130 or 143 when SIGINT or SIGTERM cancelled the batch (the files finished stay).")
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
    groups = {name: parser.add_argument_group(name) for name in ("output", "pages", "running")}
    groups["output"].add_argument(
        "-o", "--output", default="{stem}-{page}.png", metavar="PATTERN",
        help="file names: {stem} the document's name without extension, {name} with it, {dir} the name of its "
             "folder, {page} the page number ({page:03d} padded; %%d and %%03d too), {ext} the format's extension "
             "(default {stem}-{page}.png); names that two documents or pages would share are refused")
    groups["running"].add_argument("-q", "--quiet", action="store_true",
                                   help="no progress line (shown only on a terminal)")
    _engine_arguments(groups)
    parser.add_argument("documents", nargs="+", metavar="FILE")
    return parser


# Where nerix-batch differs from nerix-render's own option: a default fit for
# many workers at once, or a format a batch does not write.
_OVERRIDES = {
    "format": {"help": "png, png-gray, png-mono, png-alpha, ppm, pgm, pbm, pnm, pam, jpeg, tiff, tiff-cmyk, tiff-mono "
                       "(default from the pattern's extension, else png)"},
    "resolution": {"default": "72", "help": "dots per inch (72)"},
    # Numbers: the batch cuts the range into chunks.
    "first": {"type": int},
    "last": {"type": int},
    "jobs": {"default": "1", "help": "encoding threads of each engine (1: the workers keep the processors busy)"},
    "memory-limit": {"default": "2G", "help": "caps each server's memory (2G)"},
    "server": {"help": "the nerix server the workers start"},
}
# Set by nerix-batch itself, not passed on as they are.
_OWN = ("resolution", "format", "first", "last", "memory-limit")


def _engine_options():
    """The engine's options that a command line takes, from the client
    library's table; None when no library loads here (a machine that only
    hands the work to a cluster's workers)."""
    from ._library import LibraryError
    from .options import option_table
    try:
        return [option for option in option_table() if not option.engine_only]
    except LibraryError:
        return None


def _engine_arguments(groups):
    """nerix-render's options, one argument each, from the engine's table;
    without a library, those nerix-batch sets itself, the others then taken
    as --NAME=VALUE or --NAME for the workers' engines to judge."""
    options = _engine_options()
    if options is None:
        for name, flags in (("format", ("-F", "--format")), ("resolution", ("-r", "--resolution")),
                            ("first", ("-f", "--first")), ("last", ("-l", "--last")),
                            ("memory-limit", ("--memory-limit",))):
            settings = {"metavar": "VALUE", **_OVERRIDES.get(name, {})}
            groups["pages"].add_argument(*flags, dest=name.replace("-", "_"), **settings)
        return
    for option in options:
        flags = (["-" + option.short_name] if option.short_name else []) + ["--" + option.name]
        settings = {"dest": option.name.replace("-", "_"), "help": option.help.replace("%", "%%")}
        if option.takes_value:
            settings["metavar"] = option.value_name or "VALUE"
        else:
            settings["action"] = "store_true"
        settings.update(_OVERRIDES.get(option.name, {}))
        groups.get(option.group, groups["running"]).add_argument(*flags, **settings)


def _options(arguments, unknown=()):
    """The keyword arguments for the engine's options given, but those that
    nerix-batch passes itself."""
    options = {}
    for option in _engine_options() or ():
        if option.name not in _OWN:
            options[option.name.replace("-", "_")] = getattr(arguments, option.name.replace("-", "_"))
    for word in unknown:
        name, _, value = word[2:].partition("=")
        options[name.replace("-", "_")] = value if value else True
    return options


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


def _parse(argv):
    parser = _parser()
    if _engine_options() is not None:
        return parser.parse_args(argv), []
    arguments, unknown = parser.parse_known_args(argv)
    for word in unknown:
        if not word.startswith("--"):
            parser.error("unrecognized argument: %s (without the client library here, the engine's options are "
                         "taken as --NAME=VALUE or --NAME)" % word)
    return arguments, unknown


def main(argv=None):
    arguments, unknown = _parse(argv)
    signal.signal(signal.SIGINT, _raise_interrupted)
    signal.signal(signal.SIGTERM, _raise_interrupted)
    try:
        return _run(arguments, unknown)
    except (Interrupted, KeyboardInterrupt) as interrupted:
        print("\nnerix-batch: interrupted", file=sys.stderr)
        return INTERRUPTED_STATUS[getattr(interrupted, "number", signal.SIGINT)]


def _run(arguments, unknown):
    try:
        import distributed
        from . import dask as nerix_dask
    except ImportError as error:
        print("nerix-batch: Dask is missing (python3-distributed): %s" % error, file=sys.stderr)
        return USAGE_STATUS
    from ._library import LibraryError
    from .errors import Error
    from .options import EXTENSION_BY_FORMAT, FORMAT_BY_EXTENSION

    options = _options(arguments, unknown)
    # Refused at once, as nerix-render refuses them, before a cluster is started.
    try:
        format = arguments.format or FORMAT_BY_EXTENSION.get(os.path.splitext(arguments.output)[1].lower(), "png")
        pattern = nerix_dask.OutputPattern(arguments.output)
        nerix_dask.check_output_names(pattern, arguments.documents, EXTENSION_BY_FORMAT.get(format, ".png"))
        from .render import check_options
        try:
            check_options(dpi=arguments.resolution, format=arguments.format, first=arguments.first,
                          last=arguments.last, memory_limit=arguments.memory_limit, **options)
        except LibraryError:  # no client library here: the workers' engines judge the options
            pass
    except Error as error:
        print("nerix-batch: %s" % error, file=sys.stderr)
        return USAGE_STATUS

    cluster = None
    try:
        if arguments.scheduler:
            client = distributed.Client(arguments.scheduler, timeout="30s")
        else:
            workers = arguments.local or os.cpu_count() or 1
            # Dashboards on this machine only: Dask 2022.12 takes dashboard_address=None
            # as its default port on every interface. The workers ignore SIGINT, which a
            # terminal's Ctrl+C sends them too: the batch cancels their tasks itself.
            previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
            try:
                cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                   host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                                   worker_dashboard_address="127.0.0.1:0")
            finally:
                signal.signal(signal.SIGINT, previous)
            client = distributed.Client(cluster)
    except (OSError, ValueError, TimeoutError) as error:
        print("nerix-batch: cannot reach the cluster: %s" % error, file=sys.stderr)
        if cluster is not None:
            cluster.close()
        return 4
    show_progress = not arguments.quiet and sys.stderr.isatty()
    results, started, batch = [], time.monotonic(), None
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
    except (Interrupted, KeyboardInterrupt):
        try:
            stopped = batch is None or batch.cancel()
        except (OSError, TimeoutError, distributed.comm.CommClosedError):
            stopped = False
        if not stopped:
            print("nerix-batch: tasks may still run: the workers did not tell that theirs ended", file=sys.stderr)
        raise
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
