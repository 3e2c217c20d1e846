#!/usr/bin/python3
"""update-symbols.py LIBNERIX-CLIENT2.DEB

Rewrites debian/libnerix-client2.symbols from the library in a freshly built
package: the C names as they are, the C++ names demangled with the (c++) tag
(one line for a constructor's or destructor's two symbols, and size_t as the
word size spells it). A symbol already listed keeps the version it appeared
in; a new one gets the version of debian/changelog. Run it after adding to the
library's interface (`make deb`, then this on build-deb/libnerix-client2_*.deb);
a symbol that disappears fails the package build, as it breaks programs built
against the library."""
import os
import re
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
symbols_path = os.path.join(here, "..", "debian", "libnerix-client2.symbols")
deb = sys.argv[1]
version = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(here, "..", "debian", "changelog"),
                          "-S", "Version"], check=True, capture_output=True, text=True).stdout.strip()

known = {}
if os.path.exists(symbols_path):
    for line in open(symbols_path):
        match = re.match(r'^ (?:\(([^)]*)\))?"?(.+?)"? (\S+)$', line.rstrip("\n"))
        if match:
            known[match.group(2)] = match.group(3)

with tempfile.TemporaryDirectory() as root:
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    library = subprocess.run(["find", root, "-name", "libnerix-client.so.*.*"], check=True, capture_output=True,
                             text=True).stdout.split()[0]
    dynamic = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                             text=True).stdout.split("\n")
names = sorted({line.split()[-1] for line in dynamic if line.strip()})
demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                           text=True).stdout.split("\n")

lines = set()
for mangled, name in zip(names, demangled):
    if mangled.startswith("_Z"):
        entry = name + "@Base"
        tags = "c++"
        if "unsigned long" in name:
            lines.add((f'(c++|arch-bits=32)"{entry.replace("unsigned long", "unsigned int")}"', entry))
            tags = "c++|arch-bits=64"
        lines.add((f'({tags})"{entry}"', entry))
    else:
        entry = mangled + "@Base"
        lines.add((entry, entry))

with open(symbols_path, "w") as out:
    out.write("libnerix-client.so.2 libnerix-client2 #MINVER#\n")
    out.write("* Build-Depends-Package: libnerix-client-dev\n")
    for text, entry in sorted(lines):
        out.write(f" {text} {known.get(entry, version)}\n")
print(f"{symbols_path}: {len(lines)} symbols")
