// Message boxes without a display: captured, and answered with the configured answer.
#include "platform/dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Dialog : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(plat_dialog_headless());
        plat_dialog_clear();
    }
    void TearDown() override { plat_dialog_set_answer(PLAT_ID_OK); }
};

TEST_F(Dialog, BoxWithItsOwnButtonsAnswersTheConfiguredButtonElseTheFirst)
{
    const plat_box_button buttons[] = {{PLAT_ID_OK, "OK"}, {1032, "Never again"}};
    struct answer_case {
        int configured;
        int expected;
    };
    const answer_case cases[] = {{PLAT_ID_OK, PLAT_ID_OK}, {1032, 1032}, {PLAT_ID_YES, PLAT_ID_OK}};
    for (const answer_case& c : cases) {
        SCOPED_TRACE(c.configured);
        plat_dialog_clear();
        plat_dialog_set_answer(c.configured);
        EXPECT_EQ(plat_message_box_buttons("Caption", "Text", PLAT_MB_ICONWARNING, buttons, 2), c.expected);
        ASSERT_EQ(plat_dialog_captured().size(), 1u);
        const plat_box_record& box = plat_dialog_captured()[0];
        EXPECT_EQ(box.caption, "Caption");
        EXPECT_EQ(box.text, "Text");
        EXPECT_EQ(box.style, unsigned(PLAT_MB_ICONWARNING));
        EXPECT_EQ(box.buttons, (std::vector<std::string>{"OK", "Never again"}));
    }
}

TEST_F(Dialog, BoxWithoutButtonsIsAnOkBox)
{
    EXPECT_EQ(plat_message_box_buttons(nullptr, nullptr, PLAT_MB_ICONINFO, nullptr, 0), PLAT_ID_OK);
    ASSERT_EQ(plat_dialog_captured().size(), 1u);
    EXPECT_EQ(plat_dialog_captured()[0].caption, "");
    EXPECT_EQ(plat_dialog_captured()[0].buttons, std::vector<std::string>{"OK"});
}

} // namespace
