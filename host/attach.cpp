#include "host/attach.h"

#include "host/board.h"
#include "host/flashimg.h"
#include "host/netdev.h"
#include "host/trace.h"
#include "sim/sim_control.h"

namespace {
void board_start(const SimLocalTime *time, char *text)
{
    board_set_local_time(time);
    if (text != nullptr)
        board_description_text(text);
}
}  // namespace

void host_device_attach()
{
    SimHostHooks hooks{};
    hooks.board_start = board_start;
    hooks.flash_load = flashimg_load;
    hooks.flash_save = flashimg_save;
    hooks.eth_started = netdev_controller_started;
    hooks.eth_sent = netdev_frame_sent;
    hooks.eth_received = netdev_frame_received;
    hooks.eth_flush = netdev_frames_flush;
    hooks.pins_changed = trace_pins_changed;
    sim_set_host_hooks(hooks);
}
