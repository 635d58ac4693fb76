#pragma once
// H.264 for the screen stream: an encoder that takes the grab's 32-bit pixels (blue, green, red,
// ignored) and a decoder that writes them back, both OpenH264 with libyuv for the colour
// conversion. One of each per stream; neither is thread-safe, both may move between threads.

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ISVCEncoder;
class ISVCDecoder;

namespace video {

// The format name both sides announce.
inline constexpr char H264[] = "h264";

struct EncoderSettings {
    // Any positive size: an odd side is coded one pixel larger (4:2:0 needs even sides), its
    // last column or row repeated, and the receiver crops the decoded picture to this size.
    int width = 0;
    int height = 0;
    double fps = 15;
    int bitrate = 4'000'000; // bits per second, the rate control's target
    // Screen-content coding: far fewer bytes on scrolled text, slower on large motion.
    bool screen = true;
    // Encoder threads; more than one cuts the picture into as many slices.
    int threads = 1;
};

class H264Encoder {
public:
    // Throws std::runtime_error when the library refuses the settings.
    explicit H264Encoder(const EncoderSettings& settings);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    const EncoderSettings& settings() const { return m_settings; }
    // One picture of settings' size, rows `stride` bytes apart; `key` forces a key frame. The
    // Annex B stream of the picture (headers before a key frame), or empty when the rate
    // control dropped it. Throws std::runtime_error when encoding fails.
    QByteArray encode(const std::uint8_t* pixels, int stride, bool key);
    // The rate control's new target; takes effect with the next picture.
    void set_rate(int bitrate, double fps);
    // Whether the last picture encoded was a key frame.
    bool last_was_key() const { return m_last_key; }

private:
    EncoderSettings m_settings;
    ISVCEncoder* m_encoder = nullptr;
    std::unique_ptr<std::uint8_t[]> m_yuv; // I420 planes of one picture
    std::int64_t m_pictures = 0;
    bool m_last_key = false;
};

class H264Decoder {
public:
    // Throws std::runtime_error when the library cannot be set up.
    H264Decoder();
    ~H264Decoder();
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    struct Size {
        int width = 0;
        int height = 0;
    };
    // The size of the next picture of `data` (one access unit), decoded into an internal buffer;
    // absent when it does not decode (no key frame seen yet, broken stream). `copy` then writes
    // it as 32-bit pixels (blue, green, red, 255).
    std::optional<Size> decode(const QByteArray& data);
    // Writes the picture last decoded to `out` (rows `stride` bytes apart), which holds at least
    // its size.
    void copy(std::uint8_t* out, int stride) const;
    // The same, only its top left `width` × `height` (at most its size): a picture coded one
    // pixel larger than an odd-sized source, back to the source's size.
    void copy(std::uint8_t* out, int stride, int width, int height) const;
    // Forgets the stream: the next picture must be a key frame.
    void reset();

private:
    void _open();
    ISVCDecoder* m_decoder = nullptr;
    const unsigned char* m_planes[3] = {nullptr, nullptr, nullptr};
    int m_strides[2] = {0, 0};
    Size m_size;
};

// Whether `data` (one access unit) starts a stream: it holds an IDR slice.
bool is_key_frame(const QByteArray& data);

} // namespace video
