/*
 * Drives the ring of typed characters from outside: char_ring_put stores, char_ring_get takes the
 * oldest one and gives 0 once nothing is left. The tests share one ring, so the first three empty
 * it with char_capture_off before they type.
 */
#include "shell/charring.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string drain()
{
    std::string s;
    while (char c = char_ring_get())
        s += c;
    return s;
}

TEST(CharRing, EmptyRingGivesZero)
{
    char_capture_off();
    EXPECT_EQ(char_ring_get(), 0);
}

TEST(CharRing, KeepsTheFirst31CharactersWhenNothingIsRead)
{
    char_capture_off();
    std::string typed;
    for (int i = 0; i < 40; ++i)
        typed += char('A' + i % 26);
    for (char c : typed)
        char_ring_put(c);
    EXPECT_EQ(drain(), typed.substr(0, 31));
}

TEST(CharRing, KeepsOrderAcrossTheWrap)
{
    char_capture_off();
    // Five rounds of 20 put 100 characters through a ring that keeps 31, so the positions have to
    // wrap.
    for (int round = 0; round < 5; ++round) {
        std::string typed;
        for (int i = 0; i < 20; ++i)
            typed += char('a' + (round + i) % 26);
        for (char c : typed)
            char_ring_put(c);
        EXPECT_EQ(drain(), typed) << "round " << round;
    }
}

TEST(CharRing, CaptureOffDiscardsUnreadCharacters)
{
    char_capture_on();
    EXPECT_TRUE(char_capture);
    char_ring_put('x');
    char_ring_put('y');
    char_capture_off();
    EXPECT_FALSE(char_capture);
    EXPECT_EQ(char_ring_get(), 0);
}

} // namespace
