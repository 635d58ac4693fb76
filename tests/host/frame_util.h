#pragma once
// In-memory BGRX frames for the capture tests.

#include "host/capture.h"

#include <QImage>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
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

// A code editor full of text on a dark background, `seed` choosing the text: lines of 9×18
// glyph cells in a few syntax colours, each line of its own length. Its whole-frame JPEG at the
// balanced preset is far larger than a browser's 262144-byte messages.
inline Frame text_screen(int w, int h, std::uint32_t seed) {
    constexpr std::uint32_t PAPER = 0x1e1e1e;
    constexpr std::uint32_t INKS[] = {0xd4d4d4, 0x569cd6, 0xce9178, 0x6a9955, 0xdcdcaa};
    Frame f(w, h, PAPER);
    std::uint32_t r = seed * 747796405u + 2891336453u;
    const auto next = [&r] { return r = r * 1664525u + 1013904223u; };
    for (int top = 0; top + 18 <= h; top += 18) {
        const int cells = w / 9;
        const int length = static_cast<int>(next() >> 8) % cells;
        const int indent = static_cast<int>(next() >> 28) * 2;
        for (int c = indent; c < length; ++c) {
            if ((next() >> 29) == 0)
                continue; // a space
            const std::uint32_t ink = INKS[(next() >> 24) % std::size(INKS)];
            for (int y = 3; y < 15; ++y)
                for (int x = 1; x < 8; ++x)
                    if ((next() >> 28) < 6)
                        f.set(c * 9 + x, top + y, ink);
        }
    }
    return f;
}

// One monitor that shows whichever of its screens the test picks; safe to switch from another
// thread than the grabbing one, since the screens themselves never change.
class ScreensSource : public capture::ScreenSource {
public:
    struct Screens {
        std::vector<Frame> frames;
        std::atomic<std::size_t> shown{0};
    };
    explicit ScreensSource(std::shared_ptr<Screens> screens) : m_screens(std::move(screens)) {}
    std::vector<capture::Monitor> monitors() override {
        const Frame& f = m_screens->frames.front();
        const capture::Monitor m{0, 0, f.width, f.height};
        return {m, m};
    }
    capture::FrameView grab(const capture::Monitor&) override {
        return m_screens->frames[m_screens->shown].view();
    }
    std::optional<std::pair<int, int>> pointer() override { return std::nullopt; }

private:
    std::shared_ptr<Screens> m_screens;
};

// PSNR over the three colours of two pictures of the same size; 99 when they are equal.
inline double psnr(const QImage& a, const QImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d[] = {qRed(ra[x]) - qRed(rb[x]), qGreen(ra[x]) - qGreen(rb[x]),
                             qBlue(ra[x]) - qBlue(rb[x])};
            for (int v : d)
                sum += v * v;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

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
