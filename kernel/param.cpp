#include "kernel/param.h"

#include "kernel/bytes.h"
#include "kernel/text.h"
#include "sim/flash.h"

namespace {

constexpr uint32_t LINE = FLASH_LINE_SIZE;

uint32_t word_at(uint32_t address)
{
    uint8_t word[4];
    flash_read(address, word, sizeof word);
    return get_le32(word);
}

bool block_in_use(uint32_t b) { return word_at(b) == PARAM_MARK; }

bool block_validated(uint32_t b) { return block_in_use(b) && word_at(b + LINE) == PARAM_MARK; }

bool block_temporary(uint32_t b) { return block_in_use(b) && word_at(b + LINE) == 0xFFFFFFFF; }

uint32_t line_address(uint32_t b, uint16_t reference)
{
    return b + PARAM_DATA_OFFSET + LINE * uint32_t(reference);
}

bool references_fit(uint16_t reference, uint16_t length)
{
    return uint32_t(reference) + length <= PARAM_REFERENCES;
}

enum LineState : uint8_t { LINE_ERASED, LINE_HOLDS_VALUE, LINE_HOLDS_OTHER };

LineState line_state(uint32_t address, uint8_t value)
{
    uint8_t line[LINE];
    flash_read(address, line, LINE);
    bool erased = true;
    bool same = line[0] == value;
    for (uint32_t i = 0; i < LINE; ++i) {
        erased = erased && line[i] == 0xFF;
        if (i > 0)
            same = same && line[i] == PARAM_FILL;
    }
    return erased ? LINE_ERASED : same ? LINE_HOLDS_VALUE : LINE_HOLDS_OTHER;
}

// Writes 16-byte lines through the page buffer. The buffer carries waiting bytes into
// whatever page the next write names, so it is flushed before a line of another page.
struct LineWriter {
    uint32_t pending_page;  // page whose lines wait in the buffer
    bool pending;
};

void lines_flush(LineWriter *out)
{
    flash_write(0, nullptr, 0);
    out->pending = false;
}

void lines_write(LineWriter *out, uint32_t address, const uint8_t *line)
{
    uint32_t page = address & ~uint32_t(FLASH_PAGE_SIZE - 1);
    if (out->pending && page != out->pending_page)
        lines_flush(out);
    flash_write(address, line, LINE);
    // A line that ends its page makes the buffer program itself.
    out->pending = (address + LINE) % FLASH_PAGE_SIZE != 0;
    out->pending_page = page;
}

void write_value(LineWriter *out, uint32_t address, uint8_t value)
{
    uint8_t line[LINE];
    mem_fill(line, PARAM_FILL, LINE);
    line[0] = value;
    lines_write(out, address, line);
}

void write_marks(LineWriter *out, uint32_t b, bool temporary, bool force)
{
    uint8_t line[LINE];
    mem_fill(line, 0xFF, LINE);
    put_le32(line, PARAM_MARK);
    if (force || !block_in_use(b))
        lines_write(out, b, line);
    if (!temporary && (force || word_at(b + LINE) != PARAM_MARK))
        lines_write(out, b + LINE, line);
    lines_flush(out);
}

// A byte already stored in the block with another value cannot be programmed again: the
// block is read, erased and written anew with the new bytes in place. A block that was not
// in use keeps none of its old lines.
void rewrite_block(uint32_t b, uint16_t reference, const uint8_t *data, uint16_t length,
                   bool temporary)
{
    uint8_t values[PARAM_REFERENCES];
    uint8_t present[PARAM_REFERENCES];
    bool keep = block_in_use(b);
    for (uint16_t r = 0; r < PARAM_REFERENCES; ++r) {
        present[r] = 0;
        if (!keep)
            continue;
        uint8_t line[LINE];
        flash_read(line_address(b, r), line, LINE);
        values[r] = line[0];
        present[r] = line_state(line_address(b, r), line[0]) == LINE_HOLDS_VALUE;
    }
    for (uint16_t i = 0; i < length; ++i) {
        values[reference + i] = data[i];
        present[reference + i] = 1;
    }
    flash_erase(b, PARAM_BLOCK_SIZE);
    LineWriter out{0, false};
    for (uint16_t r = 0; r < PARAM_REFERENCES; ++r) {
        if (present[r])
            write_value(&out, line_address(b, r), values[r]);
    }
    lines_flush(&out);
    write_marks(&out, b, temporary, true);
}

void write_block(uint8_t block, uint16_t reference, const uint8_t *data, uint16_t length,
                 bool temporary)
{
    uint32_t b = param_block_address(block);
    for (uint16_t i = 0; i < length; ++i) {
        if (line_state(line_address(b, reference + i), data[i]) == LINE_HOLDS_OTHER) {
            rewrite_block(b, reference, data, length, temporary);
            return;
        }
    }
    LineWriter out{0, false};
    for (uint16_t i = 0; i < length; ++i) {
        uint32_t address = line_address(b, reference + i);
        // A line that holds the value already needs no programming (and must not get it).
        if (line_state(address, data[i]) == LINE_ERASED)
            write_value(&out, address, data[i]);
    }
    // The marks lie in the block's first page; waiting bytes of a later page go out first.
    write_marks(&out, b, temporary, false);
}

// The file system keeps the unfinished page of a file in the page buffer between its
// writes. The store's lines must neither carry those bytes into a parameter page nor
// program them early, so the buffer is set aside while the store writes.
struct PageBufferAside {
    uint8_t bytes[FLASH_PAGE_SIZE];
    uint32_t page_address;
};

void page_buffer_set_aside(PageBufferAside *aside)
{
    aside->page_address = flash_page_address;
    mem_copy(aside->bytes, flash_page_buffer, FLASH_PAGE_SIZE);
    mem_fill(flash_page_buffer, 0xFF, FLASH_PAGE_SIZE);
}

void page_buffer_restore(const PageBufferAside *aside)
{
    mem_copy(flash_page_buffer, aside->bytes, FLASH_PAGE_SIZE);
    flash_page_address = aside->page_address;
}

void erase_block(uint8_t block) { flash_erase(param_block_address(block), PARAM_BLOCK_SIZE); }

}  // namespace

