// qalmore-flash as a function, so that tests can run it in-process.
#pragma once

// Runs one command line (argv[0] is the program name). Returns the exit status.
int flash_tool_main(int argc, char **argv);
