// qalmore-flash: builds and inspects the simulator's flash images.
#include "tools/flash_tool.h"

int main(int argc, char **argv) { return flash_tool_main(argc, argv); }
