// Capture-file playback: the frames of a capture file (pcap in either byte order with
// micro- or nanosecond stamps, or pcapng, read through libpcap) fed to the device one per
// main-loop pass at most, paced by the capture's own time stamps. The live network is
// closed while it plays and opened again when the file is exhausted.
#pragma once

#include <cstdint>
#include <string>

constexpr const char *CAPTURE_PLAYBACK_FILE = "ethernet.eth";  // in the work directory
constexpr uint32_t CAPTURE_PASS_US = 50000;                    // one main-loop pass
constexpr uint32_t CAPTURE_FRAME_BUFFER = 1997;                // longest record played

// Where the played frames go and what happens to the live network meanwhile. The default
// is the device's network back end, whichever it is; tests put their own.
struct PlaybackHooks {
    void (*inject)(const uint8_t *frame, uint16_t length);
    void (*close_live)();
    void (*reopen_live)();
};
// Null puts the network's back.
void playback_set_hooks(const PlaybackHooks *hooks);

// The file that later starts play (--play FILE); empty means ethernet.eth in the work
// directory. A missing default file plays nothing without a word; any other file that
// cannot be played is named on standard error.
void playback_set_file(const std::string &path);

// A start request (the window's Play item, --play): closes the live network and plays the
// file from its beginning. Ignored while a playback runs.
void playback_start();
// Start flag 1: the start request's half; 0: the main loop's call after every tick.
void capture_playback_step(int start);
// 0 = playback ended, 1 = a frame was injected or nothing waits, N > 1 = wait N passes.
uint32_t capture_read_record();
// Passes to wait before a record stamped (seconds, microseconds), at least 1; the first
// record of a playback is due at once.
uint32_t capture_delay(uint32_t seconds, uint32_t microseconds);

bool playback_running();
void playback_reset_state();
