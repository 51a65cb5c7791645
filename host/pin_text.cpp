/*
 * Answers what a port bit is called on the package and what it is doing now. The fixed pin texts
 * are the base: on first use a table of function names is parsed from them, with two correction
 * lists for pins whose text does not give the code order. The current function code of each pin is
 * kept in a byte array that pin_function_codes_take replaces as a whole. pin_description_text
 * joins these with the live direction and function bits of port_views into one line. Port and bit
 * arguments are used as indexes unchecked, so callers must keep to ports 0 to 4 and bits 0 to 31.
 */
#include "host/pin_text.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "host/port_view.h"

namespace {

// Package pins of the 144-pin LPC23XX and their alternate functions, by port and bit.
constexpr const char *PIN_TEXTS[5][32] = {
    {  // port 0
        "66 {P0.0/RD1/TXD3/SDA1}",
        "67 {P0.1/TD1/RXD3/SCL1}",
        "141 {P0.2/TXD0}",
        "142 {P0.3/RXD0}",
        "116 {P0.4/I2SRX_CLK/RD2/CAP2.0}",
        "115 {P0.5/I2SRX_WS/TD2/CAP2.1}",
        "113 {P0.6/I2SRX_SDA/SSEL1/MAT2.0}",
        "112 {P0.7/I2STX_CLK/SCK1/MAT2.1}",
        "111 {P0.8/I2STX_WS/MISO1/MAT2.2}",
        "109 {P0.9/I2STX_SDA/MOSI1/MAT2.3}",
        "69 {P0.10/TXD2/SDA2/MAT3.0}",
        "70 {P0.11/RXD2/SCL2/MAT3.1}",
        "29 {P0.12/MISO1/AD0.6}",
        "32 {P0.13/U2UP_LED/MOSI1/AD0.7}",
        "48 {P0.14/U2CONNECT/SSEL1}",
        "89 {P0.15/TXD1/SCK0/SCK}",
        "90 {P0.16/RXD1/SSEL0/SSEL}",
        "87 {P0.17/CTS1/MISO0/MISO}",
        "86 {P0.18/DCD1/MOSI0/MOSI}",
        "85 {P0.19/DSR1/MCICLK/SDA1}",
        "83 {P0.20/DTR1/MCICMD/SCL1}",
        "82 {P0.21/RI1/MCIPWR/RD1}",
        "80 {P0.22/RTS1/MCIDAT0/TD1}",
        "13 {P0.23/AD0.0/I2SRX_CLK/CAP3.0}",
        "11 {P0.24/AD0.1/I2SRX_WS/CAP3.1}",
        "10 {P0.25/AD0.2/I2SRX_SDA/TXD3}",
        "8 {P0.26/AD0.3/AOUT/RXD3}",
        "35 {P0.27/SDA0}",
        "34 {P0.28/SCL0}",
        "42 {P0.29/U1D+}",
        "43 {P0.30/U1D-}",
        "36 {P0.31/U2D+}",
    },
    {  // port 1
        "136 {P1.0/ENET_TXD0}",
        "135 {P1.1/ENET_TXD1}",
        "NA",
        "NA",
        "133 {P1.4/ENET_TX_EN}",
        "NA",
        "NA",
        "NA",
        "132 {P1.8/ENET_CRS}",
        "131 {P1.9/ENET_RXD0}",
        "129 {P1.10/ENET_RXD1}",
        "NA",
        "NA",
        "NA",
        "128 {P1.14/ENET_RX_ER}",
        "126 {P1.15/ENET_REF_CLK}",
        "125 {P1.16/ENET_MDC}",
        "123 {P1.17/ENET_MDIO}",
        "46 {P1.18/U1UP_LED/PWM1.1/CAP1.0}",
        "47 {P1.19/CAP1.1}",
        "49 {P1.20/PWM1.2/SCK0}",
        "50 {P1.21/PWM1.3/SSEL0}",
        "51 {P1.22/MAT1.0}",
        "53 {P1.23/PWM1.4/MISO0}",
        "54 {P1.24/PWM1.5/MOSI0}",
        "56 {P1.25/MAT1.1}",
        "57 {P1.26/PWM1.6/CAP0.0}",
        "61 {P1.27/CAP0.1}",
        "63 {P1.28/PCAP1.0/MAT0.0}",
        "64 {P1.29/PCAP1.1/MAT0.1}",
        "30 {P1.30/VBUS/AD0.4}",
        "28 {P1.31/SCK1/AD0.5}",
    },
    {  // port 2
        "107 {P2.0/PWM1.1/TXD1/TRACECLK}",
        "106 {P2.1/PWM1.2/RXD1/PIPESTAT0}",
        "105 {P2.2/PWM1.3/CTS1/PIPESTAT1}",
        "100 {P2.3/PWM1.4/DCD1/PIPESTAT2}",
        "99 {P2.4/PWM1.5/DSR1/TRACESYNC}",
        "97 {P2.5/PWM1.6/DTR1/TRACEPKT0}",
        "96 {P2.6/PCAP1.0/RI1/TRACEPKT1}",
        "95 {P2.7/RD2/RTS1/TRACEPKT2}",
        "93 {P2.8/TD2/TXD2/TRACEPKT3}",
        "92 {P2.9/U1CONNECT/RXD2/EXTIN0}",
        "76 {P2.10/EINT0}",
        "75 {P2.11/EINT1/MCIDAT1/I2STX_CLK}",
        "73 {P2.12/EINT2/MCIDAT2/I2STX_WS}",
        "71 {P2.13/EINT3/MCIDAT3/I2STX_SDA}",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
    },
    {  // port 3
        "137 {P3.0/D0}",
        "140 {P3.1/D1}",
        "144 {P3.2/D2}",
        "2 {P3.3/D3}",
        "9 {P3.4/D4}",
        "12 {P3.5/D5}",
        "16 {P3.6/D6}",
        "19 {P3.7/D7}",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "45 {P3.23/CAP0.0/PCAP1.0}",
        "40 {P3.24/CAP0.1/PWM1.1}",
        "39 {P3.25/MAT0.0/PWM1.2}",
        "38 {P3.26/MAT0.1/PWM1.3}",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
    },
    {  // port 4
        "52 {P4.0/A0}",
        "55 {P4.1/A1}",
        "58 {P4.2/A2}",
        "68 {P4.3/A3}",
        "72 {P4.4/A4}",
        "74 {P4.5/A5}",
        "78 {P4.6/A6}",
        "84 {P4.7/A7}",
        "88 {P4.8/A8}",
        "91 {P4.9/A9}",
        "94 {P4.10/A10}",
        "101 {P4.11/A11}",
        "104 {P4.12/A12}",
        "108 {P4.13/A13}",
        "110 {P4.14/A14}",
        "120 {P4.15/A15}",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "NA",
        "127 {P4.24/OE}",
        "124 {P4.25/WE}",
        "NA",
        "NA",
        "118 {P4.28/MAT2.0/TXD3}",
        "122 {P4.29/MAT2.1/RXD3}",
        "130 {P4.30/CS0}",
        "130 {P4.31/CS1}",
    },
};

// Replaces the names of codes 1 to 3 outright, so an entry may also hold names that the pin's text
// lacks, such as PCK2 on P0.30 or A24 on P4.24.
struct FunctionException {
    int port;
    int bit;
    const char *names[3];  // codes 1, 2, 3
};

// Pins whose function codes do not follow the order of the names in their text.
constexpr FunctionException FUNCTION_EXCEPTIONS[] = {
    {0, 12, {"INVALID", "MISO1", "AD0.6"}},
    {0, 14, {"U2CONNECT", "INVALID", "SSEL1"}},
    {0, 30, {"U1D-", "PCK2", "INVALID"}},
    {1, 19, {"INVALID", "INVALID", "CAP1.1"}},
    {1, 22, {"INVALID", "INVALID", "MAT1.0"}},
    {1, 25, {"INVALID", "INVALID", "MAT1.1"}},
    {1, 27, {"INVALID", "INVALID", "CAP0.1"}},
    {4, 24, {"A24", "OE", "INVALID"}},
    {4, 25, {"A25", "WE", "INVALID"}},
};

// Pins whose code 1 is unused and whose codes 2 and 3 are the two names of their text.
constexpr struct {
    // A position is enough here, as the names are taken from the text. P1.20 reads PWM1.2 then
    // SCK0, which would be codes 1 and 2 and become codes 2 and 3.
    int port;
    int bit;
} SHIFTED_BY_ONE[] = {
    {1, 20}, {1, 21}, {1, 23}, {1, 24}, {1, 26}, {1, 28}, {1, 29}, {1, 30}, {1, 31},
    {3, 23}, {3, 24}, {3, 25}, {3, 26}, {4, 28}, {4, 29},
};

// Indexed as pins[port][bit][code]. Code 0 is "Q" for every position, and a code without a
// function holds "INVALID".
struct FunctionNames {
    std::array<std::array<std::string, 4>, 32> pins[5];
};

FunctionNames build_function_names()
{
    FunctionNames t;
    for (int port = 0; port < 5; ++port) {
        for (int bit = 0; bit < 32; ++bit) {
            std::array<std::string, 4> &names = t.pins[port][bit];
            // Filled in before parsing so that "NA" positions, and pins with fewer than three
            // alternate names, still have text for all four codes.
            names = {"Q", "INVALID", "INVALID", "INVALID"};
            std::string text = PIN_TEXTS[port][bit];
            size_t open = text.find('{');
            size_t close = text.find('}');
            if (open == std::string::npos || close == std::string::npos)
                continue;  // "NA"
            // The first name is the pin's own; the ones after it are codes 1, 2, 3.
            std::string inner = text.substr(open + 1, close - open - 1);
            // In "P0.0/RD1/TXD3/SDA1" the first slash is at 4 and the next at 8, so code 1 gets
            // the three characters from 5, "RD1". The last name has no slash after it and takes
            // the rest. The limit on `code` keeps the writes inside the four entries should a text
            // ever list more names.
            size_t at = inner.find('/');
            int code = 1;
            while (at != std::string::npos && code <= 3) {
                size_t next = inner.find('/', at + 1);
                names[code++] = inner.substr(at + 1, next == std::string::npos
                                                         ? std::string::npos
                                                         : next - at - 1);
                at = next;
            }
            // The right-hand list copies names[1] and names[2] before the assignment overwrites
            // them. The old names[3] is dropped, which loses nothing because the pins listed have
            // two alternate names.
            for (const auto &s : SHIFTED_BY_ONE)
                if (s.port == port && s.bit == bit)
                    names = {"Q", "INVALID", names[1], names[2]};
            // Runs last, so an exception would win over the parsed and the shifted names alike.
            for (const FunctionException &e : FUNCTION_EXCEPTIONS)
                if (e.port == port && e.bit == bit)
                    names = {"Q", e.names[0], e.names[1], e.names[2]};
        }
    }
    return t;
}

// Built once, on the first call, and never changed afterwards. pin_function_name hands out
// pointers into these strings, so altering the table later could leave callers with dangling text.
const FunctionNames &function_names()
{
    static const FunctionNames names = build_function_names();
    return names;
}

// One code per pin at port * 32 + bit, so P1.4 is at 36. Being static it starts as zeros, and
// every pin has code 0 until a table is taken.
uint8_t function_codes[5 * 32];

}  // namespace

