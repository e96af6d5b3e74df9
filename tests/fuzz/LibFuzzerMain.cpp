// One libFuzzer executable per target; FUZZ_TARGET names the entry point.
#include "tests/fuzz/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return FUZZ_TARGET(data, size); }
