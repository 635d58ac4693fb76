// Codec state of threads that end. The stream's encoding threads and the viewer's job threads
// end with every session; whatever they used must not be touched again on freed memory. Such a
// fault corrupts the heap silently and crashes much later somewhere else, so scripts/test-windows
// runs this binary with the heap's free checking on: freed blocks are filled with a pattern, and
// a destructor that runs on freed storage then frees or dereferences a recognisable bad pointer
// at once.

#include "host/capture.h"
#include "link/protocol.h"
#include "ui/viewer/frame_image.h"

#include <QImage>

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr ULONG HEAP_FREE_CHECK = 0x20; // FLG_HEAP_ENABLE_FREE_CHECK

ULONG global_flags() {
    using Query = ULONG(WINAPI*)();
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtGlobalFlags")));
    return query ? query() : 0;
}

TEST(EndingThreads, TheirJpegEncodersAndDecodersAreNotTouchedAfterTheyEnd) {
    if (!(global_flags() & HEAP_FREE_CHECK))
        GTEST_SKIP() << "needs the heap's free checking (scripts/test-windows turns it on)";
    QImage picture(96, 64, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x * 2, y * 3, (x ^ y) & 0xff));
    const capture::FrameView view{picture.constBits(), picture.width(), picture.height(),
                                  static_cast<int>(picture.bytesPerLine())};
    constexpr int THREADS = 4;
    for (int round = 0; round < 6; ++round) {
        std::vector<QByteArray> encoded(THREADS);
        std::vector<QImage> decoded(THREADS);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&, i] {
                encoded[i] = capture::encode_image(view, protocol::FMT_JPEG, 80);
                decoded[i] = viewer::decode_tile(protocol::FMT_JPEG, encoded[i]);
            });
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < THREADS; ++i) {
            ASSERT_GT(encoded[i].size(), 100) << "round " << round;
            ASSERT_EQ(decoded[i].size(), picture.size()) << "round " << round;
            // JPEG is lossy: the corner's colour comes back near what went in.
            const QRgb corner = decoded[i].pixel(95, 63);
            EXPECT_NEAR(qRed(corner), 190, 12);
            EXPECT_NEAR(qGreen(corner), 189, 12);
        }
    }
    EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr));
}

} // namespace
