// Parameter store: block format, the choice of block in every state of the store, load,
// validate and the two deletes.
#include "firmware_fixture.h"

#include "kernel/param.h"
#include "sim/flash.h"

#include <cstring>
#include <string>

namespace {

// Reads the store's state from the raw flash and builds any wanted state through the public calls,
// so that a test can start from a known pair of blocks and check what its own operation made of
// them.
class ParamTest : public FirmwareTest {
protected:
    // One character per block: V validated, T temporary, - erased, ? anything else.
    static std::string store_state()
    {
        std::string s;
        for (uint32_t b : {PARAM_BLOCK_1, PARAM_BLOCK_2}) {
            // One byte that is not 0xFF anywhere in the block is enough to lose the '-'.
            bool erased = true;
            for (uint32_t a = b; a < b + PARAM_BLOCK_SIZE; ++a)
                erased = erased && flash_array[a] == 0xFF;
            bool mark0 = std::memcmp(flash_array + b, "\x55\x55\x55\x55", 4) == 0;
            bool mark1 = std::memcmp(flash_array + b + 16, "\x55\x55\x55\x55", 4) == 0;
            bool open1 = std::memcmp(flash_array + b + 16, "\xff\xff\xff\xff", 4) == 0;
            s += erased ? '-' : mark0 && mark1 ? 'V' : mark0 && open1 ? 'T' : '?';
        }
        return s;
    }
    // Builds a store state from the two-character form above with the API itself; the sets
    // hold reference 4 = `value` (validated) or `value` + 1 (temporary).
    void make_state(const std::string &state, uint8_t value = 0x40)
    {
        uint8_t v = value, t = uint8_t(value + 1);
        if (state == "V-") {
            param_save(4, &v, 1);
        } else if (state == "-V") {
            // A first set always lands in block 1, so block 2 is reached by a second round: T-,
            // V-, VT, -V.
            param_save(4 | PARAM_TEMPORARY, &v, 1);
            param_control(PARAM_VALIDATE);
            param_save(4 | PARAM_TEMPORARY, &v, 1);
            param_control(PARAM_VALIDATE);
        } else if (state == "T-") {
            param_save(4 | PARAM_TEMPORARY, &t, 1);
        } else if (state == "-T") {
            make_state("V-", value);
            param_save(4 | PARAM_TEMPORARY, &t, 1);
            // Goes from V- through VT; dropping the validated block leaves the temporary one alone
            // in block 2.
            param_control(PARAM_DELETE_VALID);
        } else if (state == "VT") {
            make_state("V-", value);
            param_save(4 | PARAM_TEMPORARY, &t, 1);
        } else if (state == "TV") {
            make_state("-V", value);
            param_save(4 | PARAM_TEMPORARY, &t, 1);
        }
        // A failure here leaves only this function; the test is marked failed but its remaining
        // lines still run.
        ASSERT_EQ(store_state(), state);
    }
    // A failed load is recorded as a test failure and returns 0, so expected values should not be
    // 0.
    static uint8_t load(uint16_t reference)
    {
        uint8_t b = 0;
        EXPECT_EQ(param_load(reference, &b, 1), 0) << std::hex << reference;
        return b;
    }
};

TEST_F(ParamTest, an_empty_store_has_no_set)
{
    uint8_t b[24];
    EXPECT_EQ(param_load(4, b, 24), -1);
    EXPECT_EQ(param_load(4 | PARAM_TEMPORARY, b, 24), -1);
    // The result is a block number, 1 or 2, and 0 when there is no such block.
    EXPECT_EQ(param_find_block(true), 0);
    EXPECT_EQ(param_find_block(false), 0);
}

TEST_F(ParamTest, a_temporary_save_on_an_empty_store_uses_block_1)
{
    flash_array[PARAM_BLOCK_2 + 100] = 0x00;  // whatever lay there is erased
    uint8_t net[24];
    for (int i = 0; i < 24; ++i)
        net[i] = uint8_t(0xA0 + i);
    // Reference 4 with the top bit set addresses the temporary set; the bare reference addresses
    // the validated one.
    EXPECT_EQ(param_save(0x8004, net, 24), 0);
    EXPECT_EQ(store_state(), "T-");
    for (int i = 0; i < 24; ++i) {
        // Each stored byte takes a whole 16-byte line after the two mark lines: 0x7C000 + 32 + 16
        // * 4 = 0x7C060. The 24 lines end at 0x7C1E0.
        const uint8_t *line = flash_array + 0x7C060 + 16 * i;
        EXPECT_EQ(line[0], net[i]);
        for (int k = 1; k < 16; ++k)
            EXPECT_EQ(line[k], PARAM_FILL);
    }
    EXPECT_EQ(flash_array[0x7C1E0], 0xFF) << "nothing after the last line";
    EXPECT_EQ(flash_array[0x7C004], 0xFF) << "the mark is 4 bytes";
    EXPECT_EQ(param_find_block(false), 1);
    uint8_t back[24];
    EXPECT_EQ(param_load(0x8004, back, 24), 0);
    EXPECT_EQ(std::memcmp(back, net, 24), 0);
    // A temporary set must stay invisible to a plain load until it is validated.
    EXPECT_EQ(param_load(4, back, 24), -1);

    EXPECT_EQ(param_control(PARAM_VALIDATE), 0);
    EXPECT_EQ(store_state(), "V-");
    uint8_t t = 1;
    param_save(0x8004, &t, 1);
    EXPECT_EQ(param_find_block(false), 2) << "after a validation the next trial goes to block 2";
}

TEST_F(ParamTest, a_byte_saved_into_the_validated_block_programs_one_line_only)
{
    // Only reference 4 is stored so far, so the line of reference 5 is still erased and can be
    // programmed without rewriting the block.
    make_state("V-");
    uint8_t before[PARAM_BLOCK_SIZE];
    std::memcpy(before, flash_array + PARAM_BLOCK_1, sizeof before);
    uint8_t b = 0x99;
    EXPECT_EQ(param_save(5, &b, 1), 0);
    for (uint32_t i = 0; i < PARAM_BLOCK_SIZE; ++i) {
        // Reference 5 lives at 32 + 16 * 5 = 112, so bytes 112-127 are the only ones allowed to
        // change.
        if (i < 112 || i >= 128) {
            EXPECT_EQ(flash_array[PARAM_BLOCK_1 + i], before[i]) << i;
        }
    }
    EXPECT_EQ(flash_array[PARAM_BLOCK_1 + 112], 0x99);
    EXPECT_EQ(load(5), 0x99);
}

// Every cell of the store's state table: store state before, the operation, its result and
// the state after, with where the saved byte can be read back.
struct Cell {
    const char *before;
    const char *operation;  // "plain", "temp", "validate", "delete valid", "delete temp"
    int result;
    const char *after;
    uint16_t read_back;     // reference that must give 0x77 afterwards (0: none)
};

// Adds the table row to the parameter fixture; each row runs as a test of its own with a fresh
// fixture object.
class StateTable : public ParamTest, public ::testing::WithParamInterface<Cell> {};

TEST_P(StateTable, gives_the_right_block_and_result)
{
    const Cell &c = GetParam();
    make_state(c.before);
    // Both the value and reference 10 differ from what make_state() stores (0x40 or 0x41 at
    // reference 4), so reading 0x77 back proves that this operation wrote it.
    uint8_t b = 0x77;
    std::string op = c.operation;
    // The last branch has no comparison: a row with a misspelt operation would run the temporary
    // delete.
    int r = op == "plain"          ? param_save(10, &b, 1)
            : op == "temp"         ? param_save(10 | PARAM_TEMPORARY, &b, 1)
            : op == "validate"     ? param_control(PARAM_VALIDATE)
            : op == "delete valid" ? param_control(PARAM_DELETE_VALID)
                                   : param_control(PARAM_DELETE_TEMPORARY);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(store_state(), c.after);
    if (c.read_back != 0) {
        EXPECT_EQ(load(c.read_back), 0x77);
    }
}

// Every row with result -1 keeps its state, and no state has two blocks of the same kind. A save
// goes to the block of its own kind if there is one, otherwise to the other block: T- with a plain
// save becomes TV. Validating VT turns block 2 into the validated block and erases block 1, giving
// -V.
INSTANTIATE_TEST_SUITE_P(
    EveryCell, StateTable,
    ::testing::Values(
        Cell{"--", "plain", 0, "V-", 10}, Cell{"--", "temp", 0, "T-", 10 | PARAM_TEMPORARY},
        Cell{"--", "validate", -1, "--", 0}, Cell{"--", "delete valid", -1, "--", 0},
        Cell{"--", "delete temp", -1, "--", 0},
        // validated only, in either block
        Cell{"V-", "plain", 0, "V-", 10}, Cell{"-V", "plain", 0, "-V", 10},
        Cell{"V-", "temp", 0, "VT", 10 | PARAM_TEMPORARY},
        Cell{"-V", "temp", 0, "TV", 10 | PARAM_TEMPORARY},
        Cell{"V-", "validate", -1, "V-", 0}, Cell{"V-", "delete valid", 0, "--", 0},
        Cell{"-V", "delete valid", 0, "--", 0}, Cell{"V-", "delete temp", -1, "V-", 0},
        // validated and temporary
        Cell{"VT", "plain", 0, "VT", 10}, Cell{"TV", "plain", 0, "TV", 10},
        Cell{"VT", "temp", 0, "VT", 10 | PARAM_TEMPORARY},
        Cell{"TV", "temp", 0, "TV", 10 | PARAM_TEMPORARY},
        Cell{"VT", "validate", 0, "-V", 0}, Cell{"TV", "validate", 0, "V-", 0},
        Cell{"VT", "delete valid", 0, "-T", 0}, Cell{"TV", "delete valid", 0, "T-", 0},
        Cell{"VT", "delete temp", 0, "V-", 0}, Cell{"TV", "delete temp", 0, "-V", 0},
        // temporary only
        Cell{"T-", "plain", 0, "TV", 10}, Cell{"-T", "plain", 0, "VT", 10},
        Cell{"T-", "temp", 0, "T-", 10 | PARAM_TEMPORARY},
        Cell{"T-", "validate", 0, "V-", 0}, Cell{"-T", "validate", 0, "-V", 0},
        Cell{"T-", "delete valid", -1, "T-", 0}, Cell{"T-", "delete temp", 0, "--", 0},
        Cell{"-T", "delete temp", 0, "--", 0}));

TEST_F(ParamTest, validation_makes_the_trial_values_the_ones_in_force)
{
    // The validated set holds 0x40 and the trial set 0x41 at the same reference, which tells them
    // apart.
    make_state("VT");
    EXPECT_EQ(load(4), 0x40);
    EXPECT_EQ(load(4 | PARAM_TEMPORARY), 0x41);
    EXPECT_EQ(param_control(PARAM_VALIDATE), 0);
    EXPECT_EQ(load(4), 0x41);
    uint8_t b;
    EXPECT_EQ(param_load(4 | PARAM_TEMPORARY, &b, 1), -1);
}

TEST_F(ParamTest, unknown_operations_and_references_beyond_the_block_are_refused)
{
    make_state("V-");
    for (uint8_t op : {0, 4, 0xFF})
        EXPECT_EQ(param_control(op), -1) << int(op);
    uint8_t data[8] = {};
    // A block has (4096 - 32) / 16 = 254 references, 0-253. Four bytes from 250 end exactly at
    // 253, whose line starts at 32 + 16 * 253 = 4080; from 251 they would need 254.
    EXPECT_EQ(param_save(250, data, 4), 0) << "the last line of the block";
    EXPECT_EQ(flash_array[PARAM_BLOCK_1 + 4080], 0);
    EXPECT_EQ(param_save(251, data, 4), -1);
    EXPECT_EQ(param_load(0x7FFF, data, 8), -1);
    EXPECT_EQ(flash_array[PARAM_BLOCK_2], 0xFF) << "nothing spilled into block 2";
}

TEST_F(ParamTest, writing_a_stored_byte_again_rewrites_the_block_keeping_the_others)
{
    make_state("VT");
    uint8_t user[158];
    for (int i = 0; i < 158; ++i)
        user[i] = uint8_t(i);
    // Covers references 28-185, so reference 4 lies outside the saved range and must be carried
    // over by any rewrite.
    param_save(0x1C | PARAM_TEMPORARY, user, 158);
    // A second save of the same trial set with one changed byte: the lines are programmed.
    user[100] = 0xEE;
    // Only reference 128 changes, but its line is already programmed and cannot be programmed
    // again. The block has to be erased and written back with the old bytes and the new one
    // merged.
    EXPECT_EQ(param_save(0x1C | PARAM_TEMPORARY, user, 158), 0);
    EXPECT_EQ(store_state(), "VT");
    uint8_t back[158];
    EXPECT_EQ(param_load(0x1C | PARAM_TEMPORARY, back, 158), 0);
    EXPECT_EQ(std::memcmp(back, user, 158), 0);
    EXPECT_EQ(load(4 | PARAM_TEMPORARY), 0x41) << "the block's other bytes survive";
    EXPECT_EQ(load(4), 0x40) << "the validated set is untouched";

    // The same bytes again need no programming at all.
    uint8_t before[PARAM_BLOCK_SIZE];
    std::memcpy(before, flash_array + PARAM_BLOCK_2, sizeof before);
    EXPECT_EQ(param_save(0x1C | PARAM_TEMPORARY, user, 158), 0);
    EXPECT_EQ(std::memcmp(before, flash_array + PARAM_BLOCK_2, sizeof before), 0);

    // And into the validated block.
    uint8_t v = 0x55;
    // Reference 4 already holds 0x40, so this forces the same rewrite on block 1; the marks must
    // come back too for the state to stay VT.
    EXPECT_EQ(param_save(4, &v, 1), 0);
    EXPECT_EQ(load(4), 0x55);
    EXPECT_EQ(store_state(), "VT");
}

TEST_F(ParamTest, a_plain_save_after_an_unfinished_block_starts_it_afresh)
{
    make_state("T-");
    // Block 2 now has no mark yet is not erased, and the stray byte sits in the very line
    // reference 4 needs. Without an erase before the save, that line would be programmed twice.
    flash_array[PARAM_BLOCK_2 + 32 + 16 * 4] = 0x12;  // a stray line where the new set goes
    uint8_t v = 0x66;
    EXPECT_EQ(param_save(4, &v, 1), 0);
    EXPECT_EQ(store_state(), "TV");
    EXPECT_EQ(load(4), 0x66);
}

}  // namespace
