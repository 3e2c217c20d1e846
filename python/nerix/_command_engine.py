"""The render engine by way of the nerix-render program, for a client library
built without the engine's C interface (nerix/render_c.h).

Each document runs one nerix-render into a private temporary folder; its
files are read back in page order. The engine-only options are kept here:
"timeout" ends the program (and with it its server) when it runs out, and
"raw" is rendered as PPM with the header taken off.
"""

import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time

from . import _library
from .errors import CANCELLED, OK, POSTSCRIPT_ERROR, SERVER_FAULT, TIMEOUT, USAGE
from .options import EXTENSION_BY_FORMAT

_ERROR_LINE = re.compile(r"^nerix-render: PostScript error /(\S+)(?: in (.*?))?: stopped", re.M)
_SIGNAL_LINE = re.compile(r"the server died \(signal (\d+)\)")
_EXIT_LINE = re.compile(r"ended early with exit code (\d+)")
# Seconds nerix-render gets to end its server and clean up after SIGTERM.
_TERMINATE_GRACE = 5.0


def _program():
    named = os.environ.get("NERIX_RENDER")
    if named:
        return named
    server = _library.copied_out(_library.library().nerix_find_server)
    beside = os.path.join(os.path.dirname(server), "nerix-render") if server else ""
    return beside if beside and os.access(beside, os.X_OK) else shutil.which("nerix-render") or "nerix-render"


def _size_of(format, data):
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return struct.unpack(">II", data[16:24])
    match = re.match(rb"P[1-6]\s+(?:#.*\s+)*(\d+)\s+(\d+)", data)
    if match:
        return int(match.group(1)), int(match.group(2))
    return 0, 0


class CommandEngine:
    def __init__(self):
        self._program = _program()
        self._lock = threading.Lock()
        self._process = None
        self._cancelled = False

    def _arguments(self, pairs):
        arguments, timeout, raw = [], None, False
        for name, value in pairs:
            if name == "timeout":
                timeout = int(value) / 1000.0 or None
            elif name == "close-timeout":
                continue
            elif name == "format" and value == "raw":
                raw = True
                arguments.append("--format=ppm")
            else:
                arguments.append("--" + name if value is None else "--%s=%s" % (name, value))
        return arguments, timeout, raw

    def render(self, path, pairs, on_page, on_text):
        from .page import Page
        arguments, timeout, raw = self._arguments(pairs)
        format = next((value for name, value in pairs if name == "format"), "png")
        folder = tempfile.mkdtemp(prefix="nerix-render-")
        try:
            output = os.path.join(folder, "page-%d" + EXTENSION_BY_FORMAT.get(format, ".png"))
            # No -q: it would silence the interpreter's text, which on_text wants
            # (and the progress line shows only on a terminal).
            command = [self._program, "-o", output] + arguments + ["--", os.fsdecode(path)]
            status, text, errors, ended = self._run(command, timeout)
            if on_text is not None and text:
                on_text(text.decode("latin-1"))
            numbers = sorted(int(re.search(r"page-(\d+)", name).group(1)) for name in os.listdir(folder)
                             if re.match(r"page-\d+\.", name))
            delivered = 0
            for number in numbers:
                with open(output % number, "rb") as file:
                    data = file.read()
                width, height = _size_of(format, data)
                if raw:
                    data = data[len(data) - width * height * 3:]
                delivered += 1
                if on_page(Page(number, width, height, "raw" if raw else format, data)) is False:
                    status, ended = CANCELLED, "the page callback stopped the document"
                    break
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        message = errors.decode("utf-8", errors="replace").strip()
        lines = [line[len("nerix-render: "):] for line in message.splitlines() if line.startswith("nerix-render: ")]
        message = ended or "; ".join(lines) or message
        name = operator = ""
        signal_number, exit_code = 0, -1
        match = _ERROR_LINE.search(errors.decode("utf-8", errors="replace"))
        if status == POSTSCRIPT_ERROR and match:
            name, operator = match.group(1), match.group(2) or ""
        if status == SERVER_FAULT:
            died = _SIGNAL_LINE.search(message)
            early = _EXIT_LINE.search(message)
            signal_number = int(died.group(1)) if died else 0
            exit_code = int(early.group(1)) if early else -1
        if status not in (OK, CANCELLED, TIMEOUT) and status > SERVER_FAULT:
            status = SERVER_FAULT
        return _outcome(status, delivered, name, operator, signal_number, exit_code, message)

    def _run(self, command, timeout):
        with self._lock:
            self._cancelled = False
            self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE, preexec_fn=_end_with_parent)
        process = self._process
        ended = ""
        try:
            text, errors = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self._stop(process)
            text, errors = process.communicate()
            ended = "the document ran past its timeout of %g s; its server was ended" % timeout
        finally:
            with self._lock:
                self._process = None
        status = process.returncode
        if ended:
            status = TIMEOUT
        elif self._cancelled:
            status, ended = CANCELLED, "cancelled"
        elif status < 0 or status in (129, 130, 143):
            status = SERVER_FAULT
        return status, text, errors, ended

    @staticmethod
    def _stop(process):
        # SIGTERM lets nerix-render end its server and remove its temporary files.
        process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + _TERMINATE_GRACE
        while process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        if process.poll() is None:
            process.kill()

    def page_count(self, path, pairs):
        count = _comment_page_count(path)
        if count is None:
            return -1, _outcome(OK, 0, "", "", 0, -1, "the page count cannot be told")
        return count, _outcome(OK, 0, "", "", 0, -1, "")

    def cancel(self):
        with self._lock:
            process = self._process
            if process is not None:
                self._cancelled = True
                process.send_signal(signal.SIGTERM)

    def server_process_id(self):
        with self._lock:
            process = self._process
        if process is None:
            return 0
        try:
            for task in os.listdir("/proc/%d/task" % process.pid):
                with open("/proc/%d/task/%s/children" % (process.pid, task)) as children:
                    pids = children.read().split()
                if pids:
                    return int(pids[0])
        except OSError:
            pass
        return 0

    def close(self):
        self.cancel()


def _end_with_parent():
    # nerix-render outlives a parent killed by SIGKILL; the kernel ends it then
    # (strictly: when the thread that started it ends, which for a worker's
    # long-lived threads is the same).
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _outcome(status, pages, name, operator, signal_number, exit_code, message):
    from .render import Outcome
    return Outcome(status, pages, 0, exit_code, signal_number, 0, name, operator,
                   message if status != OK else "")


def _comment_page_count(path):
    """A PDF's page count from its page tree's root, or a DSC document's %%Pages."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError:
        return None
    if b"%PDF-" in data[:1024]:
        counts = [int(value) for value in re.findall(rb"/Type\s*/Pages\b[^>]*?/Count\s+(\d+)", data)]
        counts += [int(value) for value in re.findall(rb"/Count\s+(\d+)[^>]*?/Type\s*/Pages\b", data)]
        return max(counts) if counts else None
    match = re.search(rb"^%%Pages:\s*(\d+)", data[:65536], re.M)
    return int(match.group(1)) if match else None
