// The GDI grabber and SendInput against windows of this test: a solid window's pixels come back
// from the grab, pointer moves land on the asked pixel, typed text (any script) reaches an edit
// control with the focus.

#include "host/capture.h"
#include "host/inputctl.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// The tests run on the thread that owns their windows, and those windows paint and take input only
// while that thread dispatches messages. This helper therefore serves the queue for a fixed time
// instead of just sleeping. SolidWindow calls it once shown, so a grab finds painted pixels, and
// the input tests call it between injecting an event and reading its result back.
void pump(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
}

// A borderless top-most window painted in one colour.
class SolidWindow {
public:
    SolidWindow(int x, int y, int w, int h, COLORREF colour) {
        // The initialiser of a static runs once per process, so a second window reuses the
        // registered class instead of registering the same name again.
        static const wchar_t* klass = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = DefWindowProcW;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"VurnSolid";
            RegisterClassW(&wc);
            return L"VurnSolid";
        }();
        m_brush = CreateSolidBrush(colour);
        m_hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, klass, L"solid", WS_POPUP, x, y,
                                 w, h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        // DefWindowProcW erases with the class brush, which is what gives the window its colour.
        // The brush belongs to the class, not to one window, so two of these windows alive
        // together would share the later colour.
        SetClassLongPtrW(m_hwnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(m_brush));
        ShowWindow(m_hwnd, SW_SHOWNOACTIVATE);
        // TRUE asks for the background to be erased, and that erase is the only painting this
        // window does.
        InvalidateRect(m_hwnd, nullptr, TRUE);
        UpdateWindow(m_hwnd);
        pump(300);
    }
    // The window goes first, because its class still paints with the brush.
    ~SolidWindow() {
        DestroyWindow(m_hwnd);
        DeleteObject(m_brush);
    }

private:
    HWND m_hwnd = nullptr;
    HBRUSH m_brush = nullptr;
};

