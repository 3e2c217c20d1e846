// A tiny table runner for the Win32 cases: written against <windows.h> alone,
// so that one source runs against our Linux layer and, built with mingw,
// against Wine. GoogleTest is not available for mingw on Debian.
#ifndef NERIX_TESTS_WIN32_TABLE_H
#define NERIX_TESTS_WIN32_TABLE_H

#include <windows.h>

#include <string>

namespace Nerix::Test {

// Collects the failed checks of one group and prints each with the case it
// belongs to.
class Report {
public:
    explicit Report(const std::string &group) : group_(group) {}

    // The case that the following checks belong to. `wineFault` says why Wine
    // answers otherwise (docs/wine.md); under Wine such a case's failed checks
    // are printed but not counted.
    void Case(const std::string &title, const char *wineFault = nullptr) {
        case_ = title;
        wineFault_ = wineFault;
    }
    const std::string &CurrentCase() const { return case_; }

    bool Check(bool condition, const std::string &what);
    bool Equal(long long got, long long wanted, const std::string &what);
    bool EqualText(const std::string &got, const std::string &wanted, const std::string &what);

    int Checks() const { return checks_; }
    int Failures() const { return failures_; }

private:
    std::string group_;
    std::string case_;
    const char *wineFault_ = nullptr;
    int checks_ = 0;
    int failures_ = 0;
};

using GroupFunction = void (*)(Report &);

void EventTables(Report &report);
void MappingTables(Report &report);
void HandleTables(Report &report);
void BadInputTables(Report &report);
void RegistryTables(Report &report);
void RuntimeTables(Report &report);

// The peer's side of TablePeer: reads commands on standard input.
int RunPeer();

// Whether this program runs under Wine rather than Windows or our layer.
bool UnderWine();

// Bytes outside printable ASCII as \xNN, so that a failure prints one clean line.
std::string Printable(const std::string &text);

// A name no other test process uses.
std::string UniqueName(const std::string &what);

// Waits for `milliseconds` with a Win32 call the layer has.
void Pause(DWORD milliseconds);

}  // namespace Nerix::Test

#endif
