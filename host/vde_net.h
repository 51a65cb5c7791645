// Virtual Distributed Ethernet: a frame back end on libvdeplug 4. One URL names the network:
// a switch (vde:///path, or a bare path), a LAN spread over a multicast network
// (vxvde://GROUP), a persistent tap (tap://NAME), a user-mode NAT for the whole switch
// (slirp://), and whatever else vdeplug has a module for. Needs no root for any of them but
// a tap that root has not made beforehand.
//
// Threads: connect, open and close on the main thread (or inside a simulator command); the
// device sends from whichever thread runs it; one receive thread sleeps in poll() on the
// connection's data descriptor and a wake-up descriptor, and delivers through NetDelivery.
#pragma once

#include <memory>
#include <string>

#include "host/netdev.h"

// What --net vde:TEXT opens: TEXT itself when it names a module (MODULE://...), otherwise
// the switch at the path TEXT. Empty for an empty TEXT.
std::string vde_url_of(const std::string &text);

// Opens the network at the start of a run, so that a URL that cannot be opened ends the run
// before it begins. False with the reason in `error` (one phrase, no URL). The connection is
// kept for the back end that vde_backend makes for the same URL.
bool vde_connect(const std::string &url, std::string &error);

// The back end for `url`: it takes the connection vde_connect opened, or opens one itself
// when the controller starts. It stays connected while closed (playback), so that the
// switch port and its place in the switch's tables stay; frames that arrive meanwhile are
// dropped, as on an interface nobody reads.
std::unique_ptr<NetBackend> vde_backend(const std::string &url);

// Frames the receive threads handed over, frames sent, and frames lost because the network
// took none for too long; for tests.
struct VdeCounters {
    uint64_t received;
    uint64_t sent;
    uint64_t dropped;
};
VdeCounters vde_counters();