// Clears the codes only; the name table is constant and stays built.
void pin_text_reset_state() { std::memset(function_codes, 0, sizeof function_codes); }

const char *pin_text(int port, int bit) { return PIN_TEXTS[port][bit]; }

// The result points into the static table and must not be freed. As `code` is unsigned, one
// comparison catches every value outside 0 to 3.
const char *pin_function_name(int port, int bit, unsigned code)
{
    if (code > 3)
        return "??";
    return function_names().pins[port][bit][code].c_str();
}

void pin_function_codes_take(const uint8_t *table)
{
    std::memcpy(function_codes, table, sizeof function_codes);
}

unsigned pin_function_code(int port, int bit) { return function_codes[port * 32 + bit]; }

// Columns run from the high bit down, so column 0 is bit 31 and column 31 is bit 0. For port 0,
// column 31, the line starts "Port 0 Bit 0 Pin: 66 {P0.0/RD1/TXD3/SDA1}".
std::string pin_description_text(int port, int column)
{
    int bit = 31 - column;
    char head[32];
    std::snprintf(head, sizeof head, "Port %d Bit %i Pin: ", port, bit);
    std::string line = head;
    line += PIN_TEXTS[port][bit];
    // A position without a pin has no state worth showing, so the line ends here. The text is
    // compared by content, because equal literals need not share an address.
    if (std::strcmp(PIN_TEXTS[port][bit], "NA") == 0)
        return line;
    // The unsigned constant matters for bit 31, where the mask is 0x80000000 and does not fit a
    // signed int.
    uint32_t mask = 1u << bit;
    const PortView &view = port_views[port];
    // A set function bit takes precedence over the direction. The bit comes from port_views but
    // the code from function_codes, which is filled separately, so the name is as recent as the
    // last table taken. With code 1, P0.0 ends in " RD1".
    if ((view.functions & mask) != 0) {
        line += ' ';
        line += pin_function_name(port, bit, pin_function_code(port, bit));
    } else {
        line += (view.directions & mask) != 0 ? " Output" : " Input";
    }
    return line;
}
