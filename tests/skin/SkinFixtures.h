#pragma once
// Small pictures for the skin's tests, each built in one line.
#include "Graphics.h"

#include <cstdint>

inline TPngImage SolidPng(int width, int height, TRGBA colour, TPngColorType type = COLOR_RGB) {
    TPngImage image(type, width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) image.SetPixelRGBA(x, y, colour);
    return image;
}

inline TColor ToColor(TRGBA c) {
    return RGBColor(c.R, c.G, c.B);
}

// A deterministic pseudo-random byte sequence, so fixtures differ from pixel to pixel.
class Noise {
public:
    explicit Noise(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::uint8_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return static_cast<std::uint8_t>(state_ >> 24);
    }

private:
    std::uint32_t state_;
};
