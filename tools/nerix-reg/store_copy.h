// An import applied all at once: written into a copy of the part of the store
// it changes (the deepest key that holds every change), which then takes that
// key's place in one rename, so that an import that fails or is killed
// partway leaves the store as it was before, and one that completes leaves it
// as after, never a part of the file applied. An import of one value copies
// that value's key, not the store.
#ifndef NERIX_REG_STORE_COPY_H
#define NERIX_REG_STORE_COPY_H

#include <string>

namespace Nerix::Reg {

class StoreCopy {
public:
    StoreCopy() = default;
    ~StoreCopy();  // removes a copy that was not swapped in, and points back at the store
    StoreCopy(const StoreCopy &) = delete;
    StoreCopy &operator=(const StoreCopy &) = delete;

    // Copies the key `scope` (a path below HKEY_LOCAL_MACHINE, "" for the
    // whole store) with all below it beside the store, and points this
    // process's registry calls at the copy: HKEY_LOCAL_MACHINE is that key
    // then (see Below). A scope that does not exist yet is built from
    // nothing, from its first key that is missing, which the swap then adds.
    // False with a message when it cannot.
    bool Make(const std::string &scope, std::string &error);
    // A key path of the store as the copy names it: without the copied
    // key's own path, which every path of the import begins with.
    std::string Below(const std::string &path) const;
    // Makes the copy the key it copied and removes the key as it was.
    bool SwapIn(std::string &error);

private:
    void PointBack();

    std::string root;      // the store's directory, links resolved
    std::string copy;      // beside it
    size_t scopeDepth = 0;        // the copied key's depth below the root
    int scopeParent = -1;         // the copied key's parent; -1 for the root itself
    std::string scopeEntry;       // the copied key's entry in it
    std::string newKey;           // or the name of a key to be made there, built from nothing
    std::string variable;  // NERIX_REGISTRY_ROOT as it was
    bool hadVariable = false;
    bool pointed = false;
    int rootLock = -1;
    int copyLock = -1;
};

}  // namespace Nerix::Reg

#endif
