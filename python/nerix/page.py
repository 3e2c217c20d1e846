"""A rendered page: the document's page number, its size, and its bytes.

The bytes are the page's own copy, taken while the library handed them over,
so a kept page stays valid after its render or session has ended.
"""

import ctypes
import errno
import fcntl
import os
import re
import struct

try:
    import numpy
except ImportError:  # numpy is optional
    numpy = None


class Page:
    """`number` (the document's own page number), `width` and `height` in
    pixels, `format` ("png", ..., or "raw") and `data`: the encoded file's bytes
    (the same bytes nerix-render writes for the same options), or for "raw" the
    raster, rows top first, 3 bytes (RGB) a pixel, no padding. A page the
    engine wrote into a file has that file's name as `path` and data None."""

    __slots__ = ("number", "width", "height", "format", "data", "path")

    def __init__(self, number, width, height, format, data, path=None):
        if (not width or not height) and data:
            width, height = encoded_size(data)
        self.number = number
        self.width = width
        self.height = height
        self.format = format
        self.data = data
        self.path = path

    def __repr__(self):
        held = self.path if self.data is None else "%d bytes" % len(self.data)
        return "<nerix.Page %d: %dx%d %s, %s>" % (self.number, self.width, self.height, self.format, held)

    @property
    def stride(self):
        """Bytes from one row of a raw raster to the next."""
        return self.width * 3

    def rows(self):
        """A raw page's rows, each a memoryview of width * 3 bytes (no copy)."""
        self._require_raw()
        view = memoryview(self.data)
        return [view[row * self.stride:(row + 1) * self.stride] for row in range(self.height)]

    @property
    def array(self):
        """A raw page as a read-only numpy array (height, width, 3) over `data`
        (no copy); None without numpy."""
        self._require_raw()
        if numpy is None:
            return None
        return numpy.frombuffer(self.data, dtype=numpy.uint8).reshape(self.height, self.width, 3)

    def save(self, path):
        """Writes the page's file (a raw raster as a binary PPM), under a
        temporary name beside it renamed when complete."""
        data = self.data
        if self.format == "raw":
            data = b"P6\n%d %d\n255\n" % (self.width, self.height) + data
        write_file_atomically(path, data)

    def _require_raw(self):
        if self.format != "raw":
            raise ValueError("a %s page holds an encoded file, not a raster (render with format='raw')"
                             % self.format)


_NETPBM_HEADER = re.compile(rb"P[1-7](?:\s+|#[^\n]*\n)+(\d+)(?:\s+|#[^\n]*\n)+(\d+)")


def encoded_size(data):
    """(width, height) in pixels from a PNG's or a Netpbm file's header, (0, 0)
    for anything else (the engine tells the others' sizes itself)."""
    head = bytes(data[:512])
    if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR":
        return struct.unpack(">II", head[16:24])
    match = _NETPBM_HEADER.match(head)
    if match:
        return int(match.group(1)), int(match.group(2))
    return 0, 0


def packed_raster(address, width, height, stride):
    """The bytes of an RGB raster the library holds at address, `stride` bytes
    from one row to the next, copied without the rows' padding."""
    row = width * 3
    if stride == row or height <= 0:
        return ctypes.string_at(address, row * max(height, 0))
    # One join over views of the rows: a ctypes call and a bytes object a row
    # cost three times the copy itself (a 6 MB page: 1 ms against 0.35).
    rows = memoryview((ctypes.c_char * (stride * (height - 1) + row)).from_address(address)).cast("B")
    return b"".join([rows[start:start + row] for start in range(0, stride * height, stride)])


def write_file_atomically(path, data):
    """Writes data to path so that no reader, and no crash, ever sees part of it.

    Where the file system has O_TMPFILE, the bytes go into an unnamed file
    that gets a name only once complete, so a process killed while writing
    leaves nothing; elsewhere into a named one from the start. That name is
    the render engine's for its own temporary files ("nerix-render-PID-START-
    XXXXXX.part", held by a shared lock while it is written), which fits
    wherever the final name does and which the engine's sweep of ended runs'
    leftovers removes. Either is then renamed over the final name.
    """
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, _temporary_name())
    try:
        descriptor = os.open(folder, os.O_TMPFILE | os.O_WRONLY, _FILE_MODE)
    except OSError as error:
        if error.errno not in _NO_TMPFILE:
            raise
        descriptor = None
    try:
        if descriptor is not None:
            _write_all(descriptor, data)
            fcntl.flock(descriptor, fcntl.LOCK_SH)
            # A link cannot replace an existing name: the file is named beside it, then renamed.
            # Python's link() follows the /proc symbolic link only when it calls linkat(),
            # which it does when given a folder descriptor.
            _link_open_file(descriptor, temporary)
        else:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, _FILE_MODE)
            fcntl.flock(descriptor, fcntl.LOCK_SH)
            _write_all(descriptor, data)
        os.replace(temporary, path)
        os.close(descriptor)
        descriptor = None
    except BaseException:
        if descriptor is not None:
            os.close(descriptor)
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


def _temporary_name():
    return "nerix-render-%d-%d-%s.part" % (os.getpid(), _process_start_time(), os.urandom(3).hex())


def _process_start_time():
    # The stamp the engine's sweep checks against the maker's own (field 22 of /proc/PID/stat).
    try:
        with open("/proc/self/stat") as stat:
            return int(stat.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return 0


def _link_open_file(descriptor, path):
    descriptors = os.open("/proc/self/fd", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.link(str(descriptor), path, src_dir_fd=descriptors, follow_symlinks=True)
    finally:
        os.close(descriptors)


def _write_all(descriptor, data):
    view = memoryview(data)
    while view:
        written = os.write(descriptor, view)
        view = view[written:]


def _creation_mask():
    # Read once: umask can only be read by setting it, which races other threads.
    mask = os.umask(0o22)
    os.umask(mask)
    return mask


_FILE_MODE = 0o666 & ~_creation_mask()
# What open() says where a file system (or an old kernel) has no O_TMPFILE.
_NO_TMPFILE = {errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL}
