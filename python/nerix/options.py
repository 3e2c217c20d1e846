"""Render options as the engine takes them: nerix-render's long option names
(without the dashes) with their values as written on its command line; and
the engine's messages, which name those options as a command line does,
reworded with the keyword arguments that set them."""

import collections
import os
import re
import threading

from .errors import UsageError

# One option of the engine's table (nerix_render_option_info): its name as
# nerix-render spells it, the keyword argument that sets it, and what help
# says of it.
Option = collections.namedtuple("Option", "name keyword short_name takes_value engine_only type group value_name "
                                          "default choices help gs_name pdftoppm_name")

# The encoded formats by the output name's extension, as nerix-render tells them.
FORMAT_BY_EXTENSION = {".png": "png", ".ppm": "ppm", ".pgm": "pgm", ".pbm": "pbm", ".pnm": "pnm", ".pam": "pam", ".jpg": "jpeg",
                       ".jpeg": "jpeg", ".tif": "tiff", ".tiff": "tiff", ".pdf": "pdf"}
EXTENSION_BY_FORMAT = {"png": ".png", "png-gray": ".png", "png-mono": ".png", "ppm": ".ppm", "pgm": ".pgm",
                       "pbm": ".pbm", "pnm": ".pnm", "pam": ".pam", "png-alpha": ".png", "jpeg": ".jpg", "tiff": ".tif", "tiff-cmyk": ".tif", "tiff-mono": ".tif", "pdf": ".pdf", "raw": ".ppm"}


# Keyword arguments whose option has another name in the engine.
OPTION_BY_KEYWORD = {"dpi": "resolution", "antialias": "anti-alias"}
KEYWORD_BY_OPTION = {option: keyword for keyword, option in OPTION_BY_KEYWORD.items()}


_table_lock = threading.Lock()
_table = None


def option_table():
    """The engine's options, in its table's order, from the loaded client
    library (LibraryError when none loads): the one list that nerix-render's
    --help, the keyword arguments and nerix-batch's options come from."""
    global _table
    with _table_lock:
        if _table is None:
            import ctypes
            from ._library import _RenderOption, library
            lib = library()
            options = []
            for index in range(lib.nerix_render_option_count()):
                info = _RenderOption(struct_size=ctypes.sizeof(_RenderOption))
                if not lib.nerix_render_option_info(index, ctypes.byref(info)):
                    continue
                text = {field: (getattr(info, field) or b"").decode() for field in
                        ("name", "type", "group", "value_name", "default_value", "choices", "help", "gs_name",
                         "pdftoppm_name")}
                options.append(Option(
                    name=text["name"], keyword=KEYWORD_BY_OPTION.get(text["name"], text["name"].replace("-", "_")),
                    short_name=chr(info.short_name) if info.short_name else "", takes_value=bool(info.takes_value),
                    engine_only=bool(info.engine_only), type=text["type"], group=text["group"],
                    value_name=text["value_name"], default=text["default_value"],
                    choices=tuple(text["choices"].split()), help=text["help"], gs_name=text["gs_name"],
                    pdftoppm_name=text["pdftoppm_name"]))
            _table = options
        return _table


def _option_for_keyword(keyword):
    """The table's option for a keyword argument; UsageError naming it when
    none. Without a library here (a Dask client whose workers have one), or
    with one too old to list its options, the keyword's own spelling, for the
    engine that runs it to judge."""
    from ._library import LibraryError, has
    try:
        listed = has("nerix_render_option_count")
    except LibraryError:
        listed = False
    if not listed:
        return Option(keyword.replace("_", "-"), keyword, "", True, False, "", "", "", "", (), "", "", "")
    for option in option_table():
        if option.keyword == keyword or option.name.replace("-", "_") == keyword:
            return option
    raise UsageError("no keyword argument %s (nerix.options.option_table() lists the options)" % keyword)


def c_text(value, what):
    """value (str, bytes or a path) as the bytes a C call takes; ValueError
    for a NUL inside, which C would take as the end (as Python's own file
    calls refuse one)."""
    data = os.fsencode(value) if not isinstance(value, str) else value.encode()
    if b"\0" in data:
        raise UsageError("embedded null byte in %s" % what)
    return data


# The engine's command-line wording that has no keyword of the same name.
_COMMAND_LINE_PHRASES = [
    ("--scale-to (-x, -y)", "scale_to (or scale_to_x and scale_to_y)"),
    ("(-x, -y, -W, -H)", "(region_x, region_y, region_width, region_height)"),
    ("--password, -upw or -opw", "password"),
    ("(see --help)", "(see nerix-render --help)"),
]


def python_terms(message):
    """An engine's message with the keyword arguments for its options
    ("memory_limit", not "--memory-limit")."""
    for phrase, keyword in _COMMAND_LINE_PHRASES:
        message = message.replace(phrase, keyword)

    def keyword(match):
        option = match.group(1)
        return KEYWORD_BY_OPTION.get(option, option.replace("-", "_"))
    return re.sub(r"(?<![\w-])--([a-z][a-z0-9-]*)", keyword, message)


def size_text(value):
    """A byte count as nerix-render reads one: an int, or a text with K, M, G."""
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise UsageError("a size is a number of bytes or a text like '512M', not %r" % (value,))
    return str(value)


def number_text(value):
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return str(value)


def render_options(dpi=None, format=None, first=None, last=None, paper=None, antialias=False, timeout=None,
                   memory_limit=None, **more):
    """The (name, value) pairs for these keyword arguments; value None for a flag.

    `more` takes any other option of the engine's table (option_table()) by
    its long name, with "_" for "-" (jpeg_quality=90, keep_going=True,
    scale_to=800); True makes a flag, None and False leave the option out.
    A keyword that names no option is refused (UsageError) before anything
    runs, as is a value for a flag.
    """
    pairs = []
    if dpi is not None:
        pairs.append(("resolution", number_text(dpi)))
    if format is not None:
        pairs.append(("format", str(format)))
    if first is not None:
        pairs.append(("first", str(int(first))))
    if last is not None:
        pairs.append(("last", str(int(last))))
    if paper is not None:
        pairs.append(("paper", str(paper)))
    if antialias:
        pairs.append(("anti-alias", None))
    if timeout is not None:
        if timeout < 0:
            raise UsageError("timeout is in seconds, 0 or more")
        pairs.append(("timeout", str(int(round(timeout * 1000)))))
    if memory_limit is not None:
        pairs.append(("memory-limit", size_text(memory_limit)))
    for keyword, value in more.items():
        if value is None or value is False:
            continue
        option = _option_for_keyword(keyword)
        flag = option.type == "flag"
        if flag and value is not True and value != 1:
            raise UsageError("%s is a flag: True or False, not %r" % (keyword, value))
        pairs.append((option.name, None if flag or value is True else number_text(value)))
    for name, value in pairs:
        if value is not None:
            c_text(value, KEYWORD_BY_OPTION.get(name, name.replace("-", "_")))
    return pairs
