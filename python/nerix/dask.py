"""Batches of documents on a Dask cluster (Debian's python3-distributed).

    from distributed import Client
    import nerix.dask
    with Client("tcp://scheduler:8786") as client:
        for result in nerix.dask.render_batch(client, paths, output="out/{stem}-{page}.png", dpi=150):
            print(result.path, result.pages, result.errors)

Each worker thread keeps one render engine across its tasks (each document on a fresh server),
set up by a worker plugin and closed at the worker's teardown. A PDF is cut
into chunks of `chunk_pages` pages by its page count, so that one long
document does not set the wall time, and the biggest documents go first.
The engine writes the pages' files (under temporary names renamed when
complete), so a task redone after a worker's crash overwrites cleanly and no
reader sees half a file. Output names that two documents or two pages would
share are refused before anything is written, and a document that ends with
fewer files than the pages asked of it is a failed one. A batch's cancel()
stops its tasks, running ones included, and waits until none writes. Dask cannot stop a running task, so a document's timeout is the
engine's own, inside the task; and Dask's worker memory limit does not see
the server (a child process), so the server's memory is capped by the
engine (`memory_limit`).

Paths are taken as absolute paths on the client's machine: the workers must
see the same files (one machine, or a shared file system).
"""

import collections
import contextlib
import os
import re
import string
import threading
import time
import uuid

import distributed
from distributed.diagnostics.plugin import WorkerPlugin

from .errors import OK, POSTSCRIPT_ERROR, SERVER_FAULT, Error, PostScriptError, ServerDied, UsageError
from .options import EXTENSION_BY_FORMAT, FORMAT_BY_EXTENSION, render_options
from .render import document_kind, output_file_name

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
        self._cancelled = set()  # batch ids
        self._running = collections.defaultdict(set)  # the Renderers of tasks under way, by batch id

    def cancelled(self, batch):
        with self._lock:
            return batch in self._cancelled

    @contextlib.contextmanager
    def task(self, batch):
        """A task of a batch runs with this thread's Renderer (None when the
        batch is cancelled already)."""
        renderer = self.renderer()
        with self._lock:
            if batch in self._cancelled:
                renderer = None
            else:
                self._running[batch].add(renderer)
        try:
            yield renderer
        finally:
            if renderer is not None:
                with self._lock:
                    self._running[batch].discard(renderer)

    def cancel(self, batch):
        """Stops the batch's tasks here (a running one within about a
        second) and every later one at its start; how many still run."""
        with self._lock:
            self._cancelled.add(batch)
            renderers = list(self._running[batch])
        for renderer in renderers:
            renderer.cancel()
        return len(renderers)

    def running(self, batch):
        with self._lock:
            return len(self._running[batch])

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


class OutputPattern:
    """Output file names: {stem} (the document's name without its
    extension), {name} (with it), {dir} (the name of its folder), {page}
    (the document's page number; {page:03d} pads it) and {ext} (the
    format's extension, with its dot); a printf-style %d or %03d is taken as
    {page}, %% as a percent sign. UsageError for any other field, a page
    number given twice or in the folder's part, or a format the field does
    not take."""

    FIELDS = ("stem", "name", "dir", "page", "ext")

    def __init__(self, pattern):
        self.pattern = pattern
        converted = re.sub(r"%%|%(0?\d{0,3})d",
                           lambda match: "%" if match.group(0) == "%%" else "{page:%sd}" % match.group(1), pattern)
        try:
            self._pieces = list(string.Formatter().parse(converted))
        except ValueError as error:
            raise UsageError("the output pattern '%s': %s (a brace in a name is written twice)" % (pattern, error))
        pages = 0
        for _literal, field, layout, conversion in self._pieces:
            if field is None:
                continue
            if field not in self.FIELDS:
                raise UsageError("the output pattern '%s' has the field {%s}: the fields are %s"
                                 % (pattern, field, ", ".join("{%s}" % name for name in self.FIELDS)))
            if conversion is not None or "{" in layout:
                raise UsageError("the output pattern '%s': {%s} takes a format only (as {page:03d})" % (pattern, field))
            if field == "page":
                pages += 1
                if not re.fullmatch(r"0?\d{0,3}d?", layout):
                    raise UsageError("the output pattern '%s': {page:%s} is not a page number's format: it takes a "
                                     "width, as in {page:03d}" % (pattern, layout))
            else:
                try:
                    format("sample", layout)
                except ValueError as error:
                    raise UsageError("the output pattern '%s': {%s:%s}: %s" % (pattern, field, layout, error))
        if pages > 1:
            raise UsageError("the output pattern '%s' holds the page number more than once" % pattern)
        self.has_page = pages == 1
        if self.has_page and "%" in os.path.dirname(self.engine_name("/d/x.ps", "").replace("%%", "")):
            raise UsageError("the output pattern '%s' has the page number in a folder's name: it goes in the "
                             "file's name" % pattern)

    def engine_name(self, path, extension):
        """The document's output name as the engine takes it (nerix-render's
        -o): the fields filled in but the page number, which is %d."""
        name = os.path.basename(path)
        values = {"stem": os.path.splitext(name)[0], "name": name,
                  "dir": os.path.basename(os.path.dirname(os.path.abspath(path))), "ext": extension}
        parts = []
        for literal, field, layout, _conversion in self._pieces:
            parts.append(literal.replace("%", "%%"))
            if field == "page":
                parts.append("%" + layout.rstrip("d") + "d")
            elif field is not None:
                parts.append(format(values[field], layout).replace("%", "%%"))
        return os.path.abspath("".join(parts))

    def file_name(self, path, page, extension):
        return output_file_name(self.engine_name(path, extension), page)


