// Fuzz target: the registry calls of the Linux build over a private root.
//
// The input is a sequence of operations (create, open, set, query, delete,
// enumerate, close, forged handles) on key paths, value names, types and data
// taken from the input. A model of the tree says what each call must answer;
// after the last operation the whole tree is read back through the calls and
// compared with the model, and the file tree is checked for anything outside
// the root or left over by the store.
#include <windows.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "registry_rules.h"
#include "registry_sandbox.h"

namespace Nerix::Test {
namespace {

// WalkKey skips any path that would go deeper than this, counted from the root at depth 0.
// CompareKey recurses once per level, so this also bounds its recursion and the number of keys it
// holds open.
constexpr size_t DepthLimit = 24;
// Counts the root entry too, so at most 47 opened keys are held at once.
constexpr size_t HandleLimit = 48;
// The largest data SetValue writes and the largest buffer the reads offer, so a buffer can be too
// small, exact or too large for a value.
constexpr size_t DataLimit = 600;

struct ModelValue {
    // A later write under another case changes type and data but leaves this spelling, which is
    // the one enumeration must return.
    std::string name;  // as first written
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// The plain pointers between keys own nothing: RegistryRound::keys_ holds every node until the
// round ends. A deleted key leaves its parent's map but stays readable for the handles that still
// point to it.
struct ModelKey {
    std::string name;  // as first written
    // Null for the root alone, which DeleteKey never removes, so it may follow this pointer
    // without a test.
    ModelKey *parent = nullptr;
    size_t depth = 0;
    // Goes from true to false once and never back. A key created again under the same name is a
    // new node, so handles to the old one must keep failing.
    bool alive = true;
    std::map<std::string, ModelKey *> subkeys;     // by folded name
    std::map<std::string, ModelValue> values;      // by folded name

    // The map is ordered by folded name, which need not be the order the calls list in, so the
    // names are sorted again with ListedBefore.
    std::vector<std::string> SubkeyNames() const {
        std::vector<std::string> names;
        for (const auto &entry : subkeys) names.push_back(entry.second->name);
        std::sort(names.begin(), names.end(), ListedBefore);
        return names;
    }
    // The pointers lead into the map and hold only until a value is erased, so callers use the
    // list before they change the key.
    std::vector<const ModelValue *> ValuesInOrder() const {
        std::vector<const ModelValue *> list;
        for (const auto &entry : values) list.push_back(&entry.second);
        std::sort(list.begin(), list.end(),
                  [](const ModelValue *a, const ModelValue *b) { return ListedBefore(a->name, b->name); });
        return list;
    }
};

std::string Describe(LONG status) { return "status " + std::to_string(status); }

// One round over one input. Each operation draws its arguments, makes the real call, then works
// out from the model what the answer had to be and applies the same change there. handles_ ties
// each open key to its model node, so the effect of a deletion through one handle is expected on
// all others to that key.
class RegistryRound {
public:
    // Entry 0 is the predefined root, which no call opened. CloseKey and the destructor therefore
    // start at entry 1, and the list is never empty.
    RegistryRound(FuzzedDataProvider &input) : input_(input) {
        root_ = NewKey("", nullptr);
        handles_.push_back({HKEY_LOCAL_MACHINE, root_});
    }

    // Closes what the round left open, deleted keys included, so that no handle lives on into the
    // next input.
    ~RegistryRound() {
        for (size_t i = 1; i < handles_.size(); ++i) RegCloseKey(handles_[i].key);
    }

    void Run() {
        // Choosing the operation takes at least one byte, so the loop ends. An operation that runs
        // out of input gets the lowest value of each range and false for each flag.
        while (input_.remaining_bytes() > 0) {
            switch (input_.ConsumeIntegralInRange<int>(0, 10)) {
            case 0: WalkKey(true); break;
            case 1: WalkKey(false); break;
            case 2: SetValue(); break;
            case 3: QueryValue(); break;
            case 4: DeleteValue(); break;
            case 5: DeleteKey(); break;
            case 6: EnumerateKey(); break;
            case 7: EnumerateValue(); break;
            case 8: CloseKey(); break;
            case 9: UseForgedKey(); break;
            case 10: SetValue(); break;  // writes weigh twice, so reads find something
            }
        }
        ReadBackEverything();
    }

private:
    struct OpenKey {
        HKEY key;
        ModelKey *model;  // null for a stand-in
        bool standIn = false;
    };

