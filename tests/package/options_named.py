"""options_named.py SOURCE_DIR [--expect-missing NAME]

Every render option of the engine's table (read from the client library, as
Python's keywords and nerix-batch's arguments are) is named where a user
looks: nerix-render's and nerix-batch's manual pages and the README (the
command line's options as --NAME, the engine's own as "NAME"), and the bash
completion knows the value words of each option that takes one. Prints what
is missing and fails.

--expect-missing NAME turns it round, for a library built with a test row
that no page names: it passes only when NAME is reported missing from each.
"""
import os
import re
import sys

from nerix.options import option_table


def named(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def roff(path):
    # \- is a dash, \fB... a font change; a name set in bold is still the name.
    return re.sub(r"\\f[BIRP]|\\f\(..", "", open(path).read()).replace("\\-", "-")


def missing_places(source):
    pages = {"man/nerix-render.1": roff(os.path.join(source, "man", "nerix-render.1")),
             "man/nerix-batch.1": roff(os.path.join(source, "man", "nerix-batch.1"))}
    readme = open(os.path.join(source, "README.md")).read()
    completion = open(os.path.join(source, "completion", "nerix.bash")).read()
    missing = []
    for option in option_table():
        if option.engine_only:
            if not (named(readme, '"%s"' % option.name) or named(readme, "`%s`" % option.name)):
                missing.append((option.name, "README.md"))
            continue
        for place, text in pages.items():
            if not named(text, "--" + option.name):
                missing.append((option.name, place))
        if not named(readme, "--" + option.name):
            missing.append((option.name, "README.md"))
        # Without its name in the completion's list of options that take a
        # value, the word after it would be completed as a document.
        if option.takes_value and not named(completion, "--" + option.name):
            missing.append((option.name, "completion/nerix.bash (its value)"))
        for choice in option.choices:
            if not named(completion, choice):
                missing.append((option.name, "completion/nerix.bash (the value %s)" % choice))
    return missing


def main(arguments):
    source = arguments[0]
    missing = missing_places(source)
    for name, place in missing:
        print("--%s is not named in %s" % (name, place))
    if len(arguments) == 3 and arguments[1] == "--expect-missing":
        places = {place for name, place in missing if name == arguments[2]}
        expected = {"man/nerix-render.1", "man/nerix-batch.1", "README.md", "completion/nerix.bash (its value)"}
        others = [(name, place) for name, place in missing if name != arguments[2]]
        print("the test row is missing from %d of %d places; %d other options are" % (
            len(places & expected), len(expected), len(others)))
        return 0 if places >= expected and not others else 1
    print("%d options, %d places missing" % (len(option_table()), len(missing)))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
