// libFuzzer target: arbitrary scripts through the compiler and the machine, in the
// inert build (no programs, files, waits or input), within a step and memory
// budget.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_run(data, size, FUZZ_EVALUATE);
    return 0;
}