    // Puts the node in the parent's map under its folded name and would replace an entry already
    // there, so callers look the name up first.
    ModelKey *NewKey(const std::string &name, ModelKey *parent) {
        keys_.push_back(std::make_unique<ModelKey>());
        ModelKey *key = keys_.back().get();
        key->name = name;
        key->parent = parent;
        key->depth = parent == nullptr ? 0 : parent->depth + 1;
        if (parent != nullptr) parent->subkeys[Folded(name)] = key;
        return key;
    }

    // The reference goes bad when handles_ grows or shrinks. Operations that leave the list alone
    // may keep it; WalkKey, which appends, takes a copy.
    OpenKey &PickHandle() { return handles_[input_.ConsumeIntegralInRange<size_t>(0, handles_.size() - 1)]; }

    // Names mostly from a small alphabet, so that cases collide and paths repeat.
    std::string Name() {
        // Values 2 and 3 both fall to the default, so free text comes up about half the time.
        switch (input_.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: {
            static const char *const common[] = {"Software", "SOFTWARE", "Velmora", "nerix", "Nerix", ".", "..",
                                                 "..\\..", "/", "a/../../b", "=x", "%2F", ".lock", ".tmp-1"};
            return common[input_.ConsumeIntegralInRange<size_t>(0, std::size(common) - 1)];
        }
        // Windows documents 255 characters as the longest key name, and 250 to 300 falls on both
        // sides of that.
        case 1: return std::string(input_.ConsumeIntegralInRange<size_t>(250, 300), 'k');
        default: {
            // The text may hold a zero byte. Cutting there, so that "ab", zero, "cd" becomes "ab",
            // gives the model the same name as the call sees. The result can be empty.
            std::string text = input_.ConsumeRandomLengthString(40);
            return std::string(text.c_str());  // the calls take C strings
        }
        }
    }

    // Pieces are added only while the path is under 600 characters, but the last may overshoot:
    // 599, a backslash and a 300-character name make 900. The loop also ends when the input does,
    // since the flag then reads false.
    std::string PathText() {
        std::string path = Name();
        while (input_.ConsumeBool() && path.size() < 600) path += "\\" + Name();
        // About one path in eight ends in a backslash. SplitPath decides whether that is
        // malformed, and the callers follow its answer.
        if (input_.ConsumeIntegralInRange<int>(0, 7) == 0) path += "\\";
        return path;
    }

    // What RegOpenKeyA or RegCreateKeyA of `components` under `base` leaves
    // in the model; null when the call must fail.
    ModelKey *ExpectWalk(ModelKey *base, const std::vector<std::string> &components, bool create) {
        ModelKey *current = base;
        for (const std::string &name : components) {
            // Names are checked one at a time, after the keys before them were made. Creating a
            // path whose third name is refused returns null but leaves the first two in the model,
            // so the read-back expects them in the store as well.
            if (!current->alive || !KeyNameAllowed(name)) return nullptr;
            auto found = current->subkeys.find(Folded(name));
            if (found != current->subkeys.end()) {
                // An existing key keeps its first spelling, whatever case the path used.
                current = found->second;
            } else if (create) {
                current = NewKey(name, current);
            } else {
                return nullptr;
            }
        }
        // Matters when there are no components and the loop never runs. Keys reached through a
        // subkeys map are alive, because deletion takes them out of it.
        return current->alive ? current : nullptr;
    }

    // HKLM\Software, which Windows always has: here it is made (under that
    // spelling) by the first change below it. Opened alone while it is
    // missing, it comes as a stand-in that is looked up again at each call.
    ModelKey *Software() {
        // The literal has to be in folded form, as that is how the map is keyed.
        auto found = root_->subkeys.find("software");
        return found == root_->subkeys.end() ? nullptr : found->second;
    }

    ModelKey *MakeSoftware() {
        ModelKey *software = Software();
        return software != nullptr ? software : NewKey("Software", root_);
    }

