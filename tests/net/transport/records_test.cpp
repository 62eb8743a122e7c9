// The outgoing record ring, the record queue with and without a session, and the chat line.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/bindings.h"
#include "net/transport/services.h"
#include "shell/charring.h"
#include "shell/settings.h"
#include "shell/window.h"
#include "sim/sim.h"
#include "sim/sim_step.h"
#include "transport_fixture.h"

namespace {

// The fixture adds nothing of its own to TransportTest. The ring tests below look at the raw
// storage and indices as well as at what take() returns, so a change to the stored layout fails
// here even when put and take still agree with each other.
class Records : public TransportTest {};

// Pops the front record as [type][payload]; the stored length byte is not part of the result. The
// size has to be asked for before the take, because the take itself reports only success. An empty
// ring gives an empty vector, which no real record can give, since the type byte is there even
// without a payload.
std::vector<uint8_t> take()
{
    std::vector<uint8_t> out(record_ring_front_bytes());
    if (!record_ring_take(out.data()))
        out.clear();
    return out;
}

} // namespace

TEST_F(Records, EmptyPayloadOccupiesTwoBytes)
{
    ASSERT_TRUE(record_ring_put(REC_ROLE_REQUEST, nullptr, 0));
    EXPECT_EQ(record_ring.count.load(), 2u);
    // The length byte counts the type and the payload but not itself, so a record without payload
    // stores 1 and occupies 2 bytes.
    EXPECT_EQ(record_ring.storage[0], 1);
    EXPECT_EQ(record_ring.storage[1], REC_ROLE_REQUEST);
    EXPECT_EQ(take(), std::vector<uint8_t>{REC_ROLE_REQUEST});
    EXPECT_EQ(record_ring.count.load(), 0u);
    EXPECT_EQ(record_ring_front_bytes(), 0u);
}

