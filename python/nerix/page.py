"""A rendered page: the document's page number, its size, and its bytes.

The bytes are the page's own copy, taken while the library handed them over,
so a kept page stays valid after its render or session has ended.
"""

import ctypes
import errno
import os

try:
    import numpy
except ImportError:  # numpy is optional
    numpy = None


class Page:
    """`number` (the document's own page number), `width` and `height` in
    pixels, `format` ("png", ..., or "raw") and `data`: the encoded file's bytes
    (the same bytes nerix-render writes for the same options), or for "raw" the
    raster, rows top first, 3 bytes (RGB) a pixel, no padding."""

    __slots__ = ("number", "width", "height", "format", "data")

    def __init__(self, number, width, height, format, data):
        self.number = number
        self.width = width
        self.height = height
        self.format = format
        self.data = data

    def __repr__(self):
        return "<nerix.Page %d: %dx%d %s, %d bytes>" % (self.number, self.width, self.height, self.format,
                                                       len(self.data))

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


def packed_raster(address, width, height, stride):
    """The bytes of an RGB raster the library holds at address, `stride` bytes
    from one row to the next, copied without the rows' padding."""
    row = width * 3
    if stride == row:
        return ctypes.string_at(address, row * height)
    return b"".join(ctypes.string_at(address + y * stride, row) for y in range(height))


def write_file_atomically(path, data):
    """Writes data to path so that no reader, and no crash, ever sees part of it.

    Where the file system has O_TMPFILE, the bytes go into an unnamed file
    that gets a name only once complete, so a process killed while writing
    leaves nothing; elsewhere into a ".NAME.part-PID-RANDOM" file. Either is
    then renamed over the final name.
    """
    folder = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(folder, ".%s.part-%d-%s" % (os.path.basename(path), os.getpid(), os.urandom(4).hex()))
    try:
        descriptor = os.open(folder, os.O_TMPFILE | os.O_WRONLY, _FILE_MODE)
    except OSError as error:
        if error.errno not in _NO_TMPFILE:
            raise
        descriptor = None
    try:
        if descriptor is not None:
            _write_all(descriptor, data)
            # A link cannot replace an existing name: the file is named beside it, then renamed.
            # Python's link() follows the /proc symbolic link only when it calls linkat(),
            # which it does when given a folder descriptor.
            _link_open_file(descriptor, temporary)
        else:
            descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, _FILE_MODE)
            _write_all(descriptor, data)
        os.close(descriptor)
        descriptor = None
        os.replace(temporary, path)
    except BaseException:
        if descriptor is not None:
            os.close(descriptor)
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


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