uint32_t param_block_address(uint8_t block) { return block == 2 ? PARAM_BLOCK_2 : PARAM_BLOCK_1; }

uint8_t param_find_block(bool validated)
{
    for (uint8_t block = 1; block <= 2; ++block) {
        uint32_t b = param_block_address(block);
        if (validated ? block_validated(b) : block_temporary(b))
            return block;
    }
    return 0;
}

int16_t param_save(uint16_t reference, const void *data, uint16_t length)
{
    bool temporary = (reference & PARAM_TEMPORARY) != 0;
    reference &= uint16_t(~PARAM_TEMPORARY);
    if (!references_fit(reference, length))
        return -1;
    uint8_t v = param_find_block(true);
    uint8_t t = param_find_block(false);
    uint8_t target;
    if (!temporary) {
        target = v != 0 ? v : t != 0 ? uint8_t(3 - t) : 0;
    } else {
        target = v != 0 ? uint8_t(3 - v) : t;
    }
    if (target == 0) {
        // An empty store starts in block 1.
        erase_block(1);
        erase_block(2);
        target = 1;
    }
    PageBufferAside aside;
    page_buffer_set_aside(&aside);
    write_block(target, reference, static_cast<const uint8_t *>(data), length, temporary);
    page_buffer_restore(&aside);
    return 0;
}

int16_t param_load(uint16_t reference, void *destination, uint16_t length)
{
    bool temporary = (reference & PARAM_TEMPORARY) != 0;
    reference &= uint16_t(~PARAM_TEMPORARY);
    if (!references_fit(reference, length))
        return -1;
    uint8_t block = param_find_block(!temporary);
    if (block == 0)
        return -1;
    uint32_t b = param_block_address(block);
    uint8_t *out = static_cast<uint8_t *>(destination);
    for (uint16_t i = 0; i < length; ++i)
        flash_read(line_address(b, reference + i), out + i, 1);
    return 0;
}

int16_t param_control(uint8_t operation)
{
    switch (operation) {
    case PARAM_DELETE_VALID:
    case PARAM_DELETE_TEMPORARY: {
        uint8_t block = param_find_block(operation == PARAM_DELETE_VALID);
        if (block == 0)
            return -1;
        erase_block(block);
        return 0;
    }
    case PARAM_VALIDATE: {
        uint8_t block = param_find_block(false);
        if (block == 0)
            return -1;
        erase_block(uint8_t(3 - block));
        PageBufferAside aside;
        page_buffer_set_aside(&aside);
        LineWriter out{0, false};
        write_marks(&out, param_block_address(block), false, false);
        page_buffer_restore(&aside);
        return 0;
    }
    default:
        return -1;
    }
}

void param_reset_state() {}
