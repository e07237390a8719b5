// Starting an external program from an argument vector, with no shell
// involved: used by the ai module for pgrep, the endpoint server and curl.
#pragma once

#include <sys/types.h>

// Starts argv[0], found on the search path, with the environment of this
// process; standard input on /dev/null, standard output on `stdout_fd` (or
// /dev/null when it is -1) and standard error on /dev/null. No other open
// descriptor of this process reaches the program (the server in particular
// outlives us). `detach` puts it in a session of its own, away from the
// terminal. Returns the child's pid, or -1 when it could not be started.
pid_t spawn_program(const char* const argv[], int stdout_fd, bool detach);
