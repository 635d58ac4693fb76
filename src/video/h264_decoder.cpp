// OpenH264's decoder without delay; its I420 pictures become 32-bit pixels through libyuv.

#include "video/h264.h"

#include <libyuv/convert_argb.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <stdexcept>

namespace video {

H264Decoder::H264Decoder() {
    _open();
}

H264Decoder::~H264Decoder() {
    if (m_decoder) {
        m_decoder->Uninitialize();
        WelsDestroyDecoder(m_decoder);
    }
}

// Shared by the constructor and reset. A failure throws with m_decoder null, which is the state
// that decode and the destructor test for.
void H264Decoder::_open() {
    if (WelsCreateDecoder(&m_decoder) != 0 || !m_decoder)
        throw std::runtime_error("H.264: no decoder");
    int quiet = WELS_LOG_QUIET;
    m_decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // No concealment: a broken picture is not shown; the host starts over with a key frame.
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    // Freed here because a constructor that throws never gets to its destructor.
    if (m_decoder->Initialize(&p) != 0) {
        WelsDestroyDecoder(m_decoder);
        m_decoder = nullptr;
        throw std::runtime_error("H.264: the decoder refused its settings");
    }
}

void H264Decoder::reset() {
    if (m_decoder) {
        m_decoder->Uninitialize();
        WelsDestroyDecoder(m_decoder);
        m_decoder = nullptr;
    }
    // The plane pointers still lead into the destroyed decoder; the zero size is what keeps copy
    // from reading them until decode succeeds again.
    m_size = {};
    _open();
}

std::optional<H264Decoder::Size> H264Decoder::decode(const QByteArray& data) {
    if (!m_decoder || data.isEmpty())
        return std::nullopt;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    const DECODING_STATE state =
        m_decoder->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(data.constData()),
                                      static_cast<int>(data.size()), planes, &info);
    // iBufferStatus is 1 only when a picture is ready. A miss returns before any member changes,
    // so m_size still describes the earlier picture.
    if (state != dsErrorFree || info.iBufferStatus != 1 || !planes[0])
        return std::nullopt;
    const auto& sys = info.UsrData.sSystemBuffer;
    // The planes are the decoder's own memory, not a copy: call copy before the next decode reuses
    // them.
    m_planes[0] = planes[0];
    m_planes[1] = planes[1];
    m_planes[2] = planes[2];
    // One stride for luma, one shared by both chroma planes.
    m_strides[0] = sys.iStride[0];
    m_strides[1] = sys.iStride[1];
    m_size = {sys.iWidth, sys.iHeight};
    return m_size;
}

void H264Decoder::copy(std::uint8_t* out, int stride) const {
    copy(out, stride, m_size.width, m_size.height);
}

void H264Decoder::copy(std::uint8_t* out, int stride, int width, int height) const {
    if (!m_planes[0])
        return;
    // The smaller size wins, so a 1365×767 source coded as 1366×768 loses its extra column and row
    // here.
    libyuv::I420ToARGB(m_planes[0], m_strides[0], m_planes[1], m_strides[1], m_planes[2],
                       m_strides[1], out, stride, std::min(width, m_size.width),
                       std::min(height, m_size.height));
}

} // namespace video
