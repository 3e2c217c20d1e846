"""Batches of documents on a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import nerix.dask
    with Client("tcp://scheduler:8786") as client:
        for result in nerix.dask.render_batch(client, paths, output="out/{stem}-{page}.png", dpi=150):
            print(result.path, result.pages, result.errors)

Each worker thread keeps one render engine (one server) across its tasks,
set up by a worker plugin and closed at the worker's teardown. A PDF is cut
into chunks of `chunk_pages` pages by its page count, so that one long
document does not set the wall time, and the biggest documents go first.
Pages are written under temporary names and renamed when complete, so a task
redone after a worker's crash overwrites cleanly and no reader sees half a
file. Dask cannot stop a running task, so a document's timeout is the
engine's own, inside the task; and Dask's worker memory limit does not see
the server (a child process), so the server's memory is capped by the
engine (`memory_limit`).

Paths are taken as absolute paths on the client's machine: the workers must
see the same files (one machine, or a shared file system).
"""

import os
import re
import threading
import time

import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from .errors import OK, POSTSCRIPT_ERROR, SERVER_FAULT, Error, PostScriptError, ServerDied
from .options import EXTENSION_BY_FORMAT, FORMAT_BY_EXTENSION, render_options
from .page import write_file_atomically

PLUGIN_NAME = "nerix-engines"
# Dask runs a higher priority first; chunks of one document keep their order.
_PRIORITY_STEP = 1_000_000


class EnginePlugin(WorkerPlugin):
    """One nerix.Renderer per worker thread, made on first use and closed
    (its server ended) when the worker tears the plugin down."""

    name = PLUGIN_NAME

    def __init__(self, **defaults):
        self.defaults = defaults

    def setup(self, worker=None):
        self._lock = threading.Lock()
        self._renderers = {}

    def renderer(self):
        from .render import Renderer
        thread = threading.get_ident()
        with self._lock:
            renderer = self._renderers.get(thread)
            if renderer is None:
                renderer = self._renderers[thread] = Renderer(**self.defaults)
            return renderer

    def teardown(self, worker=None):
        with self._lock:
            renderers, self._renderers = list(self._renderers.values()), {}
        for renderer in renderers:
            renderer.close()


class DocumentResult:
    """What became of one document: `path`, `files` (the document's page
    numbers with the files written, in page order), `pages` (how many),
    `page_count` (the document's, None when not known), `errors` (texts),
    `status` (nerix-render's exit code for it: 0 every page written, 1 a
    PostScript error or no page or a timeout, 2 usage, 3 files, 4 server)
    and `seconds` (the time its tasks took, summed)."""

    def __init__(self, path, page_count):
        self.path = path
        self.page_count = page_count
        self.files = []
        self.errors = []
        self.status = OK
        self.seconds = 0.0

    @property
    def pages(self):
        return len(self.files)

    def __repr__(self):
        return "<DocumentResult %s: %d pages, status %d, %d errors>" % (self.path, self.pages, self.status,
                                                                       len(self.errors))

    def _add(self, part):
        self.files.extend(part["files"])
        self.files.sort()
        self.seconds += part["seconds"]
        if part["error"]:
            self.errors.append(part["error"])
            self.status = max(self.status, part["status"])


def output_name(pattern, path, page, extension):
    """The file name for a page: the pattern's {stem} (the document's name
    without its extension), {name} (with it), {page} (the document's page
    number; {page:03d} pads it) and {ext} (the format's extension, with its
    dot); a printf-style %d or %03d is taken as {page}."""
    pattern = re.sub(r"%(0?\d*)d", lambda match: "{page:%sd}" % match.group(1), pattern).replace("%%", "%")
    name = os.path.basename(path)
    return pattern.format(stem=os.path.splitext(name)[0], name=name, page=page, ext=extension)


def _status_of(error):
    # A timeout and a cancel are the document's failure: nerix-render's 1.
    return error.status if error.status <= SERVER_FAULT else POSTSCRIPT_ERROR


def _looks_like_pdf(head):
    """Whether the engine reads a document starting with these bytes as a PDF:
    its header within the first kilobyte, before any PostScript header (a
    PostScript program may mention "%PDF-"), and no MS-DOS EPS binary header."""
    if head[:4] == b"\xc5\xd0\xd3\xc6":
        return False
    pdf, postscript = head.find(b"%PDF-"), head.find(b"%!")
    return pdf >= 0 and (postscript < 0 or pdf < postscript)


