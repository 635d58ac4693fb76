// OpenH264's encoder in real-time rate control, fed I420 converted by libyuv straight from the
// grabbed pixels.

#include "video/h264.h"

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace video {

namespace {

std::size_t i420_size(int w, int h) {
    return static_cast<std::size_t>(w) * h +
           2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
}

// 4:2:0 needs an even size; an odd side is coded one pixel larger.
int even(int n) {
    return n + (n & 1);
}

// The coarsest the rate control may go: coarse enough that a scroll on a slow link keeps most
// of its frame rate, blurred (its settled picture is exact again anyway); at 51 text turned to
// mush even on a 10 Mbit/s link, where the rate control's target then held the encoder too.
constexpr int MAX_QP = 45;
constexpr int MIN_QP = 18;

} // namespace

H264Encoder::H264Encoder(const EncoderSettings& settings) : m_settings(settings) {
    if (settings.width <= 0 || settings.height <= 0)
        throw std::runtime_error("H.264: the picture needs a positive size");
    const int cw = even(settings.width);
    const int ch = even(settings.height);
    if (WelsCreateSVCEncoder(&m_encoder) != 0 || !m_encoder)
        throw std::runtime_error("H.264: no encoder");
    int quiet = WELS_LOG_QUIET; // screen mode warns about every setting it overrides
    m_encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    m_encoder->GetDefaultParams(&p);
    p.iUsageType = settings.screen ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = cw;
    p.iPicHeight = ch;
    p.iTargetBitrate = settings.bitrate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(settings.fps);
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.uiIntraPeriod = 0; // one key frame at the start, more only when asked for
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableFrameSkip = false; // quality gives way before the frame rate does
    p.iMinQp = MIN_QP;
    p.iMaxQp = MAX_QP;
    p.bEnableSceneChangeDetect = true; // screen mode insists on it
    p.bEnableBackgroundDetection = !settings.screen;
    p.bEnableLongTermReference = false;
    p.iEntropyCodingModeFlag = 0; // CAVLC: the decoder hands out each picture on its own call
    p.iMultipleThreadIdc = static_cast<unsigned short>(std::max(1, settings.threads));
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = cw;
    layer.iVideoHeight = ch;
    layer.fFrameRate = static_cast<float>(settings.fps);
    layer.iSpatialBitrate = settings.bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    if (settings.threads > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(settings.threads);
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (m_encoder->InitializeExt(&p) != 0) {
        WelsDestroySVCEncoder(m_encoder);
        throw std::runtime_error("H.264: the encoder refused its settings");
    }
    int format = videoFormatI420;
    m_encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    m_yuv = std::make_unique<std::uint8_t[]>(i420_size(cw, ch));
}

H264Encoder::~H264Encoder() {
    if (m_encoder) {
        m_encoder->Uninitialize();
        WelsDestroySVCEncoder(m_encoder);
    }
}

void H264Encoder::set_rate(int bitrate, double fps) {
    SBitrateInfo rate{};
    rate.iLayer = SPATIAL_LAYER_ALL;
    rate.iBitrate = bitrate;
    m_encoder->SetOption(ENCODER_OPTION_BITRATE, &rate);
    float frames = static_cast<float>(fps);
    m_encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &frames);
    m_settings.bitrate = bitrate;
    m_settings.fps = fps;
}

QByteArray H264Encoder::encode(const std::uint8_t* pixels, int stride, bool key) {
    const int sw = m_settings.width;
    const int sh = m_settings.height;
    const int w = even(sw);
    const int h = even(sh);
    const int cw = w / 2;
    std::uint8_t* y = m_yuv.get();
    std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
    std::uint8_t* v = u + static_cast<std::size_t>(cw) * (h / 2);
    // libyuv's "ARGB" is blue, green, red, alpha in memory: the grab's own order. Its chroma
    // already covers an odd side; the luma's extra column and row repeat the last ones, which
    // the viewer crops away.
    if (libyuv::ARGBToI420(pixels, stride, y, w, u, cw, v, cw, sw, sh) != 0)
        throw std::runtime_error("H.264: colour conversion failed");
    if (sw != w)
        for (int r = 0; r < sh; ++r)
            y[static_cast<std::size_t>(r) * w + sw] = y[static_cast<std::size_t>(r) * w + sw - 1];
    if (sh != h)
        std::memcpy(y + static_cast<std::size_t>(sh) * w, y + static_cast<std::size_t>(sh - 1) * w,
                    static_cast<std::size_t>(w));
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = w;
    picture.iPicHeight = h;
    picture.iStride[0] = w;
    picture.iStride[1] = picture.iStride[2] = cw;
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    // Time stamps at the nominal rate: the rate control spreads its budget by them.
    picture.uiTimeStamp = static_cast<long long>(static_cast<double>(m_pictures++) * 1000.0 /
                                                 std::max(1.0, m_settings.fps));
    if (key)
        m_encoder->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (m_encoder->EncodeFrame(&picture, &info) != cmResultSuccess)
        throw std::runtime_error("H.264: encoding failed");
    m_last_key = info.eFrameType == videoFrameTypeIDR;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
        return {};
    QByteArray out;
    out.reserve(info.iFrameSizeInBytes);
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        int bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n)
            bytes += layer.pNalLengthInByte[n];
        out.append(reinterpret_cast<const char*>(layer.pBsBuf), bytes);
    }
    return out;
}

bool is_key_frame(const QByteArray& data) {
    const auto* b = reinterpret_cast<const unsigned char*>(data.constData());
    const qsizetype n = data.size();
    for (qsizetype i = 0; i + 3 < n; ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && (b[i + 3] & 0x1f) == 5)
            return true;
    }
    return false;
}

} // namespace video
