/*
 * Follows error codes from error_code_add into the single box that error_report builds, or into no
 * box while the list is empty. List and captured boxes are global, so the tests clear what they
 * use first.
 */
#include "shell/errors.h"

#include "platform/dialog.h"

#include <gtest/gtest.h>

namespace {

TEST(ErrorList, ReportsNothingWithoutCodes)
{
    error_codes_clear();
    plat_dialog_clear();
    error_report();
    EXPECT_TRUE(plat_dialog_captured().empty());
}

TEST(ErrorList, ReportTexts)
{
    struct { std::vector<int> codes; const char* text; } cases[] = {
        {{1501}, "The following error has occured during the program:\n#1501 \nThe program has terminated."},
        {{1000, 2004},
         "The following errors have occured during the program:\n#1000 #2004 \nThe program has terminated."},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         "The following errors have occured during the program:\n#1 #2 #3 #4 #5 #6 #7 #8 #9 #10 \n"
         "The program has terminated."},
        {{-7}, "The following error has occured during the program:\n#-7 \nThe program has terminated."},
    };
    for (auto& c : cases) {
        error_codes_clear();
        plat_dialog_clear();
        // The third case adds twelve codes and must still give one box, naming #1 to #10.
        for (int code : c.codes)
            error_code_add(code);
        error_report();
        ASSERT_EQ(plat_dialog_captured().size(), 1u);
        const auto& box = plat_dialog_captured()[0];
        EXPECT_EQ(box.caption, "UNRECOVERABLE ERROR");
        EXPECT_EQ(box.text, c.text);
        EXPECT_TRUE(box.style & PLAT_MB_ICONERROR);
        EXPECT_TRUE(box.style & PLAT_MB_SYSTEMMODAL);
    }
}

TEST(ErrorList, HoldsTenCodesAndDropsTheRest)
{
    error_codes_clear();
    // The return value is the count after the call: codes 101 to 110 give 1 to 10, while 111 and
    // 112 are dropped and give 10 again.
    for (int i = 1; i <= 12; ++i)
        EXPECT_EQ(error_code_add(100 + i), i <= 10 ? i : 10);
    EXPECT_EQ(error_code_count(), 10);
    EXPECT_EQ(error_code_at(9), 110);
}

} // namespace
