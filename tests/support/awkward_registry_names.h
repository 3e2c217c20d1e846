// Key and value names that Windows allows and that would mean something else
// as file names, or clash with the Linux store's own entries (".lock",
// ".tmp-*"): the case tables round-trip each one through the registry calls,
// and the store's own test checks that none reaches outside its key.
// Header-only and free of POSIX, so that the Windows build of the tables
// includes it too.
#ifndef NERIX_TESTS_SUPPORT_AWKWARD_REGISTRY_NAMES_H
#define NERIX_TESTS_SUPPORT_AWKWARD_REGISTRY_NAMES_H

namespace Nerix::Test {

inline const char *const AwkwardRegistryNames[] = {
    "Plain",         "with space", "..",  ".",         ".lock",      ".tmp-1-0", "=value",  "a/b",
    "../../escaped", "100%",       "%41", "tab\there", "new\nline", "caf\xe9",  "~tilde", "-setup=x",
};

}  // namespace Nerix::Test

#endif
