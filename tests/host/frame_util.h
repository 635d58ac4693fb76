#pragma once
// In-memory BGRX frames for the capture tests.

#include "host/capture.h"

#include <QImage>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

namespace capture {
inline void PrintTo(const Rect& r, std::ostream* out) {
    *out << "(" << r.x0 << "," << r.y0 << ")-(" << r.x1 << "," << r.y1 << ")";
}
} // namespace capture

namespace testing_support {

// A width×height BGRX frame whose rows carry `pad` extra bytes of garbage.
struct Frame {
    int width;
    int height;
    int stride;
    std::vector<std::uint8_t> bytes;

    Frame(int w, int h, std::uint32_t rgb = 0x202020, int pad = 12)
        : width(w), height(h), stride(w * 4 + pad),
          bytes(static_cast<std::size_t>(stride) * h, 0xA5) {
        fill(0, 0, w, h, rgb);
    }
    // Writes 0xXXRRGGBB as bytes B, G, R, X.
    void set(int x, int y, std::uint32_t xrgb) {
        std::uint8_t* p = bytes.data() + static_cast<std::size_t>(y) * stride + x * 4;
        p[0] = xrgb & 0xff;
        p[1] = (xrgb >> 8) & 0xff;
        p[2] = (xrgb >> 16) & 0xff;
        p[3] = (xrgb >> 24) & 0xff;
    }
    void fill(int x, int y, int w, int h, std::uint32_t xrgb) {
        for (int yy = y; yy < y + h; ++yy)
            for (int xx = x; xx < x + w; ++xx)
                set(xx, yy, xrgb);
    }
    capture::FrameView view() const { return {bytes.data(), width, height, stride}; }
};

// Mean colour of an image as 0xRRGGBB (each channel rounded).
inline std::uint32_t mean_rgb(const QImage& image) {
    std::uint64_t r = 0, g = 0, b = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            r += qRed(p);
            g += qGreen(p);
            b += qBlue(p);
        }
    const std::uint64_t n =
        std::max<std::uint64_t>(1, std::uint64_t(image.width()) * image.height());
    return std::uint32_t((r + n / 2) / n) << 16 | std::uint32_t((g + n / 2) / n) << 8 |
           std::uint32_t((b + n / 2) / n);
}

// True when every channel of a and b is within `tolerance`.
inline bool near_rgb(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int d = int((a >> shift) & 0xff) - int((b >> shift) & 0xff);
        if (d > tolerance || d < -tolerance)
            return false;
    }
    return true;
}

} // namespace testing_support
