// The setup dialog's procedure, called the way the dialog manager calls it,
// against a recording stand-in for the dialog's buttons.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resource.h"
#include "settings.h"
#include "setup_dialog.h"

namespace Nerix::Test {
namespace {

// Sends SetupDialogProc one message per case and checks its return value, the two flags of the
// settings it was handed, and the dialog calls it made. CheckDlgButton, IsDlgButtonChecked and
// EndDialog are defined here, so the procedure's calls land in one shared recording, which also
// supplies the box states it reads. A case fills the recording first, then hands over the settings
// with WM_INITDIALOG, then sends its own message. No window exists: the handle is only a number to
// compare.
HWND const FakeDialog = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x5A10));

struct Recording {
    std::vector<std::string> calls;
    UINT loggingBox = BST_UNCHECKED;
    UINT pdfBox = BST_UNCHECKED;
};
// Global because the dialog functions have fixed signatures and no parameter that could carry it.
// It outlives a case, so the test resets it first.
Recording recording;

// CheckDlgButton(FakeDialog, 1000, 1) becomes "check 1000 1". Any other window adds "(foreign
// window)", which no expected list contains, so a wrong handle fails the comparison.
std::string Describe(const char *call, HWND window, int id, long long value) {
    return std::string(call) + (window == FakeDialog ? "" : "(foreign window)") + " " +
           std::to_string(id) + " " + std::to_string(value);
}

}  // namespace

// The dialog calls the procedure makes, recorded instead of acted on.
extern "C" BOOL WINAPI CheckDlgButton(HWND window, int id, UINT check) {
    recording.calls.push_back(Describe("check", window, id, check));
    return TRUE;
}
extern "C" UINT WINAPI IsDlgButtonChecked(HWND window, int id) {
    recording.calls.push_back(Describe("read", window, id, 0));
    // An id other than the two boxes reads as unticked, but the call is still recorded and shows
    // up in the comparison.
    return id == IDC_ENABLE_LOGGING ? recording.loggingBox : id == IDC_PDF13 ? recording.pdfBox : 0;
}
extern "C" BOOL WINAPI EndDialog(HWND window, INT_PTR result) {
    // EndDialog names no control, so 0 fills the id's place: result 0 gives "end 0 0".
    recording.calls.push_back(Describe("end", window, 0, result));
    return TRUE;
}
// Never reached from the procedure; defined so that the real ones stay out.
extern "C" INT_PTR WINAPI DialogBoxParamA(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM) { return -1; }
extern "C" HWND WINAPI GetDesktopWindow(void) { return nullptr; }

namespace {

constexpr UINT WM_PAINT_MESSAGE = 0x000F;

struct ProcCase {
    const char *name;
    UINT message;
    WPARAM wParam;
    unsigned char loggingBefore, pdfBefore;
    UINT loggingBox, pdfBox;
    INT_PTR expectedReturn;
    unsigned char loggingAfter, pdfAfter;
    std::vector<std::string> expectedCalls;
};

void PrintTo(const ProcCase &c, std::ostream *out) { *out << c.name; }

class SetupDialogProcTest : public ::testing::TestWithParam<ProcCase> {};

TEST_P(SetupDialogProcTest, HandlesMessage) {
    const ProcCase &c = GetParam();
    recording = Recording();
    recording.loggingBox = c.loggingBox;
    recording.pdfBox = c.pdfBox;
    Settings settings;
    settings.enableLogging = c.loggingBefore != 0;
    settings.pdf13 = c.pdfBefore != 0;
    // The dialog manager hands the settings over with WM_INITDIALOG, before
    // any other message.
    LPARAM handedOver = reinterpret_cast<LPARAM>(&settings);
    if (c.message != WM_INITDIALOG) {
        SetupDialogProc(FakeDialog, WM_INITDIALOG, 0, handedOver);
        // Drops the calls made by the preparing WM_INITDIALOG, so that the expected list holds
        // only those of the message under test.
        recording.calls.clear();
    }

    // Later messages carry 0x77, which is not the settings' address: the procedure has to remember
    // the pointer from WM_INITDIALOG.
    INT_PTR result = SetupDialogProc(FakeDialog, c.message, c.wParam, c.message == WM_INITDIALOG ? handedOver : 0x77);

    EXPECT_EQ(result, c.expectedReturn);
    EXPECT_EQ(settings.enableLogging, c.loggingAfter != 0);
    EXPECT_EQ(settings.pdf13, c.pdfAfter != 0);
    // Compares whole lists, so an extra, missing or reordered call fails too.
    EXPECT_EQ(recording.calls, c.expectedCalls);
}

const WPARAM OkClicked = MAKEWPARAM(IDOK, BN_CLICKED);

// Control 1000 is the logging box and 1001 the PDF box. In OkCountsAnyTickAsSet the boxes report
// BST_INDETERMINATE and 7, and both flags must become true: any nonzero state counts.
INSTANTIATE_TEST_SUITE_P(
    Messages, SetupDialogProcTest,
    ::testing::Values(
        ProcCase{"InitShowsBothFlagsClear", WM_INITDIALOG, 0, 0, 0, 0, 0, TRUE, 0, 0,
                 {"check 1000 0", "check 1001 0"}},
        ProcCase{"InitShowsLoggingOnly", WM_INITDIALOG, 0, 1, 0, 0, 0, TRUE, 1, 0,
                 {"check 1000 1", "check 1001 0"}},
        ProcCase{"InitShowsPdfOnly", WM_INITDIALOG, 0, 0, 1, 0, 0, TRUE, 0, 1,
                 {"check 1000 0", "check 1001 1"}},
        ProcCase{"OkReadsBothBoxesAndEnds", WM_COMMAND, OkClicked, 0, 1, BST_CHECKED, BST_UNCHECKED,
                 TRUE, 1, 0, {"read 1000 0", "read 1001 0", "end 0 0"}},
        ProcCase{"OkClearsBothFlags", WM_COMMAND, OkClicked, 1, 1, BST_UNCHECKED, BST_UNCHECKED, TRUE,
                 0, 0, {"read 1000 0", "read 1001 0", "end 0 0"}},
        ProcCase{"OkCountsAnyTickAsSet", WM_COMMAND, OkClicked, 0, 0, BST_INDETERMINATE, 7, TRUE, 1,
                 1, {"read 1000 0", "read 1001 0", "end 0 0"}},
        ProcCase{"OkWithAnotherNotificationIsConsumed", WM_COMMAND, MAKEWPARAM(IDOK, 1), 0, 0,
                 BST_CHECKED, BST_CHECKED, TRUE, 0, 0, {}},
        ProcCase{"CancelKeepsTheDialogOpen", WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 1, 0,
                 BST_UNCHECKED, BST_CHECKED, TRUE, 1, 0, {}},
        ProcCase{"BoxClickIsConsumed", WM_COMMAND, MAKEWPARAM(IDC_PDF13, BN_CLICKED), 0, 0,
                 BST_UNCHECKED, BST_CHECKED, TRUE, 0, 0, {}},
        ProcCase{"CloseEndsWithoutReadingTheBoxes", WM_CLOSE, 0, 1, 0, BST_UNCHECKED, BST_CHECKED,
                 TRUE, 1, 0, {"end 0 0"}},
        ProcCase{"OtherMessagesAreNotHandled", WM_PAINT_MESSAGE, 0, 1, 1, BST_UNCHECKED,
                 BST_UNCHECKED, FALSE, 1, 1, {}}),
    [](const ::testing::TestParamInfo<ProcCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nerix::Test
