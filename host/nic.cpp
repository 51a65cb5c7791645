#include "host/nic.h"

std::atomic<bool> nic_sending{false};
