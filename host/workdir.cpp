#include "host/workdir.h"

namespace {
std::string workdir = ".";
}

void host_set_workdir(const std::string &dir) { workdir = dir.empty() ? "." : dir; }

const std::string &host_workdir() { return workdir; }

std::string host_path(const char *name) { return workdir + "/" + name; }
