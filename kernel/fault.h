// Firmware faults: conditions that on the real device are configuration or programming
// errors (heap exhausted, unbalanced irq_enable, flash misuse). They are not reported to
// callers; the simulation stops at once.
#pragma once

// Prints "firmware fault: <what>" on standard error and ends the process with status 3.
[[noreturn]] void firmware_fault(const char *what);
