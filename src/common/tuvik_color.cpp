/*
 * Packs 8-bit red, green and blue into the toolkit's 32-bit colour value.
 */
#include "tuvik_color.h"

TColor TTuvikColor::PackRGB(std::uint8_t red, std::uint8_t green, std::uint8_t blue)
{
    // Red goes in the lowest byte and blue in the third. For example, red 0x12, green 0x34 and
    // blue 0x56 give 0x563412.
    return (TColor{blue} << 16) | (TColor{green} << 8) | TColor{red};
}