def output_name(pattern, path, page, extension):
    """The file name for a page of the document at path (see OutputPattern)."""
    return OutputPattern(pattern).file_name(path, page, extension)


def check_output_names(pattern, paths, extension=".png"):
    """UsageError naming the documents whose pages the pattern would give
    the same file names (paths as given)."""
    pattern = pattern if isinstance(pattern, OutputPattern) else OutputPattern(pattern)
    by_name = collections.defaultdict(list)
    for path in paths:
        by_name[pattern.engine_name(os.path.abspath(os.fsdecode(path)), extension)].append(os.fsdecode(path))
    shared = [(name, documents) for name, documents in by_name.items() if len(documents) > 1]
    if shared:
        lines = ["%s would all write %s" % (" and ".join(documents), name.replace("%%", "%")) for name, documents in shared]
        raise UsageError("the output pattern '%s' gives documents the same file names (fields such as {name} or {dir} "
                         "tell them apart): %s" % (pattern.pattern, "; ".join(lines)))


def _status_of(error):
    # A timeout and a cancel are the document's failure: nerix-render's 1.
    return error.status if error.status <= SERVER_FAULT else POSTSCRIPT_ERROR


def _survey(path):
    """(is a PDF, page count or None, size in bytes) of a document, on a worker."""
    try:
        size = os.path.getsize(path)
        with open(path, "rb") as file:
            is_pdf = document_kind(file.read(1024)) == "pdf"
    except OSError as error:
        return False, None, 0, "cannot read %s: %s" % (path, error.strerror)
    try:
        count = _renderer().page_count(path)
    except Error:
        count = None
    return is_pdf, count, size, None


_local_engines = threading.local()


def _plugin():
    try:
        return distributed.get_worker().plugins.get(PLUGIN_NAME)
    except ValueError:  # not on a worker (a synchronous scheduler)
        return None


def _renderer():
    plugin = _plugin()
    if plugin is not None:
        return plugin.renderer()
    renderer = getattr(_local_engines, "renderer", None)
    if renderer is None:
        from .render import Renderer
        renderer = _local_engines.renderer = Renderer()
    return renderer


def _render_part(path, first, last, name, options, batch):
    """Renders pages first..last of a document into the files of `name`
    (the engine's output name); the result as a dict.

    A server that died is raised, so that Dask's retries run the part again;
    every other failure belongs to the document and is returned."""
    started = time.monotonic()
    files = []
    plugin = _plugin()
    status, error = OK, None
    with plugin.task(batch) if plugin is not None else contextlib.nullcontext(_renderer()) as renderer:
        if renderer is None:  # the batch was cancelled before this task began
            return {"files": [], "status": OK, "error": None, "seconds": 0.0}

        def written(page):
            files.append((page.number, page.path))
            return plugin is None or not plugin.cancelled(batch)
        try:
            folder = os.path.dirname(name)
            if folder:
                os.makedirs(folder, exist_ok=True)
            renderer.render(path, first=first, last=last, output=name, on_page=written, **options)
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


def _cancel_on_worker(batch, dask_worker=None):
    plugin = dask_worker.plugins.get(PLUGIN_NAME) if dask_worker is not None else None
    return plugin.cancel(batch) if plugin is not None else 0


def _running_on_worker(batch, dask_worker=None):
    plugin = dask_worker.plugins.get(PLUGIN_NAME) if dask_worker is not None else None
    return plugin.running(batch) if plugin is not None else 0


def render_batch(client, paths, output="out/{stem}-{page}.png", dpi=150, format=None, chunk_pages=16, timeout=None,
                 retries=1, memory_limit="2G", first=None, last=None, **options):
    """Renders every document of `paths` on the cluster behind `client`; a
    Batch, which yields one DocumentResult per document as it completes.

    output names each page's file (see OutputPattern); format defaults to
    the output name's extension, else png. dpi, first, last, timeout
    (seconds, for one task), memory_limit (each server's) and `options` (any
    other of nerix-render's, as render_document takes them) apply to every
    document. retries: how often a task whose server died is run again.
    UsageError, before anything runs, for a bad option or pattern and for
    documents that would write the same files.
    """
    if format is None:
        format = FORMAT_BY_EXTENSION.get(os.path.splitext(output)[1].lower(), "png")
    if format == "pdf" or options.get("single_file"):
        raise UsageError("a batch writes one file a page: format %s holds many" % format)
    if chunk_pages < 1:
        raise UsageError("chunk_pages is 1 or more")
    options = dict(options, dpi=dpi, format=format, timeout=timeout, memory_limit=memory_limit)
    options.setdefault("jobs", 1)  # the workers keep the processors busy; one encoder overlaps the drawing
    options.setdefault("servers", 1)  # and one server a task: the chunks already spread a document
    render_options(**options)  # a bad option fails here, before anything runs
    try:
        from .render import check_options
        check_options(**options)
    except OSError:  # no client library on this machine: the workers' engines judge the options
        pass
    extension = EXTENSION_BY_FORMAT.get(format, ".png")
    pattern = OutputPattern(output)
    paths = [os.path.abspath(os.fsdecode(path)) for path in paths]
    check_output_names(pattern, paths, extension)
    return Batch(client, paths, pattern, extension, chunk_pages, retries, first, last, options)


