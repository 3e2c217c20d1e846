"""What the package's tests share: the build tree's programs, documents made
for a test, and watching processes end."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("NERIX_TEST_BIN", "")
SAMPLE = os.environ.get("NERIX_TEST_SAMPLE", "")
NERIX_RENDER = os.path.join(BIN, "nerix-render")

# Pages that take a while each, so that a test can act in the middle of a document.
SLOW_PAGES = b"""%%!PS
/Helvetica findfont 24 scalefont setfont
1 1 %d { /n exch def
  usertime %d add { dup usertime lt { exit } if } loop pop
  72 700 moveto (slow page ) show n 10 string cvs show showpage } for
"""
LOOPING = b"%!PS\n72 72 moveto (before) show\n{ } loop\n"


def slow_document(pages, milliseconds_a_page):
    return SLOW_PAGES % (pages, milliseconds_a_page)


class TemporaryFolderTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="nerix-python-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def write(self, name, data):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as file:
            file.write(data)
        return path

    def pdf_of_sample(self):
        """A three-page PDF of the bundled sample, by the interpreter's PDF writer."""
        path = os.path.join(self.folder, "sample.pdf")
        subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
                        "-sOutputFile=" + path, SAMPLE], check=True, stdout=subprocess.DEVNULL, timeout=60)
        return path

    def nerix_render_files(self, document, *arguments, extension="png"):
        """nerix-render's files for the document: {page number: bytes}."""
        folder = tempfile.mkdtemp(dir=self.folder)
        subprocess.run([NERIX_RENDER, "-q", "-o", os.path.join(folder, "p-%d." + extension), *arguments, document],
                       check=True, stdout=subprocess.DEVNULL, timeout=60)
        files = {}
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as file:
                files[int(name[2:].split(".")[0])] = file.read()
        return files


def process_lives(pid):
    """Whether pid is a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def descendants_of(pid):
    found, queue = [], [pid]
    while queue:
        children = children_of(queue.pop())
        found += children
        queue += children
    return found


def end_process(pid):
    """Ends a process a test started (by its pid), if it still runs."""
    try:
        os.kill(pid, 9)
    except OSError:
        pass
