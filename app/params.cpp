#include "app/params.h"

NetworkParameters network_params;

void params_reset_state() { network_params = NetworkParameters{}; }

// Placeholder until the parameter store lands: the factory values.
void app_load_network_parameters()
{
    network_params = NetworkParameters{0x0018, {0, 0, 0, 0, 0, 0}, {192, 168, 0, 3},
                                       {255, 255, 254, 0}, {192, 168, 0, 1}, {192, 168, 0, 1}};
    network_params.flags |= 0x0004;
}
