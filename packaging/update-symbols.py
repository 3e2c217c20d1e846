#!/usr/bin/python3
"""update-symbols.py [--check] LIBNERIX-CLIENT2.DEB | LIBNERIX-CLIENT.SO

Rewrites debian/libnerix-client2.symbols from the library in a freshly built
package (or the library file itself): the C names as they are, the C++ names
demangled with the (c++) tag (one line for a constructor's or destructor's
two symbols, and size_t as the word size spells it). A symbol already listed
keeps the version it appeared in; a new one gets the version of
debian/changelog. Run it after adding to the library's interface (`make deb`,
then this on build-deb/libnerix-client2_*.deb); a symbol that disappears
fails the package build, as it breaks programs built against the library.

--check writes nothing: it fails, naming them, when the library exports a
symbol the file does not list (leaving out weak ones, the inline functions
that a compiler emits or not as it inlines) or lacks one it lists, so that a change of the
exported interface (a render option added to the engine must be none) is
seen in `make check`."""
import os
import re
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
symbols_path = os.path.join(here, "..", "debian", "libnerix-client2.symbols")
arguments = sys.argv[1:]
check = "--check" in arguments
arguments = [argument for argument in arguments if argument != "--check"]
if len(arguments) != 1:
    sys.exit(__doc__)
given = arguments[0]

known = {}
if os.path.exists(symbols_path):
    for line in open(symbols_path):
        match = re.match(r'^ (?:\(([^)]*)\))?"?(.+?)"? (\S+)$', line.rstrip("\n"))
        if match:
            known[match.group(2)] = match.group(3)


weak = set()  # inline functions the compiler happened to emit: present or not by how it inlined


def exported(library):
    dynamic = subprocess.run(["nm", "-D", "--defined-only", library], check=True, capture_output=True,
                             text=True).stdout.split("\n")
    weak.update(line.split()[-1] for line in dynamic if len(line.split()) == 3 and line.split()[1] in "WV")
    return sorted({line.split()[-1] for line in dynamic if line.strip()})


if given.endswith(".deb"):
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["dpkg-deb", "-x", given, root], check=True)
        library = subprocess.run(["find", root, "-name", "libnerix-client.so.*.*"], check=True,
                                 capture_output=True, text=True).stdout.split()[0]
        names = exported(library)
else:
    names = exported(given)
demangled = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True,
                           text=True).stdout.split("\n")

lines = set()
weak_entries = set()
for mangled, name in zip(names, demangled):
    if mangled in weak:
        weak_entries.add((name if mangled.startswith("_Z") else mangled) + "@Base")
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

if check:
    # This word size's entries only: the other's are the arch-bits=32 twins.
    bits = "32" if subprocess.run(["getconf", "LONG_BIT"], capture_output=True, text=True).stdout.strip() == "32" \
        else "64"
    ours = {entry for text, entry in lines if "arch-bits" not in text or f"arch-bits={bits}" in text}
    listed = set()
    for line in open(symbols_path):
        match = re.match(r'^ (?:\(([^)]*)\))?"?(.+?)"? (\S+)$', line.rstrip("\n"))
        if match and (match.group(1) is None or "arch-bits" not in match.group(1)
                      or f"arch-bits={bits}" in match.group(1)):
            listed.add(match.group(2))
    # A weak one not listed is no new interface: another build may not emit it.
    new, gone = sorted(ours - listed - weak_entries), sorted(listed - ours)
    for entry in new:
        print(f"exported but not in {os.path.basename(symbols_path)}: {entry}")
    for entry in gone:
        print(f"in {os.path.basename(symbols_path)} but no longer exported: {entry}")
    print(f"{len(ours)} symbols exported, {len(new)} new, {len(gone)} gone")
    sys.exit(1 if new or gone else 0)

version = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(here, "..", "debian", "changelog"),
                          "-S", "Version"], check=True, capture_output=True, text=True).stdout.strip()
with open(symbols_path, "w") as out:
    out.write("libnerix-client.so.2 libnerix-client2 #MINVER#\n")
    out.write("* Build-Depends-Package: libnerix-client-dev\n")
    for text, entry in sorted(lines):
        out.write(f" {text} {known.get(entry, version)}\n")
print(f"{symbols_path}: {len(lines)} symbols")