class Batch:
    """A batch under way: iterating it yields a DocumentResult per document
    as it completes; cancel() stops it."""

    def __init__(self, client, paths, pattern, extension, chunk_pages, retries, first, last, options):
        self.id = "nerix-batch-" + uuid.uuid4().hex
        self._client = client
        self._paths = paths
        self._pattern = pattern
        self._extension = extension
        self._chunk_pages = chunk_pages
        self._retries = retries
        self._range = (first, last)
        self._options = options
        self._futures = []

    def __iter__(self):
        return self._run()

    def cancel(self, timeout=30):
        """Stops the batch's tasks, running ones included (their files
        finished stay), and waits until none runs; False when some still ran
        after `timeout` seconds."""
        client = self._client
        futures, self._futures = self._futures, []
        if futures:
            client.cancel(futures)
        deadline = time.monotonic() + timeout
        running = sum(client.run(_cancel_on_worker, self.id, on_error="ignore").values())
        while running and time.monotonic() < deadline:
            time.sleep(0.1)
            running = sum(client.run(_running_on_worker, self.id, on_error="ignore").values())
        return running == 0

    def _run(self):
        client, paths = self._client, self._paths
        if not paths:
            return
        client.register_worker_plugin(EnginePlugin(), name=PLUGIN_NAME)
        surveys = client.gather(client.map(_survey, paths, pure=False))
        first, last = self._range
        asked = {index: _pages_asked(first, last, survey[1]) for index, survey in enumerate(surveys) if survey[1]}
        crowded = [paths[index] for index, pages in asked.items() if len(pages) > 1 and not self._pattern.has_page]
        if crowded:
            raise UsageError("the output pattern '%s' has no page number ({page} or %%d), but %s %s more than one "
                             "page" % (self._pattern.pattern, " and ".join(crowded),
                                       "has" if len(crowded) == 1 else "have"))
        # A PDF's page count is known; a PostScript document's comments may promise pages it never draws.
        wanted = {index: pages for index, pages in asked.items() if surveys[index][0]}

        def estimated_pages(survey):
            _is_pdf, count, size, _error = survey
            return count if count else max(1, size // 50_000)

        order = sorted(range(len(paths)), key=lambda index: -estimated_pages(surveys[index]))
        results, remaining, owner = {}, {}, {}
        for rank, index in enumerate(order):
            path = paths[index]
            is_pdf, count, _size, error = surveys[index]
            result = results[index] = DocumentResult(path, count)
            if error:
                result.errors.append(error)
                result.status = 3
                continue
            pages = wanted.get(index)
            if is_pdf and pages and self._pattern.has_page:
                ranges = [(start, min(start + self._chunk_pages - 1, pages[-1]))
                          for start in range(pages[0], pages[-1] + 1, self._chunk_pages)]
            else:
                ranges = [(first, last)]
            remaining[index] = len(ranges)
            name = self._pattern.engine_name(path, self._extension)
            for chunk, (start, end) in enumerate(ranges):
                future = client.submit(_render_part, path, start, end, name, self._options, self.id, pure=False,
                                       retries=self._retries,
                                       priority=(len(order) - rank) * _PRIORITY_STEP - chunk)
                owner[future.key] = index
                self._futures.append(future)

        for index, result in results.items():
            if index not in remaining:
                yield result
        for future in distributed.as_completed(list(self._futures)):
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
                _account_for_pages(result, wanted.get(index))
                yield result


def _pages_asked(first, last, count):
    return range(first or 1, (min(last, count) if last else count) + 1)


def _account_for_pages(result, wanted):
    """Fails a document that ended with fewer files than the pages asked of it."""
    if not result.errors and not result.files:
        result.errors.append("the document gave no page")
        result.status = max(result.status, POSTSCRIPT_ERROR)
        return
    if wanted is None or result.errors:
        return
    missing = sorted(set(wanted) - {number for number, _name in result.files})
    if missing:
        result.errors.append("pages not written: %s (of %d asked for)" % (_page_ranges(missing), len(wanted)))
        result.status = max(result.status, POSTSCRIPT_ERROR)


def _page_ranges(numbers):
    runs = []
    for number in numbers:
        if runs and runs[-1][1] == number - 1:
            runs[-1][1] = number
        else:
            runs.append([number, number])
    return ", ".join(str(low) if low == high else "%d-%d" % (low, high) for low, high in runs)