    // The key a handle stands for now; null when it is deleted or missing.
    ModelKey *Target(const OpenKey &key, bool change) {
        if (key.standIn) return change ? MakeSoftware() : Software();
        return key.model->alive ? key.model : nullptr;
    }

    void WalkKey(bool create) {
        // A copy, because the push_back calls below may move the entries.
        OpenKey base = PickHandle();
        std::string path = PathText();
        std::vector<std::string> components;
        bool splits = SplitPath(path, components);
        size_t depth = (base.standIn ? 1 : base.model->depth) + components.size();
        if (depth > DepthLimit || handles_.size() >= HandleLimit) return;

        // Starts null so that a failed call can be seen to have left it alone.
        HKEY opened = nullptr;
        LONG status = create ? RegCreateKeyA(base.key, path.c_str(), &opened) : RegOpenKeyA(base.key, path.c_str(), &opened);
        if (!splits) {
            FuzzCheck(status == ERROR_BAD_PATHNAME, "a malformed path is refused", path + " " + Describe(status));
            return;
        }
        if (components.empty()) {
            // The key passed in comes back, whether or not it was deleted.
            FuzzCheck(status == ERROR_SUCCESS && opened == base.key, "no subkey gives the key itself", Describe(status));
            // Not added to handles_: the list already holds this handle, and a second entry would
            // close it twice.
            return;
        }
        ModelKey *start = nullptr;
        std::vector<std::string> rest = components;
        // From the root, Software follows its own rules. Creating "SOFTWARE\Nerix" in an empty
        // store first makes "Software" in that spelling, then walks the rest, "Nerix".
        if (!base.standIn && base.model == root_ && Folded(components[0]) == "software") {
            start = create ? MakeSoftware() : Software();
            rest.erase(rest.begin());
            // Only Software by itself opens while missing. For "Software\Nerix" the rest is not
            // empty, start stays null, and the open must fail.
            if (start == nullptr && !create && rest.empty()) {
                FuzzCheck(status == ERROR_SUCCESS && opened != nullptr, "Software opens while the store has none",
                          Describe(status));
                handles_.push_back({opened, nullptr, true});
                return;
            }
        } else {
            start = Target(base, create);
        }
        // When creating, this changes the model even if it returns null, so it must run exactly
        // once per call.
        ModelKey *expected = start == nullptr ? nullptr : ExpectWalk(start, rest, create);
        if (expected == nullptr) {
            // Several causes end here, such as a deleted base, a refused name or a missing key, so
            // only failure is required and not a particular code.
            FuzzCheck(status != ERROR_SUCCESS, create ? "create must fail" : "open must fail", path);
            FuzzCheck(opened == nullptr, "a failed open hands out no key");
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS, create ? "create must succeed" : "open must succeed",
                  path + " " + Describe(status));
        handles_.push_back({opened, expected, false});
    }

    std::string ValueName() {
        if (input_.ConsumeIntegralInRange<int>(0, 5) == 0) return std::string();  // the default value
        return Name();
    }

    void SetValue() {
        OpenKey &key = PickHandle();
        std::string name = ValueName();
        // A null name and an empty one both mean the default value, so null is tried only in place
        // of an empty name.
        bool nullName = name.empty() && input_.ConsumeBool();
        // Half the writes use the small numbers 0 to 11, the rest any 32-bit number. Every type
        // must be stored as given.
        DWORD type = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<DWORD>(0, 11) : input_.ConsumeIntegral<DWORD>();
        // Fewer bytes than drawn come back when the input runs short, so the size is taken from
        // data from here on.
        std::vector<BYTE> data = input_.ConsumeBytes<BYTE>(input_.ConsumeIntegralInRange<size_t>(0, DataLimit));
        // The data sit in a block of their own size, so reading past them shows.
        std::unique_ptr<BYTE[]> block(new BYTE[data.size() + 1]);
        // An empty vector may give a null pointer, which memcpy must not be passed even for zero
        // bytes.
        if (!data.empty()) std::memcpy(block.get(), data.data(), data.size());
        // Without data the pointer is sometimes null and sometimes valid, with size 0 both times;
        // either must store an empty value.
        LONG status = RegSetValueExA(key.key, nullName ? nullptr : name.c_str(), 0, type,
                                     data.empty() && input_.ConsumeBool() ? nullptr : block.get(),
                                     static_cast<DWORD>(data.size()));
        ModelKey *target = Target(key, true);
        bool allowed = target != nullptr && ValueNameAllowed(name);
        if (!allowed) {
            FuzzCheck(status != ERROR_SUCCESS, "set must fail", name + " " + Describe(status));
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS, "set must succeed", name + " " + Describe(status));
        auto found = target->values.find(Folded(name));
        // Inserting into a std::map leaves its iterators valid, so the next line can still compare
        // found with end() to tell a new value from an old one.
        ModelValue &value = found != target->values.end() ? found->second : target->values[Folded(name)];
        if (found == target->values.end()) value.name = name;
        value.type = type;
        value.data = data;
        // Reads under the spelling just used, which may differ in case from the stored one, so
        // folding is tested on reads too.
        CheckValueReads(key.key, value, name);
    }