TEST(GdiCapture, MonitorsStartWithTheirUnionAndMatchTheSystem) {
    const auto source = capture::open_screen_source();
    const std::vector<capture::Monitor> list = source->monitors();
    // Entry 0 is the union of all monitors, so a system with one monitor already gives two
    // entries.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(static_cast<int>(list.size()) - 1, GetSystemMetrics(SM_CMONITORS));
    // The union's origin can be negative, for example when a monitor stands to the left of the
    // primary one.
    EXPECT_EQ(list[0].left, GetSystemMetrics(SM_XVIRTUALSCREEN));
    EXPECT_EQ(list[0].top, GetSystemMetrics(SM_YVIRTUALSCREEN));
    EXPECT_EQ(list[0].width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    EXPECT_EQ(list[0].height, GetSystemMetrics(SM_CYVIRTUALSCREEN));
    EXPECT_EQ(list[1].left, 0); // the primary monitor first
    EXPECT_EQ(list[1].top, 0);
}

TEST(GdiCapture, TheGrabShowsAWindowsColoursInBlueGreenRedOrder) {
    struct Case {
        COLORREF colour;
        std::uint8_t b, g, r;
    };
    // The three channels differ within each colour, so a swapped byte order cannot pass.
    const Case cases[] = {{RGB(200, 30, 90), 90, 30, 200}, {RGB(10, 220, 40), 40, 220, 10}};
    const auto source = capture::open_screen_source();
    for (const Case& c : cases) {
        // The window covers x 120 to 319 and y 140 to 239 on the screen. The grab starts at
        // 100,100, so in the view that is x 20 to 219 and y 40 to 139. The points below are its
        // first pixel, its last pixel and one in the middle.
        SolidWindow window(120, 140, 200, 100, c.colour);
        const capture::FrameView view = source->grab(capture::Monitor{100, 100, 300, 200});
        ASSERT_EQ(view.width, 300);
        ASSERT_EQ(view.height, 200);
        for (auto [x, y] : {std::pair{20, 40}, std::pair{219, 139}, std::pair{120, 90}}) {
            const std::uint8_t* p = view.pixel(x, y);
            EXPECT_EQ(p[0], c.b) << x << "," << y;
            EXPECT_EQ(p[1], c.g) << x << "," << y;
            EXPECT_EQ(p[2], c.r) << x << "," << y;
        }
        // Just outside the window: something else.
        const std::uint8_t* outside = view.pixel(10, 10);
        EXPECT_FALSE(outside[0] == c.b && outside[1] == c.g && outside[2] == c.r);
    }
}

TEST(GdiCapture, TheWakeWaitsUntilNotifiedOrTheDeadline) {
    capture::Wake wake;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake.wait_until(start + std::chrono::milliseconds(120)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
    // Both notifications come before the wait, so they have to be remembered for it. The wait then
    // uses them up.
    wake.notify();
    wake.notify();
    EXPECT_TRUE(wake.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_FALSE(wake.take()); // two notifications count as one
}

TEST(SendInput, AbsoluteMovesLandOnThePixel) {
    const auto injector = inputctl::open_injector();
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    // Windows scales absolute SendInput moves to 0..65535, so a rounding slip would land one pixel
    // off. The corners check both ends of the range.
    for (auto [x, y] :
         {std::pair{0, 0}, std::pair{17, 403}, std::pair{w / 2, h / 3}, std::pair{w - 1, h - 1}}) {
        injector->move(x, y);
        pump(50);
        POINT at{};
        ASSERT_TRUE(GetCursorPos(&at));
        EXPECT_EQ(at.x, x);
        EXPECT_EQ(at.y, y);
    }
}

TEST(SendInput, TextAndNamedKeysReachTheFocusedEditControl) {
    HWND edit = CreateWindowExW(WS_EX_TOPMOST, L"EDIT", L"", WS_POPUP | WS_VISIBLE | WS_BORDER, 200,
                                200, 400, 40, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    SetForegroundWindow(edit);
    SetFocus(edit);
    pump(300);
    const auto injector = inputctl::open_injector();
    // Click into it first, as a viewer would.
    injector->move(300, 220);
    injector->button(inputctl::Button::Left, true);
    injector->button(inputctl::Button::Left, false);
    pump(200);
    using inputctl::Key;
    for (const QString& ch : {QStringLiteral("П"), QStringLiteral("ё"), QStringLiteral("a"),
                              QStringLiteral("Z"), QStringLiteral(" "), QStringLiteral("€")}) {
        injector->key(Key{Key::Text, ch, 0}, true);
        injector->key(Key{Key::Text, ch, 0}, false);
    }
    injector->key(Key{Key::Text, QStringLiteral("ab"), 0}, true); // a composed text, typed whole
    injector->key(Key{Key::Named, QStringLiteral("backspace"), 0}, true);
    injector->key(Key{Key::Named, QStringLiteral("backspace"), 0}, false);
    injector->key(Key{Key::Named, QStringLiteral("left"), 0}, true);
    injector->key(Key{Key::Named, QStringLiteral("left"), 0}, false);
    // A native key goes by its key code, so with no Shift held it types a small q.
    injector->key(Key{Key::Native, QString(), 'Q'}, true); // VK_Q
    injector->key(Key{Key::Native, QString(), 'Q'}, false);
    pump(500);
    wchar_t text[64] = {};
    GetWindowTextW(edit, text, 64);
    // The single characters and "ab" give "ПёaZ €ab". Backspace takes the b, left puts the caret
    // before the a, and the q goes in there.
    EXPECT_EQ(QString::fromWCharArray(text), QStringLiteral("ПёaZ €qa"));
    EXPECT_TRUE(injector->has_named(QStringLiteral("f11")));
    EXPECT_FALSE(injector->has_named(QStringLiteral("no_such_key")));
    DestroyWindow(edit);
}

} // namespace
