// libFuzzer target: arbitrary bytes through the lexer and the parser; the
// tree is released afterwards.
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_run(data, size, FUZZ_PARSE);
    return 0;
}