TEST_F(Records, RecordAcrossTheEndIsSplitAndReadWhole)
{
    // The start positions put the wrap at different places in the 12-byte record: 65535 leaves
    // only the length byte before the end, 65534 the length and type, 65530 also four payload
    // bytes. From 65524 the record ends exactly at 65536, so nothing is split but the write index
    // must still come round to 0.
    struct {
        uint32_t start;   // write and read index before the record
        uint32_t stored;  // bytes of the record that land before the end
    } cases[] = {{65530, 6}, {65535, 1}, {65534, 2}, {65524, 12}};
    const uint8_t payload[10] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    for (const auto& c : cases) {
        record_ring_clear();
        // Both indices move together while the ring is empty, so the record starts at the chosen
        // offset and the count still agrees with them.
        record_ring.write_index = record_ring.read_index = c.start;
        // A filler that occurs nowhere in the record, so that a byte written past its end shows up
        // in the check after the loop.
        std::memset(record_ring.storage, 0xEE, sizeof record_ring.storage);
        ASSERT_TRUE(record_ring_put(17, payload, 10));
        // The stored form, [11][17][payload], 12 bytes from start, wrapping at 65536.
        const uint8_t whole[12] = {11, 17, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
        for (uint32_t i = 0; i < 12; ++i)
            EXPECT_EQ(record_ring.storage[(c.start + i) % 65536], whole[i]) << c.start << " byte " << i;
        EXPECT_EQ(record_ring.storage[(c.start + 12) % 65536], 0xEE) << c.start;
        EXPECT_EQ(record_ring.write_index.load(), (c.start + 12) % 65536);
        EXPECT_EQ(take(), std::vector<uint8_t>(whole + 1, whole + 12)) << c.start;
        EXPECT_EQ(record_ring.read_index.load(), (c.start + 12) % 65536);
    }
}

TEST_F(Records, LimitIs65535Bytes)
{
    static uint8_t payload[255];
    // 254 records of 257 bytes make 65278; the 255-byte one after them brings the count to 65533,
    // two short of the limit and just enough for a record without payload.
    for (int i = 0; i < 254; ++i)
        ASSERT_TRUE(record_ring_put(1, payload, 255));  // 257 bytes each
    ASSERT_TRUE(record_ring_put(1, payload, 253));      // 255 bytes
    ASSERT_EQ(record_ring.count.load(), 65535u - 2);
    EXPECT_FALSE(record_ring_put(0, payload, 1)) << "count + 1 + 2 > 65535";
    // A refused put must leave the count alone; no part of the record may stay behind.
    EXPECT_EQ(record_ring.count.load(), 65535u - 2);
    EXPECT_TRUE(record_ring_put(3, nullptr, 0)) << "count + 0 + 2 = 65535";
    EXPECT_FALSE(record_ring_put(3, nullptr, 0));
    EXPECT_EQ(take().size(), 256u) << "a 255-byte payload: its length byte wraps to 0";
    // The take freed the 257 bytes of the front record, so the 3-byte record refused above now
    // fits.
    EXPECT_TRUE(record_ring_put(0, payload, 1));
}

// Record i has type i and i % 256 payload bytes, both cut to a byte, and its payload counts up
// from i + 1. Record 300, for example, has type 44 and 44 payload bytes starting at 45, so the
// reader gets 45 bytes. The 3000 records take 381876 stored bytes, so the indices wrap at least
// five times while both threads run.
TEST_F(Records, RingAcrossThreads)
{
    // The writer queues records of every payload length; the reader checks each one whole.
    constexpr int COUNT = 3000;
    std::thread reader([] {
        uint8_t buf[256];
        for (int i = 0; i < COUNT;) {
            if (record_ring_front_bytes() == 0) {
                std::this_thread::yield();
                continue;
            }
            // Asking again is sound because this thread alone removes records: once a record is at
            // the front, the writer can only add behind it.
            const uint32_t n = record_ring_front_bytes();
            ASSERT_TRUE(record_ring_take(buf));
            ASSERT_EQ(n, uint32_t(1 + i % 256));
            ASSERT_EQ(buf[0], uint8_t(i));
            // buf[0] is the type, so buf[k] is payload[k - 1], which the writer set to i + (k - 1)
            // + 1.
            for (uint32_t k = 1; k < n; ++k)
                ASSERT_EQ(buf[k], uint8_t(i + k));
            ++i;
        }
    });
    uint8_t payload[255];
    for (int i = 0; i < COUNT; ++i) {
        for (int k = 0; k < 255; ++k)
            payload[k] = uint8_t(i + k + 1);
        // A full ring refuses the record whole, so the same one is offered again until the reader
        // has made room; skipping it would break the reader's count.
        while (!record_ring_put(uint8_t(i), payload, uint8_t(i % 256)))
            std::this_thread::yield();
    }
    // The writer is done before the reader has drained the ring, so the count means something only
    // after the join.
    reader.join();
    EXPECT_EQ(record_ring.count.load(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The record queue.

TEST_F(Records, QueueInASessionGoesToTheRing)
{
    // Either flag value on its own counts as a session, and both must lead to the ring.
    for (uint32_t flag : {1u, 2u}) {
        record_ring_clear();
        game_flags = flag;
        const uint8_t p[4] = {1, 2, 3, 4};
        EXPECT_EQ(net_queue_record(18, p, 4), 1);
        EXPECT_EQ(take(), (std::vector<uint8_t>{18, 1, 2, 3, 4}));
    }
}

TEST_F(Records, QueueWithoutSessionAppliesAtOnce)
{
    game_event_queue_clear();
    const uint8_t undock[4] = {7, 0, 0, 0};
    EXPECT_EQ(net_queue_record(18, undock, 4), 1);
    EXPECT_EQ(game_event_queue.count.load(), 1u) << "an event goes to its decoder";
    EXPECT_EQ(net_queue_record(18, undock, 3), 0) << "shorter than the event";
    // The result is 1 although nothing is queued: 0 is for a record that is too short, not for a
    // type with no use here.
    EXPECT_EQ(net_queue_record(9, undock, 4), 1) << "other types are dropped";
    EXPECT_EQ(game_event_queue.count.load(), 1u);
    EXPECT_EQ(record_ring.count.load(), 0u);
    // The chat payload carries its own count before the text, the same [n][text] form that
    // send_line builds below.
    const uint8_t chat[3] = {2, 'h', 'i'};
    EXPECT_EQ(net_queue_record(REC_CHAT, chat, 3), 1);
    char line[CHAT_LINE_CHARS + 2];
    chat_line_copy(0, line);
    EXPECT_STREQ(line, "hi_") << "a chat record edits slot 0's line";
    game_event_queue_clear();
}

// ---------------------------------------------------------------------------------------------
// Received chat lines.

namespace {

// Kept at file level because the log hook is a plain function with no object to write to; it has
// to be emptied before each case that counts lines.
std::vector<std::string> logged;
void log_add(const char* t) { logged.push_back(t); }

class Chat : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        logged.clear();
        net_services.chat.message_log_add = log_add;
        const char* names[NET_SLOTS] = {"", "BOB", "Marlin", "KELP"};
        for (int s = 0; s < NET_SLOTS; ++s) {
            std::memset(player_name[s], 0, sizeof player_name[s]);
            // Slots after the third have a null entry and keep the zeroed, empty name.
            if (names[s])
                std::strcpy(player_name[s], names[s]);
            player_color[s] = 0;  // GREY
        }
        player_color[1] = 8;   // RED
        player_color[3] = 13;  // LBLUE
        net_own_slot = 2;
    }
    // Applies [n][text] from a slot; returns the bytes the call consumed (-1 for nullptr).
    static long send_line(int slot, const std::string& text)
    {
        std::vector<uint8_t> rec;
        // The count is one byte, so a text may have at most 255 characters. A record consumed
        // whole therefore returns text.size() + 1.
        rec.push_back(uint8_t(text.size()));
        rec.insert(rec.end(), text.begin(), text.end());
        const uint8_t* end = chat_line(slot, rec.data(), rec.data() + rec.size());
        return end ? long(end - rec.data()) : -1;
    }
};

} // namespace

TEST_F(Chat, AddressingTable)
{
    // What stands before the first colon is compared, without regard to case, with the start of
    // player names and team names. On a match the prefix and colon are cut and the line is shown
    // only if the own slot is meant: "mAr:hi" reaches Marlin in slot 2 as "hi". Without a match
    // the whole line, colon included, goes to all. The text after the colon is not trimmed, hence
    // the two spaces in "BOB:  hi".
    struct {
        const char* label;
        int own_slot;
        int own_colour;
        const char* line;  // from slot 1 (BOB), ended by Enter
        const char* logged;  // nullptr: not shown here
    } cases[] = {
        {"to all", 2, 0, "hello", "BOB: hello"},
        {"name prefix, any case", 2, 0, "mAr:hi", "BOB: hi"},
        {"whole name", 2, 0, "MARLIN: hi", "BOB:  hi"},
        {"name of another player", 3, 0, "mar:hi", nullptr},
        {"longer than the name", 2, 0, "MARLINS:hi", "BOB: MARLINS:hi"},
        {"sender's own name", 2, 0, "bob:hi", nullptr},
        {"team prefix, own team", 2, 8, "re:go", "BOB: go"},
        {"team prefix, other team", 2, 0, "re:go", nullptr},
        {"team of a later slot", 2, 13, "LB:x", "BOB: x"},
        {"team name of no slot", 2, 5, "khaki:x", "BOB: khaki:x"},
        {"grey, the colour of the free slots", 2, 0, "GREY:x", "BOB: x"},
        {"names nobody", 2, 0, "nobody:hi", "BOB: nobody:hi"},
        {"leading colon", 2, 0, ":bob:hi", "BOB: :bob:hi"},
        {"empty line", 2, 0, "", "BOB: "},
    };
    for (const auto& c : cases) {
        logged.clear();
        net_own_slot = c.own_slot;
        player_color[c.own_slot] = c.own_colour;
        EXPECT_GT(send_line(1, std::string(c.line) + "\r"), 0) << c.label;
        if (c.logged) {
            ASSERT_EQ(logged.size(), 1u) << c.label;
            EXPECT_EQ(logged[0], c.logged) << c.label;
        } else {
            EXPECT_TRUE(logged.empty()) << c.label;
        }
        // Room for a full line, the cursor and the terminating zero.
        char line[CHAT_LINE_CHARS + 2];
        chat_line_copy(1, line);
        EXPECT_STREQ(line, "_") << c.label << ": the line is emptied";
        // Puts back the colours from SetUp, since the next row may use another own slot and still
        // relies on slot 3 being LBLUE.
        player_color[c.own_slot] = c.own_slot == 3 ? 13 : 0;
    }
}

TEST_F(Chat, LineEditing)
{
    // Rows with several records show that a slot's line is kept between calls. In "\b\bhx\bi" the
    // first two backspaces find nothing to erase and the third removes the x, leaving "hi". In the
    // last row 40 + 30 characters arrive and the final 6 are lost.
    struct {
        const char* label;
        std::vector<std::string> records;
        const char* line;    // the line afterwards
        const char* logged;  // nullptr: nothing logged
    } cases[] = {
        {"open line shows the cursor", {"ab"}, "ab_", nullptr},
        {"backspace on empty", {"\b\bhx\bi"}, "hi_", nullptr},
        {"across records", {"he", "llo\r"}, "_", "BOB: hello"},
        {"characters after Enter are dropped", {"a\rbc"}, "_", "BOB: a"},
        {"Esc cancels without logging", {"abc\x1b"}, "_", nullptr},
        {"control and high bytes are ignored", {std::string("a\x01\x7f\x80\xff") + "b"}, "a\x7f" "b_", nullptr},
        {"cut at 64", {std::string(40, 'a'), std::string(30, 'b')}, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        chat_reset();
        logged.clear();
        // The whole record is consumed even when its characters are ignored, dropped after Enter
        // or cut, so a reader going on from the returned pointer stays in step.
        for (const auto& r : c.records)
            EXPECT_EQ(send_line(1, r), long(r.size() + 1)) << c.label;
        char line[CHAT_LINE_CHARS + 2];
        chat_line_copy(1, line);
        if (c.line)
            EXPECT_STREQ(line, c.line) << c.label;
        else
            EXPECT_EQ(std::string(line), std::string(40, 'a') + std::string(24, 'b') + "_") << c.label;
        if (c.logged) {
            ASSERT_EQ(logged.size(), 1u) << c.label;
            EXPECT_EQ(logged[0], c.logged) << c.label;
        } else {
            EXPECT_TRUE(logged.empty()) << c.label;
        }
    }
    // This depends on the length case being the last row: its 64 characters are still in slot 1's
    // line, and Enter must log them although the line is full.
    send_line(1, "\r");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), "BOB: " + std::string(40, 'a') + std::string(24, 'b'));
}

TEST_F(Chat, BadRecordsAreRefused)
{
    // The count promises 5 characters but only 2 follow.
    const uint8_t cut[3] = {5, 'a', 'b'};
    EXPECT_EQ(chat_line(1, cut, cut + 3), nullptr);
    const uint8_t ok[2] = {1, 'a'};
    EXPECT_EQ(chat_line(16, ok, ok + 2), nullptr);
    EXPECT_EQ(chat_line(-1, ok, ok + 2), nullptr);
    player_color[1] = 99;  // a colour out of the team table is skipped
    net_own_slot = 1;
    EXPECT_EQ(chat_line(1, ok, ok + 2), ok + 2);
    // The "a" accepted just above is still in the line, so Enter completes "a:x". Its prefix "a"
    // fits no name, which makes the search go on to the team names and past slot 1's colour 99.
    send_line(1, ":x\r");
    char line[CHAT_LINE_CHARS + 2];
    chat_line_copy(1, line);
    EXPECT_STREQ(line, "_");
}

// ---------------------------------------------------------------------------------------------
// The local typing machine.

namespace {

int swallowed = 0;
bool menus_shown = false;
std::vector<std::string> drawn;

// Each call of chat_line(nullptr) is one frame of the typing machine. chat_state goes from 0
// (closed) to 1 when the key is pressed, to 2 when it is released, and back to 0 on Enter or Esc.
class ChatTyping : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        swallowed = 0;
        menus_shown = false;
        net_services.chat.escape_swallow = [] { ++swallowed; };
        net_services.chat.menu_visible = [] { return menus_shown; };
        // The shell's key state and character ring, as the program installs them.
        net_services.chat.chat_key_down = [] { return keyboard_state[ChatKey].load() != 0; };
        net_services.chat.capturing = [] { return char_capture; };
        net_services.chat.capture = [](bool on) { on ? char_capture_on() : char_capture_off(); };
        net_services.chat.next_char = char_ring_get;
        net_services.chat.typing = [](bool on) { chat_typing = on; };
        net_services.chat.draw_line = [](const char* text) { drawn.emplace_back(text); };
        drawn.clear();
        char_capture_off();
        chat_typing = false;
        keyboard_state[ChatKey] = 0;
        // A session is needed so that typed records go to the ring, where take() can read them.
        game_flags = 2;
        net_own_slot = 0;
    }
    void TearDown() override
    {
        // The key state, the capture and the typing flag are program globals, so they are put back
        // here for the tests that follow.
        keyboard_state[ChatKey] = 0;
        char_capture_off();
        chat_typing = false;
        TransportTest::TearDown();
    }
    static void type(const char* s)
    {
        for (; *s; ++s)
            char_ring_put(*s);
    }
};

} // namespace