    // Offers exactly the size the model expects, so longer stored data cannot pass as a match. The
    // extra byte in the block gives an empty value a real pointer.
    void CheckValueReads(HKEY key, const ModelValue &value, const std::string &askedAs) {
        DWORD type = 0, size = static_cast<DWORD>(value.data.size());
        std::unique_ptr<BYTE[]> block(new BYTE[value.data.size() + 1]);
        LONG status = RegQueryValueExA(key, askedAs.c_str(), nullptr, &type, block.get(), &size);
        FuzzCheck(status == ERROR_SUCCESS, "a value reads back", askedAs + " " + Describe(status));
        FuzzCheck(type == value.type && size == value.data.size() &&
                      std::equal(value.data.begin(), value.data.end(), block.get()),
                  "a value reads back as written", askedAs);
    }

    void QueryValue() {
        OpenKey &key = PickHandle();
        std::string name = ValueName();
        DWORD capacity = input_.ConsumeIntegralInRange<DWORD>(0, DataLimit);
        // A buffer is never passed without its size, so withData forces withSize.
        bool withData = input_.ConsumeBool(), withType = input_.ConsumeBool(), withSize = withData || input_.ConsumeBool();
        std::unique_ptr<BYTE[]> block(new BYTE[capacity == 0 ? 1 : capacity]);
        // The type starts at a nonzero number; with 0, a call that never wrote it would pass for
        // REG_NONE.
        DWORD type = 0xDEADu, size = capacity;
        LONG status = RegQueryValueExA(key.key, name.c_str(), nullptr, withType ? &type : nullptr,
                                       withData && capacity > 0 ? block.get() : nullptr, withSize ? &size : nullptr);
        const ModelValue *value = nullptr;
        ModelKey *target = Target(key, false);
        if (target != nullptr) {
            auto found = target->values.find(Folded(name));
            if (found != target->values.end()) value = &found->second;
        }
        if (value == nullptr) {
            // On a live key the code must be exactly "file not found". On a deleted or missing key
            // any failure will do.
            FuzzCheck(target != nullptr ? status == ERROR_FILE_NOT_FOUND : status != ERROR_SUCCESS, "a missing value is not found", name + " " + Describe(status));
            return;
        }
        // A capacity of 0 passes a null buffer and so only asks for the size. For a 100-byte
        // value, capacity 40 with data must give ERROR_MORE_DATA and size 100, while capacity 0
        // succeeds with size 100. A misfit implies withData, so size was passed.
        bool fits = !withData || capacity == 0 || capacity >= value->data.size();
        if (!fits) {
            FuzzCheck(status == ERROR_MORE_DATA && size == value->data.size(), "a short buffer asks for more",
                      Describe(status));
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS, "an existing value is read", name + " " + Describe(status));
        if (withType) FuzzCheck(type == value->type, "the type reads back");
        if (withSize) FuzzCheck(size == value->data.size(), "the size reads back");
        if (withData && capacity > 0)
            FuzzCheck(std::equal(value->data.begin(), value->data.end(), block.get()), "the data read back");
    }

