#pragma once

#include <cstdint>

// A colour as the toolkit's 32-bit value: blue * 65536 + green * 256 + red,
// top byte 0.
using TColor = std::uint32_t;

class TTuvikColor
{
public:
    static TColor PackRGB(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
};