TEST_F(ChatTyping, OpenTypeAndSend)
{
    keyboard_state[ChatKey] = 1;
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 1);
    EXPECT_TRUE(char_capture);
    EXPECT_FALSE(chat_typing);
    // This character must not become part of the message: the first record below starts with '0'.
    type("t");  // the key's own character
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 1) << "waits for the key's release";
    keyboard_state[ChatKey] = 0;
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 2);
    EXPECT_TRUE(chat_typing);
    type("0123456789abcdefg\r");  // 18 characters: 15 this frame, 3 the next
    chat_line(nullptr);
    EXPECT_EQ(take(), (std::vector<uint8_t>{REC_CHAT, 15, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b',
                                            'c', 'd', 'e'}));
    EXPECT_EQ(chat_state, 2);
    chat_line(nullptr);
    // Enter travels inside the record as 13 and is counted, because the receiving side needs it to
    // finish the line.
    EXPECT_EQ(take(), (std::vector<uint8_t>{REC_CHAT, 3, 'f', 'g', 13}));
    EXPECT_EQ(chat_state, 0);
    EXPECT_FALSE(chat_typing);
    EXPECT_FALSE(char_capture);
    // The swallow hook runs once when the line closes, after Enter as well as after Esc.
    EXPECT_EQ(swallowed, 1);
    chat_line(nullptr);
    EXPECT_EQ(record_ring.count.load(), 0u) << "nothing typed, nothing queued";
}