    void DeleteValue() {
        OpenKey &key = PickHandle();
        std::string name = ValueName();
        LONG status = RegDeleteValueA(key.key, name.c_str());
        ModelKey *target = Target(key, false);
        bool exists = target != nullptr && target->values.count(Folded(name)) > 0;
        if (!exists) {
            FuzzCheck(status != ERROR_SUCCESS, "deleting a missing value fails", name);
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS, "deleting a value succeeds", name + " " + Describe(status));
        target->values.erase(Folded(name));
        DWORD size = 0;
        // Asks with no buffer, so the only thing tested is whether the name is still there.
        FuzzCheck(RegQueryValueExA(key.key, name.c_str(), nullptr, nullptr, nullptr, &size) == ERROR_FILE_NOT_FOUND,
                  "a deleted value is gone", name);
    }

    void DeleteKey() {
        OpenKey &base = PickHandle();
        std::string path = PathText();
        LONG status = RegDeleteKeyA(base.key, path.c_str());
        std::vector<std::string> components;
        if (!SplitPath(path, components)) {
            FuzzCheck(status != ERROR_SUCCESS, "deleting by a malformed path fails", path);
            return;
        }
        if (components.empty()) {
            // No subkey: the key itself goes, unless it is the root or has subkeys.
            ModelKey *self = !base.standIn && base.model == root_ ? nullptr : Target(base, false);
            // Values do not stand in the way of deletion; only subkeys do. Hence a key that goes
            // is always a leaf, and no living node is left below a dead one.
            if (self == nullptr || !self->subkeys.empty()) {
                FuzzCheck(status != ERROR_SUCCESS, "deleting the root, a missing key or one with subkeys fails",
                          Describe(status));
                return;
            }
            FuzzCheck(status == ERROR_SUCCESS, "deleting a key through its own handle succeeds", Describe(status));
            // The handle stays in handles_: later operations through it must fail, yet closing it
            // must still succeed.
            self->alive = false;
            self->parent->subkeys.erase(Folded(self->name));
            return;
        }
        // Everything but the last component leads to the parent. For "Software\Nerix" from the
        // root, above is "Software" and the key to delete is "Nerix".
        std::vector<std::string> above(components.begin(), components.end() - 1);
        ModelKey *start = Target(base, false);
        // Walks without creating, so a failed deletion leaves the model unchanged. With nothing
        // above, start is the parent itself, and Target has already found it alive.
        ModelKey *parent = start == nullptr || above.empty() ? start : ExpectWalk(start, above, false);
        ModelKey *target = nullptr;
        if (parent != nullptr && KeyNameAllowed(components.back())) {
            auto found = parent->subkeys.find(Folded(components.back()));
            if (found != parent->subkeys.end()) target = found->second;
        }
        if (target == nullptr || !target->subkeys.empty()) {
            FuzzCheck(status != ERROR_SUCCESS, "deleting a missing key or one with subkeys fails",
                      path + " " + Describe(status));
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS, "deleting a key succeeds", path + " " + Describe(status));
        target->alive = false;
        parent->subkeys.erase(Folded(target->name));
    }

    void EnumerateKey() {
        OpenKey &key = PickHandle();
        // Indexes up to 8 often run past the end of a small key, which tests the end of the list
        // as well.
        DWORD index = input_.ConsumeIntegralInRange<DWORD>(0, 8);
        DWORD capacity = input_.ConsumeIntegralInRange<DWORD>(1, 300);
        std::unique_ptr<char[]> name(new char[capacity]);
        LONG status = RegEnumKeyA(key.key, index, name.get(), capacity);
        ModelKey *target = Target(key, false);
        if (target == nullptr) {
            FuzzCheck(status != ERROR_SUCCESS, "a deleted or missing key lists nothing", Describe(status));
            return;
        }
        std::vector<std::string> names = target->SubkeyNames();
        // The index is judged before the buffer, so past the end the answer is "no more items"
        // however small the buffer. A name also needs room for its closing zero: five characters
        // fit in 6 but not in 5.
        if (index >= names.size()) {
            FuzzCheck(status == ERROR_NO_MORE_ITEMS, "no key past the last", Describe(status));
        } else if (names[index].size() + 1 > capacity) {
            FuzzCheck(status == ERROR_MORE_DATA, "a short name buffer asks for more", Describe(status));
        } else {
            FuzzCheck(status == ERROR_SUCCESS && names[index] == name.get(), "subkeys listed as first written",
                      names[index] + " " + Describe(status));
        }
    }

