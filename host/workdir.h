// The work directory that holds the simulator's files (flash image, NIC.ini, capture and
// script files, board picture).
#pragma once

#include <string>

void host_set_workdir(const std::string &dir);
const std::string &host_workdir();
// `name` inside the work directory.
std::string host_path(const char *name);
