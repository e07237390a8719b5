// The shared part of the fuzz targets: runs one input through the front end
// (and, for the evaluator target, the evaluator) in the inert build, with a
// step and memory budget, and comes back whatever the input does.
#pragma once

#include <cstddef>
#include <cstdint>

enum FuzzStage {
    FUZZ_PARSE,     // lexer and parser, then the tree is released
    FUZZ_EVALUATE,  // the same, then a tree without syntax errors is run
};

void fuzz_run(const uint8_t* data, size_t size, FuzzStage stage);