    void EnumerateValue() {
        OpenKey &key = PickHandle();
        DWORD index = input_.ConsumeIntegralInRange<DWORD>(0, 8);
        DWORD nameCapacity = input_.ConsumeIntegralInRange<DWORD>(1, 300);
        DWORD dataCapacity = input_.ConsumeIntegralInRange<DWORD>(0, DataLimit);
        bool withData = input_.ConsumeBool();
        std::unique_ptr<char[]> name(new char[nameCapacity]);
        std::unique_ptr<BYTE[]> data(new BYTE[dataCapacity == 0 ? 1 : dataCapacity]);
        // nameSize goes in as the room including the closing zero and comes out as the length
        // without it: "Nerix" needs 6 and returns 5.
        DWORD nameSize = nameCapacity, dataSize = dataCapacity, type = 0;
        LONG status = RegEnumValueA(key.key, index, name.get(), &nameSize, nullptr, &type,
                                    withData && dataCapacity > 0 ? data.get() : nullptr, &dataSize);
        ModelKey *target = Target(key, false);
        if (target == nullptr) {
            FuzzCheck(status != ERROR_SUCCESS, "a deleted or missing key lists nothing", Describe(status));
            return;
        }
        std::vector<const ModelValue *> values = target->ValuesInOrder();
        if (index >= values.size()) {
            FuzzCheck(status == ERROR_NO_MORE_ITEMS, "no value past the last", Describe(status));
            return;
        }
        const ModelValue &value = *values[index];
        bool nameFits = value.name.size() + 1 <= nameCapacity;
        // As in QueryValue, no buffer or a capacity of 0 means only the size is asked for, so the
        // data cannot be too long.
        bool dataFits = !withData || dataCapacity == 0 || value.data.size() <= dataCapacity;
        if (!nameFits || !dataFits) {
            FuzzCheck(status == ERROR_MORE_DATA, "a short buffer asks for more", Describe(status));
            return;
        }
        FuzzCheck(status == ERROR_SUCCESS && value.name == name.get() && nameSize == value.name.size() &&
                      type == value.type && dataSize == value.data.size(),
                  "values listed as first written", value.name + " " + Describe(status));
        if (withData && dataCapacity > 0)
            FuzzCheck(std::equal(value.data.begin(), value.data.end(), data.get()), "listed data as written");
    }

    void CloseKey() {
        if (handles_.size() < 2) return;
        size_t index = input_.ConsumeIntegralInRange<size_t>(1, handles_.size() - 1);
        // Copied before the entry is erased, as the checks below still need the number.
        HKEY key = handles_[index].key;
        FuzzCheck(RegCloseKey(key) == ERROR_SUCCESS, "closing an open key");
        handles_.erase(handles_.begin() + static_cast<long>(index));
        // No key is opened between the two closes, so the number cannot have been given out again.
        FuzzCheck(RegCloseKey(key) == ERROR_INVALID_HANDLE, "closing it again fails");
        HKEY opened = nullptr;
        FuzzCheck(RegOpenKeyA(key, "x", &opened) == ERROR_INVALID_HANDLE, "a closed key opens nothing");
    }

