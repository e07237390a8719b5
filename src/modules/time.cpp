// The time module: time (wall-clock seconds) and sleep.
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "module_internal.h"

namespace {

Value time_time(int32_t argc, Value* args) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return val_float(static_cast<double>(now.tv_nsec) / 1000000000.0 + static_cast<double>(now.tv_sec));
}

// Sleeps for the given seconds; 0, negative, NaN, non-numeric or no argument
// return at once. The microsecond count saturates at 2^32 - 1.
Value time_sleep(int32_t argc, Value* args) {
    double seconds = arg_number(argc, args, 0);
    if (!(seconds > 0)) return val_null();
#ifdef ORVI_FUZZ_INERT
    // Fuzz builds never wait.
    return val_null();
#endif
    double micros = seconds * 1000000.0;
    uint32_t count = micros >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(micros);
    // Whatever the script printed shows before the pause.
    orvi_flush_stdout();
    // usleep may refuse counts of a million or more, so the same microsecond
    // count goes to nanosleep, resumed after an interrupting signal.
    timespec wait{static_cast<time_t>(count / 1000000u), static_cast<long>(count % 1000000u) * 1000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    return val_null();
}

}  // namespace

void time_module_fill(ValueDict* members) {
    module_add_fn(members, "time", time_time);
    module_add_fn(members, "sleep", time_sleep);
}