def _survey(path):
    """(is a PDF, page count or None, size in bytes) of a document, on a worker."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as file:
            is_pdf = _looks_like_pdf(file.read(1024))
    except OSError as error:
        return False, None, 0, "cannot read %s: %s" % (path, error.strerror)
    try:
        count = _renderer().page_count(path)
    except Error:
        count = None
    return is_pdf, count, size, None


_local_engines = threading.local()


def _renderer():
    try:
        plugin = distributed.get_worker().plugins.get(PLUGIN_NAME)
    except ValueError:  # not on a worker (a synchronous scheduler)
        plugin = None
    if plugin is not None:
        return plugin.renderer()
    renderer = getattr(_local_engines, "renderer", None)
    if renderer is None:
        from .render import Renderer
        renderer = _local_engines.renderer = Renderer()
    return renderer


def _render_part(path, first, last, output, extension, options):
    """Renders pages first..last of a document into files; the result as a dict.

    A server that died is raised, so that Dask's retries run the part again;
    every other failure belongs to the document and is returned."""
    started = time.monotonic()
    files = []

    def write(page):
        name = output_name(output, path, page.number, extension)
        folder = os.path.dirname(name)
        if folder:
            os.makedirs(folder, exist_ok=True)
        write_file_atomically(name, page.data)
        files.append((page.number, name))

    status, error = OK, None
    try:
        _renderer().render(path, first=first, last=last, on_page=write, **options)
    except ServerDied:
        raise
    except Error as failure:
        status = _status_of(failure)
        error = str(failure)
        if isinstance(failure, PostScriptError) and failure.page and "page" not in error:
            error += " (page %d)" % failure.page
    except OSError as failure:
        status, error = 3, "cannot write: %s" % failure
    return {"files": files, "status": status, "error": error, "seconds": time.monotonic() - started}


def render_batch(client, paths, output="out/{stem}-{page}.png", dpi=150, format=None, chunk_pages=16, timeout=None,
                 retries=1, memory_limit="2G", first=None, last=None, **options):
    """Renders every document of `paths` on the cluster behind `client` and
    yields one DocumentResult per document as it completes.

    output names each page's file (see output_name); format defaults to the
    output name's extension, else png. dpi, first, last, timeout (seconds,
    for one task), memory_limit (each server's) and `options` (any other of
    nerix-render's, as render_document takes them) apply to every document.
    retries: how often a task whose server died is run again.
    """
    if format is None:
        format = FORMAT_BY_EXTENSION.get(os.path.splitext(output)[1].lower(), "png")
    if format == "pdf" or options.get("single_file"):
        raise ValueError("a batch writes one file a page: format %s holds many" % format)
    if chunk_pages < 1:
        raise ValueError("chunk_pages is 1 or more")
    options = dict(options, dpi=dpi, format=format, timeout=timeout, memory_limit=memory_limit)
    options.setdefault("jobs", 1)  # the workers keep the processors busy; one encoder overlaps the drawing
    render_options(**options)  # a bad option fails here, before anything runs
    try:
        from .render import check_options
        check_options(**options)
    except OSError:  # no client library on this machine: the workers' engines judge the options
        pass
    output = os.path.abspath(output) if not output.startswith("/") else output
    extension = EXTENSION_BY_FORMAT.get(format, ".png")
    paths = [os.path.abspath(os.fsdecode(path)) for path in paths]
    return _batch(client, paths, output, extension, chunk_pages, retries, first, last, options)


def _batch(client, paths, output, extension, chunk_pages, retries, first, last, options):
    if not paths:
        return
    client.register_worker_plugin(EnginePlugin(), name=PLUGIN_NAME)
    surveys = client.gather(client.map(_survey, paths, pure=False))

    def estimated_pages(survey):
        _is_pdf, count, size, _error = survey
        return count if count else max(1, size // 50_000)

    order = sorted(range(len(paths)), key=lambda index: -estimated_pages(surveys[index]))
    results, remaining, owner = {}, {}, {}
    futures = []
    for rank, index in enumerate(order):
        path = paths[index]
        is_pdf, count, _size, error = surveys[index]
        result = results[index] = DocumentResult(path, count)
        if error:
            result.errors.append(error)
            result.status = 3
            continue
        low = first or 1
        high = min(last, count) if (last and count) else (last or count)
        if is_pdf and count and high >= low:
            ranges = [(start, min(start + chunk_pages - 1, high)) for start in range(low, high + 1, chunk_pages)]
        else:
            ranges = [(first, last)]
        remaining[index] = len(ranges)
        for chunk, (start, end) in enumerate(ranges):
            future = client.submit(_render_part, path, start, end, output, extension, options, pure=False,
                                   retries=retries, priority=(len(order) - rank) * _PRIORITY_STEP - chunk)
            owner[future.key] = index
            futures.append(future)

    for index, result in results.items():
        if index not in remaining:
            yield result
    for future in distributed.as_completed(futures):
        index = owner[future.key]
        result = results[index]
        if future.status == "finished":
            result._add(future.result())
        else:
            failure = future.exception()
            result.errors.append(str(failure) or type(failure).__name__)
            result.status = max(result.status, _status_of(failure) if isinstance(failure, Error) else SERVER_FAULT)
        future.release()
        remaining[index] -= 1
        if remaining[index] == 0:
            del remaining[index]
            if not result.errors and not result.files:
                result.errors.append("the document gave no page")
                result.status = max(result.status, POSTSCRIPT_ERROR)
            yield result