TEST_F(ChatTyping, EscCancelsAndKeepsTheEscInTheRecord)
{
    keyboard_state[ChatKey] = 1;
    chat_line(nullptr);
    keyboard_state[ChatKey] = 0;
    chat_line(nullptr);
    type("no\x1b");
    chat_line(nullptr);
    // The 27 has to be sent too: it is what makes the receivers discard the characters they
    // already hold.
    EXPECT_EQ(take(), (std::vector<uint8_t>{REC_CHAT, 3, 'n', 'o', 27}));
    EXPECT_EQ(chat_state, 0);
    EXPECT_EQ(swallowed, 1);
}

TEST_F(ChatTyping, TheOpenLineIsDrawnEachFrameUntilItCloses)
{
    keyboard_state[ChatKey] = 1;
    chat_line(nullptr);
    keyboard_state[ChatKey] = 0;
    chat_line(nullptr);
    // Two calls, two drawings: the frame that sees the key pressed already draws, before typing is
    // possible.
    ASSERT_EQ(drawn.size(), 2u);
    EXPECT_EQ(drawn[1], "_");
    type("\x1b");
    chat_line(nullptr);
    EXPECT_EQ(drawn.size(), 2u) << "closed: not drawn";
}

TEST_F(ChatTyping, WithoutTheProgramsHooksTheLineNeverOpens)
{
    // The key is down in the table, but without the hook nothing reads it.
    net_services.chat = {};
    keyboard_state[ChatKey] = 1;
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 0);
    EXPECT_FALSE(char_capture);
}

TEST_F(ChatTyping, DoesNotOpenOverMenusOrATextField)
{
    keyboard_state[ChatKey] = 1;
    menus_shown = true;
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 0);
    // With the menus gone, the capture already in use is the only thing left to keep the line
    // closed.
    menus_shown = false;
    char_capture_on();  // a text field is being edited
    chat_line(nullptr);
    EXPECT_EQ(chat_state, 0);
}
