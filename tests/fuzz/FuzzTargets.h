#pragma once
// Entry points shared by the libFuzzer executables and the seed replay test.
// Each returns 0 and aborts (through a failed check) when an invariant breaks.
#include <cstddef>
#include <cstdint>

int FuzzReceivePath(const std::uint8_t* data, std::size_t size);
int FuzzIntegerText(const std::uint8_t* data, std::size_t size);
int FuzzValuesReg(const std::uint8_t* data, std::size_t size);
int FuzzLinkHook(const std::uint8_t* data, std::size_t size);
