// JPEG (TurboJPEG) and WebP (libwebp) encoding straight from frame memory with its pitch.

#include "host/capture.h"

#include "app/spares.h"
#include "link/protocol.h"

#include <turbojpeg.h>
#include <webp/encode.h>

#include <stdexcept>

namespace capture {
namespace {

// A compressor with an output buffer that only grows; one for each encoding thread at a time.
struct Jpeg {
    tjhandle handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long capacity = 0;
    Jpeg() = default;
    Jpeg(const Jpeg&) = delete;
    Jpeg& operator=(const Jpeg&) = delete;
    ~Jpeg() {
        tjFree(buffer);
        if (handle)
            tjDestroy(handle);
    }
};

spares::Pool<Jpeg>& compressors() {
    static spares::Pool<Jpeg> pool;
    return pool;
}

QByteArray encode_jpeg(const FrameView& img, int quality) {
    const spares::Pool<Jpeg>::Lease lease = compressors().take();
    Jpeg& jpeg = *lease;
    if (!jpeg.handle)
        throw std::runtime_error("TurboJPEG is not usable");
    const unsigned long need = tjBufSize(img.width, img.height, TJSAMP_420);
    if (need > jpeg.capacity) {
        tjFree(jpeg.buffer);
        jpeg.buffer = tjAlloc(static_cast<int>(need));
        jpeg.capacity = jpeg.buffer ? need : 0;
        if (!jpeg.buffer)
            throw std::bad_alloc();
    }
    unsigned long size = jpeg.capacity;
    // FASTDCT: the speed of the integer DCT at no visible cost at these qualities.
    if (tjCompress2(jpeg.handle, img.data, img.width, img.stride, img.height, TJPF_BGRX,
                    &jpeg.buffer, &size, TJSAMP_420, quality,
                    TJFLAG_FASTDCT | TJFLAG_NOREALLOC) != 0)
        throw std::runtime_error(std::string("JPEG: ") + tjGetErrorStr2(jpeg.handle));
    return QByteArray(reinterpret_cast<const char*>(jpeg.buffer), static_cast<qsizetype>(size));
}

QByteArray encode_webp(const FrameView& img, int quality) {
    WebPConfig config;
    if (quality == LOSSLESS) {
        // Method 1 at effort 75: on text screens a fifth to a tenth of a fast PNG's bytes, at
        // about twice a lossy cell's time; lower methods give up most of that gain.
        if (!WebPConfigInit(&config))
            throw std::runtime_error("WebP: version mismatch");
        config.lossless = 1;
        config.method = 1;
        config.quality = 75;
    } else {
        if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality)))
            throw std::runtime_error("WebP: bad configuration");
        config.method = 0; // the fastest
    }
    WebPPicture picture;
    if (!WebPPictureInit(&picture))
        throw std::runtime_error("WebP: version mismatch");
    picture.width = img.width;
    picture.height = img.height;
    // Lossless needs the pixels as they are: imported as YUV they would be rounded first.
    picture.use_argb = quality == LOSSLESS ? 1 : 0;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    // BGRX, not BGRA: the fourth byte is no alpha (0 under Xvfb would mean transparent).
    const bool ok =
        WebPPictureImportBGRX(&picture, img.data, img.stride) && WebPEncode(&config, &picture);
    const int error = picture.error_code;
    WebPPictureFree(&picture);
    QByteArray out;
    if (ok)
        out = QByteArray(reinterpret_cast<const char*>(writer.mem),
                         static_cast<qsizetype>(writer.size));
    WebPMemoryWriterClear(&writer);
    if (!ok)
        throw std::runtime_error("WebP: encoding failed (" + std::to_string(error) + ")");
    return out;
}

} // namespace

QByteArray encode_image(const FrameView& img, int fmt, int quality) {
    if (img.width <= 0 || img.height <= 0)
        throw std::invalid_argument("empty image");
    if (quality == LOSSLESS && fmt != protocol::FMT_WEBP)
        throw std::invalid_argument("lossless is WebP only");
    return fmt == protocol::FMT_WEBP ? encode_webp(img, quality) : encode_jpeg(img, quality);
}

} // namespace capture
