// Dialog 102 as the terminal dialog reads it from res/nerix.rc. The styles are
// the numbers windres compiles for the Windows build, so a template that the
// table generator misreads, or a changed resource script, shows here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dialog_template.h"

namespace Nerix::Test {
namespace {

using Nerix::Posix::ControlTemplate;
using Nerix::Posix::DialogTemplate;

const DialogTemplate *SetupTemplate() { return Nerix::Posix::FindDialogTemplate(MAKEINTRESOURCEA(102)); }

TEST(SetupDialogTemplate, Properties) {
    ASSERT_NE(SetupTemplate(), nullptr);
    const DialogTemplate &dialog = *SetupTemplate();
    EXPECT_EQ(dialog.style, 0x80C808C0u);  // popup, caption, system menu, centred, modal frame, font
    EXPECT_EQ(dialog.exStyle, 0u);
    EXPECT_EQ(dialog.x, 0);
    EXPECT_EQ(dialog.y, 0);
    EXPECT_EQ(dialog.cx, 186);
    EXPECT_EQ(dialog.cy, 126);
    EXPECT_STREQ(dialog.caption, "Nerix 2.3");
    EXPECT_STREQ(dialog.fontName, "MS Sans Serif");
    EXPECT_EQ(dialog.fontPointSize, 8);
    EXPECT_EQ(dialog.controlCount, 6);
    EXPECT_EQ(Nerix::Posix::FindDialogTemplate("#102"), nullptr);
    EXPECT_EQ(Nerix::Posix::FindDialogTemplate(MAKEINTRESOURCEA(103)), nullptr);
}

struct ExpectedControl {
    const char *text;  // null: an icon
    int iconId;
    int id;
    const char *className;
    DWORD style;
    int x, y, cx, cy;
};

TEST(SetupDialogTemplate, ControlsInTabOrder) {
    const ExpectedControl expected[] = {
        {"OK", 0, 1, "Button", 0x50010001, 5, 104, 50, 14},
        {nullptr, 101, -1, "Static", 0x50000003, 5, 5, 20, 20},
        {"", 0, -1, "Static", 0x50020000, 35, 5, 140, 60},
        {"PDF", 0, -1, "Static", 0x50020201, 7, 25, 20, 15},
        {"Enable error logging", 0, 1000, "Button", 0x50010003, 35, 69, 80, 10},
        {"Generate PDF for Acrobat 4.0", 0, 1001, "Button", 0x50010003, 35, 80, 115, 10},
    };
    ASSERT_NE(SetupTemplate(), nullptr);
    const DialogTemplate &dialog = *SetupTemplate();
    ASSERT_EQ(dialog.controlCount, 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("control " + std::to_string(i + 1));
        const ControlTemplate &control = dialog.controls[i];
        const ExpectedControl &want = expected[i];
        if (!want.text) {
            EXPECT_EQ(control.text, nullptr);
            EXPECT_EQ(control.textOrdinal, want.iconId);
        } else if (*want.text) {
            EXPECT_STREQ(control.text, want.text);
        }
        EXPECT_EQ(control.id, want.id);
        EXPECT_STREQ(control.className, want.className);
        EXPECT_EQ(control.style, want.style);
        EXPECT_EQ(control.exStyle, 0u);
        EXPECT_EQ(control.x, want.x);
        EXPECT_EQ(control.y, want.y);
        EXPECT_EQ(control.cx, want.cx);
        EXPECT_EQ(control.cy, want.cy);
    }
}

// Seven lines with single line feeds, the second and sixth empty; the first
// ends in a full stop and the fifth names the licence.
TEST(SetupDialogTemplate, AboutTextLayout) {
    ASSERT_NE(SetupTemplate(), nullptr);
    const char *text = SetupTemplate()->controls[2].text;
    ASSERT_NE(text, nullptr);
    std::vector<std::string> lines;
    std::string all = text;
    for (size_t start = 0;;) {
        size_t end = all.find('\n', start);
        lines.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 7u) << all;
    EXPECT_EQ(lines[0].back(), '.');
    EXPECT_EQ(lines[1], "");
    EXPECT_NE(lines[2].find("Ghostscript interpreter"), std::string::npos);
    EXPECT_NE(lines[4].find("GNU Affero General Public License"), std::string::npos);
    EXPECT_EQ(lines[5], "");
    EXPECT_NE(lines[6].find("velmora.example"), std::string::npos);
    EXPECT_EQ(all.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace Nerix::Test
