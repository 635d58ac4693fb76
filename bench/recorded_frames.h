#pragma once
// Recorded screenshots as BGRX buffers, and a screen source that plays them back one per grab.

#include "host/capture.h"

#include <QDir>
#include <QImage>
#include <QString>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace bench_support {

struct Recording {
    int width = 0;
    int height = 0;
    std::vector<std::vector<std::uint8_t>> frames; // tightly packed BGRX
};

// Every PNG of `dir` in name order; all must have the size of the first.
inline Recording load_recording(const QString& dir) {
    Recording rec;
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        // RGB32 is 0xffRRGGBB per pixel: bytes B, G, R, X in memory, as the X server delivers.
        const QImage image = QImage(QDir(dir).filePath(name)).convertToFormat(QImage::Format_RGB32);
        if (image.isNull())
            throw std::runtime_error("cannot read " + name.toStdString());
        if (rec.frames.empty()) {
            rec.width = image.width();
            rec.height = image.height();
        } else if (image.width() != rec.width || image.height() != rec.height) {
            throw std::runtime_error("frame size differs: " + name.toStdString());
        }
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(rec.width) * rec.height * 4);
        for (int y = 0; y < rec.height; ++y)
            std::memcpy(bytes.data() + static_cast<std::size_t>(y) * rec.width * 4,
                        image.constScanLine(y), static_cast<std::size_t>(rec.width) * 4);
        rec.frames.push_back(std::move(bytes));
    }
    if (rec.frames.empty())
        throw std::runtime_error("no PNG frames in " + dir.toStdString());
    return rec;
}

// Plays the frames in order, then keeps repeating the last one (a still screen), or with `loop`
// starts over from the first.
class PlaybackSource : public capture::ScreenSource {
public:
    explicit PlaybackSource(const Recording& rec, bool loop = false) : m_rec(rec), m_loop(loop) {}
    std::vector<capture::Monitor> monitors() override {
        const capture::Monitor m{0, 0, m_rec.width, m_rec.height};
        return {m, m};
    }
    capture::FrameView grab(const capture::Monitor&) override {
        if (m_loop && m_next == m_rec.frames.size())
            m_next = 0;
        const auto& f = m_rec.frames[std::min(m_next, m_rec.frames.size() - 1)];
        ++m_next;
        return {f.data(), m_rec.width, m_rec.height, m_rec.width * 4};
    }
    std::optional<std::pair<int, int>> pointer() override { return std::nullopt; }
    void rewind() { m_next = 0; }

private:
    const Recording& m_rec;
    const bool m_loop;
    std::size_t m_next = 0;
};

} // namespace bench_support
