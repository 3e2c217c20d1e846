// An import applied all at once: written into a copy of the store, which then
// takes the store's place in one rename, so that an import that fails or is
// killed partway leaves the store as it was before, and one that completes
// leaves it as after, never a part of the file applied.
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

    // Copies the store beside itself and points this process's registry
    // calls at the copy. False with a message when it cannot.
    bool Make(std::string &error);
    // Makes the copy the store and removes the store as it was.
    bool SwapIn(std::string &error);

private:
    void PointBack();

    std::string root;      // the store's directory, links resolved
    std::string copy;      // beside it
    std::string variable;  // NERIX_REGISTRY_ROOT as it was
    bool hadVariable = false;
    bool pointed = false;
    int rootLock = -1;
    int copyLock = -1;
};

}  // namespace Nerix::Reg

#endif