    // Any number that is not an open key must be refused, and must never
    // reach a key that is open.
    void UseForgedKey() {
        // Half the tries are multiples of four from 0 to 524288, close to what a real handle might
        // look like, and the rest any 64-bit number. Zero, the null handle, is among them.
        uint64_t value = input_.ConsumeBool() ? input_.ConsumeIntegralInRange<uint64_t>(0, 0x20000) * 4
                                             : input_.ConsumeIntegral<uint64_t>();
        HKEY forged = reinterpret_cast<HKEY>(static_cast<uintptr_t>(value));
        // The predefined keys count as open without a call, so they are no forgeries. Numbers that
        // match a held handle are passed over for the same reason.
        if (forged == HKEY_LOCAL_MACHINE || forged == HKEY_CURRENT_USER || forged == HKEY_CLASSES_ROOT) return;
        for (const OpenKey &open : handles_)
            if (open.key == forged) return;
        DWORD size = 0;
        HKEY opened = nullptr;
        char name[8];
        BYTE data[4] = {1, 2, 3, 4};
        // The model is not touched here, so a forged write that reached an open key would also
        // show up in the final comparison.
        FuzzCheck(RegQueryValueExA(forged, "", nullptr, nullptr, nullptr, &size) == ERROR_INVALID_HANDLE, "forged query");
        FuzzCheck(RegSetValueExA(forged, "v", 0, REG_BINARY, data, 4) == ERROR_INVALID_HANDLE, "forged set");
        FuzzCheck(RegCreateKeyA(forged, "k", &opened) == ERROR_INVALID_HANDLE && opened == nullptr, "forged create");
        FuzzCheck(RegEnumKeyA(forged, 0, name, sizeof name) == ERROR_INVALID_HANDLE, "forged enumeration");
        FuzzCheck(RegDeleteKeyA(forged, "k") == ERROR_INVALID_HANDLE, "forged delete");
        FuzzCheck(RegCloseKey(forged) == ERROR_INVALID_HANDLE, "forged close");
    }

    // The whole tree, read through the calls from the root, equals the model.
    void ReadBackEverything() {
        CompareKey(HKEY_LOCAL_MACHINE, *root_, "HKLM");
    }

    // Compares subkey names first, then values, then goes down into each subkey. The path serves
    // only the failure messages.
    void CompareKey(HKEY key, const ModelKey &model, const std::string &path) {
        std::vector<char> name(KeyNameLimit + 2);
        std::vector<std::string> listed;
        // Stops at any failure, not just at the end of the list. A listing cut short by an error
        // then shows as a mismatch below.
        for (DWORD index = 0; RegEnumKeyA(key, index, name.data(), static_cast<DWORD>(name.size())) == ERROR_SUCCESS;
             ++index)
            listed.push_back(name.data());
        FuzzCheck(listed == model.SubkeyNames(), "the subkeys read back", path);

        std::vector<const ModelValue *> values = model.ValuesInOrder();
        DWORD count = 0;
        for (;; ++count) {
            // Set afresh on each pass, because the call overwrites it with the length of the name
            // it returned.
            DWORD nameSize = static_cast<DWORD>(name.size()), type = 0;
            if (RegEnumValueA(key, count, name.data(), &nameSize, nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            // The count is tested first, so a value the model does not know fails the check
            // without indexing past the list.
            FuzzCheck(count < values.size() && values[count]->name == name.data(), "the value names read back", path);
            CheckValueReads(key, *values[count], values[count]->name);
        }
        // The check inside the loop catches extra values; this one catches missing ones.
        FuzzCheck(count == values.size(), "every value reads back", path);

        for (const std::string &subkeyName : model.SubkeyNames()) {
            HKEY subkey = nullptr;
            LONG status = RegOpenKeyA(key, subkeyName.c_str(), &subkey);
            FuzzCheck(status == ERROR_SUCCESS, "a listed key opens", path + "\\" + subkeyName);
            CompareKey(subkey, *model.subkeys.at(Folded(subkeyName)), path + "\\" + subkeyName);
            // This handle never enters handles_, so nothing else would close it.
            RegCloseKey(subkey);
        }
    }

    FuzzedDataProvider &input_;
    // Nodes are held by pointer so that their addresses stay fixed as the list grows, and none is
    // freed before the round ends.
    std::deque<std::unique_ptr<ModelKey>> keys_;
    ModelKey *root_ = nullptr;
    std::vector<OpenKey> handles_;
};

}  // namespace
}  // namespace Nerix::Test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace Nerix::Test;
    // The model begins as a bare root, so the store must begin empty too, or keys from the last
    // input would count as errors.
    TheRegistrySandbox().Clear();
    FuzzedDataProvider input(data, size);
    {
        // The inner block ends the round, and with it closes its handles, before the sandbox is
        // checked.
        RegistryRound round(input);
        round.Run();
    }
    TheRegistrySandbox().CheckContained();
    return 0;
}
