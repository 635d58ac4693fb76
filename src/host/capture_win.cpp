// The Windows screen grabber: monitors from EnumDisplayMonitors (the process is per-monitor DPI
// aware, so these are physical pixels). Grabs come from DXGI desktop duplication where the
// system offers it (the compositor hands over each new frame of a monitor, without reading the
// screen back through GDI) and from GDI BitBlt otherwise: for areas across monitors, before the
// first duplicated frame, after the duplication is lost and on systems without it (Wine).
// Changes are not reported, so the stream keeps its fixed tick.

#include "host/capture.h"

#include <QLoggingCategory>

#include <windows.h>

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstring>
#include <vector>

// Supplies the Windows half of ScreenSource and Wake. open_screen_source first tries the
// duplicating source and falls back to the plain GDI one when its constructor throws. The
// duplicating source holds a GDI source of its own, which lists the monitors, reads the pointer
// and serves each grab that duplication can't. Either way a grab returns a view into memory the
// source keeps and reuses, so the caller must finish with it before the next grab. Wake is
// independent of both and rests on one kernel event.
Q_DECLARE_LOGGING_CATEGORY(lcCapture)

namespace capture {
namespace {

using steady = std::chrono::steady_clock;

// Called once per monitor during EnumDisplayMonitors; `data` carries the address of the caller's
// vector. Right and bottom are exclusive, so a monitor from -1280 to 0 is 1280 wide. Returning
// TRUE keeps the enumeration going.
BOOL CALLBACK add_monitor(HMONITOR, HDC, LPRECT rect, LPARAM data) {
    auto* list = reinterpret_cast<std::vector<Monitor>*>(data);
    list->push_back(Monitor{rect->left, rect->top, std::max<LONG>(1, rect->right - rect->left),
                            std::max<LONG>(1, rect->bottom - rect->top)});
    return TRUE;
}

// Copies the screen into a memory bitmap whose pixels the process can read directly. The bitmap is
// kept between grabs and rebuilt only when the requested size changes.
class GdiSource final : public ScreenSource {
public:
    GdiSource() {
        m_screen = GetDC(nullptr);
        if (!m_screen)
            throw CaptureUnavailable(QStringLiteral("no screen device context"));
        m_memory = CreateCompatibleDC(m_screen);
        if (!m_memory) {
            // The destructor doesn't run when the constructor throws, so the screen context is
            // given back here.
            ReleaseDC(nullptr, m_screen);
            throw CaptureUnavailable(QStringLiteral("CreateCompatibleDC failed"));
        }
    }

    ~GdiSource() override {
        // The bitmap goes first: it is still selected into m_memory and has to be swapped out
        // while that context exists.
        drop_bitmap();
        DeleteDC(m_memory);
        ReleaseDC(nullptr, m_screen);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list;
        EnumDisplayMonitors(nullptr, nullptr, add_monitor, reinterpret_cast<LPARAM>(&list));
        // The primary monitor (the one at the desktop's origin) comes first, as users count.
        std::stable_partition(list.begin(), list.end(),
                              [](const Monitor& m) { return m.left == 0 && m.top == 0; });
        // with_whole_desktop needs at least one monitor, so an empty enumeration is replaced by
        // the primary screen's size.
        if (list.empty())
            list.push_back(Monitor{0, 0, std::max(1, GetSystemMetrics(SM_CXSCREEN)),
                                   std::max(1, GetSystemMetrics(SM_CYSCREEN))});
        return with_whole_desktop(std::move(list));
    }

    FrameView grab(const Monitor& area) override {
        if (area.width <= 0 || area.height <= 0)
            throw std::runtime_error("empty grab area");
        // After a failed make_bitmap the stored size is 0×0, which no valid area matches, so the
        // next grab tries again.
        if (area.width != m_width || area.height != m_height)
            make_bitmap(area.width, area.height);
        // CAPTUREBLT takes layered (translucent) windows along.
        if (!BitBlt(m_memory, 0, 0, area.width, area.height, m_screen, area.left, area.top,
                    SRCCOPY | CAPTUREBLT))
            throw std::runtime_error("BitBlt failed (error " + std::to_string(GetLastError()) +
                                     ")");
        // GDI may batch its calls; the flush makes sure the blit has finished before the bitmap's
        // memory is read directly.
        GdiFlush();
        // Rows of 32-bit pixels need no padding to reach a DIB's four-byte alignment, so the
        // stride is exactly width × 4.
        return FrameView{static_cast<const std::uint8_t*>(m_bits), area.width, area.height,
                         area.width * 4};
    }

    std::optional<std::pair<int, int>> pointer() override {
        POINT at{};
        if (!GetCursorPos(&at))
            return std::nullopt;
        return std::pair<int, int>{at.x, at.y};
    }

private:
    void make_bitmap(int width, int height) {
        drop_bitmap();
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height; // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // The pixel memory behind m_bits belongs to the bitmap and goes away with it, which ends
        // every view handed out earlier.
        m_bitmap = CreateDIBSection(m_screen, &info, DIB_RGB_COLORS, &m_bits, nullptr, 0);
        if (!m_bitmap || !m_bits) {
            m_bitmap = nullptr;
            throw std::runtime_error("CreateDIBSection failed");
        }
        // The context's original bitmap is remembered because ours can't be deleted while it is
        // selected; drop_bitmap puts the original back first.
        m_previous = SelectObject(m_memory, m_bitmap);
        m_width = width;
        m_height = height;
    }

    void drop_bitmap() {
        if (!m_bitmap)
            return;
        SelectObject(m_memory, m_previous);
        DeleteObject(m_bitmap);
        m_bitmap = nullptr;
        m_bits = nullptr;
        m_width = m_height = 0;
    }

    HDC m_screen = nullptr;
    HDC m_memory = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    void* m_bits = nullptr;
    int m_width = 0;
    int m_height = 0;
};

// Owns one COM reference.
template <class T> class Com {
public:
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() { reset(); }
    void reset() {
        if (m_p)
            m_p->Release();
        m_p = nullptr;
    }
    // For functions that return a new reference through a pointer. Whatever was held is released
    // first, so a Com can be filled repeatedly without leaking.
    T** put() {
        reset();
        return &m_p;
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // QueryInterface adds a reference of its own, so `out` and this object are released
    // independently. Must not be called on an empty Com.
    template <class U> HRESULT as(Com<U>& out) const {
        return m_p->QueryInterface(__uuidof(U), reinterpret_cast<void**>(out.put()));
    }

private:
    T* m_p = nullptr;
};

// One monitor's duplication and the CPU copy of its latest frame.
struct Output {
    Com<IDXGIOutput1> output;
    Com<IDXGIOutputDuplication> duplication;
    Com<ID3D11Texture2D> staging;
    // Set once when the source is built; copy_frame rejects frames of any other size, so `pixels`
    // always matches it.
    Monitor rect;
    std::vector<std::uint8_t> pixels; // rect.width × rect.height × 4, top row first
    // True while `pixels` holds a frame from the current duplication; only then can a timeout be
    // read as "nothing changed".
    bool has_frame = false;
};

// Keeps one duplication per suitable monitor of the device's adapter. A grab finds the monitor
// that contains the area, brings its CPU copy up to date and returns a window into that copy; when
// either step fails, the GDI source does the grab.
class DuplicationSource final : public ScreenSource {
public:
    DuplicationSource() {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                            D3D_FEATURE_LEVEL_10_0};
        if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels,
                                     static_cast<UINT>(std::size(levels)), D3D11_SDK_VERSION,
                                     m_device.put(), nullptr, m_context.put())))
            throw std::runtime_error("no Direct3D 11 device");
        Com<IDXGIDevice> dxgi;
        Com<IDXGIAdapter> adapter;
        if (FAILED(m_device.as(dxgi)) || FAILED(dxgi->GetAdapter(adapter.put())))
            throw std::runtime_error("no DXGI adapter");
        for (UINT i = 0;; ++i) {
            Com<IDXGIOutput> output;
            if (adapter->EnumOutputs(i, output.put()) == DXGI_ERROR_NOT_FOUND)
                break;
            DXGI_OUTPUT_DESC desc{};
            auto entry = std::make_unique<Output>();
            if (FAILED(output->GetDesc(&desc)) || !desc.AttachedToDesktop ||
                (desc.Rotation != DXGI_MODE_ROTATION_IDENTITY &&
                 desc.Rotation != DXGI_MODE_ROTATION_UNSPECIFIED) ||
                FAILED(output.as(entry->output)))
                continue; // a rotated monitor comes unrotated: GDI grabs it
            const RECT& r = desc.DesktopCoordinates;
            entry->rect = Monitor{r.left, r.top, r.right - r.left, r.bottom - r.top};
            // A monitor left out here is not tried again by this source: output_for won't find it,
            // so GDI grabs it from then on.
            if (!duplicate(*entry))
                continue;
            m_outputs.push_back(std::move(entry));
        }
        // Without a single duplicated monitor this source would add nothing to GDI; the exception
        // makes open_screen_source choose the GDI source.
        if (m_outputs.empty())
            throw std::runtime_error("no monitor offers desktop duplication");
        qCInfo(lcCapture) << "Снимане чрез DXGI duplication," << m_outputs.size() << "монитор(а)";
    }

    std::vector<Monitor> monitors() override { return m_gdi.monitors(); }

    FrameView grab(const Monitor& area) override {
        Output* out = output_for(area);
        if (!out || !refresh(*out))
            return m_gdi.grab(area);
        // The stride is the monitor's, not the area's, since the view may cover only part of the
        // copy. On a monitor whose left edge is 1920, an area starting at 2020 begins 100 pixels,
        // or 400 bytes, into the row.
        const int stride = out->rect.width * 4;
        const std::uint8_t* origin =
            out->pixels.data() + static_cast<std::ptrdiff_t>(area.top - out->rect.top) * stride +
            static_cast<std::ptrdiff_t>(area.left - out->rect.left) * 4;
        return FrameView{origin, area.width, area.height, stride};
    }

    std::optional<std::pair<int, int>> pointer() override { return m_gdi.pointer(); }

private:
    // Drops the old duplication before asking for a new one, because a process can't duplicate the
    // same output twice at once. Clearing has_frame keeps pixels of the earlier duplication from
    // passing as current.
    bool duplicate(Output& out) {
        out.duplication.reset();
        out.has_frame = false;
        return SUCCEEDED(out.output->DuplicateOutput(m_device.get(), out.duplication.put()));
    }

    // The monitor that contains the whole area, or null. With two 1920×1080 monitors side by side
    // the 3840-wide desktop fits in neither and goes to GDI; with a single monitor the whole
    // desktop equals it and is served from its copy.
    Output* output_for(const Monitor& area) {
        for (const auto& out : m_outputs) {
            const Monitor& r = out->rect;
            if (area.left >= r.left && area.top >= r.top &&
                area.left + area.width <= r.left + r.width &&
                area.top + area.height <= r.top + r.height)
                return out.get();
        }
        return nullptr;
    }

    // Takes the monitor's newest frame into its CPU copy; false when there is no usable copy.
    bool refresh(Output& out) {
        // A duplication lost in an earlier grab is requested again here, so each grab is a new
        // chance to leave GDI.
        if (!out.duplication && !duplicate(out))
            return false;
        DXGI_OUTDUPL_FRAME_INFO info{};
        Com<IDXGIResource> resource;
        // The first frame may take a moment; later a timeout means "unchanged".
        const HRESULT hr =
            out.duplication->AcquireNextFrame(out.has_frame ? 0 : 100, &info, resource.put());
        if (hr == DXGI_ERROR_WAIT_TIMEOUT)
            return out.has_frame;
        if (FAILED(hr)) {
            // Lost to a mode change, a secure desktop or a full-screen program: GDI until the
            // next duplication succeeds.
            out.duplication.reset();
            out.has_frame = false;
            return false;
        }
        // A zero LastPresentTime means the desktop image itself is unchanged, so the existing copy
        // still holds. Without a copy the frame is taken regardless.
        const bool copied = info.LastPresentTime.QuadPart == 0 && out.has_frame
                                ? true // only the pointer moved
                                : copy_frame(out, resource);
        // Each acquired frame has to be released before the next AcquireNextFrame, also when
        // copying failed. It comes after copy_frame because the texture may only be used while the
        // frame is held.
        out.duplication->ReleaseFrame();
        return copied;
    }

    // Moves the frame from GPU to CPU memory: the desktop texture can't be mapped for reading, so
    // it is copied into a staging texture, which is mapped and read row by row.
    bool copy_frame(Output& out, const Com<IDXGIResource>& resource) {
        Com<ID3D11Texture2D> texture;
        if (FAILED(resource.as(texture)))
            return false;
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        // Frames in another pixel format or size are refused, since the FrameView promises blue,
        // green, red order and the monitor's dimensions; the grab then goes to GDI.
        if (desc.Format != DXGI_FORMAT_B8G8R8A8_UNORM ||
            static_cast<int>(desc.Width) != out.rect.width ||
            static_cast<int>(desc.Height) != out.rect.height)
            return false;
        // Created once per monitor and reused. The check above guarantees that later frames have
        // the same size and format, which CopyResource requires.
        if (!out.staging) {
            D3D11_TEXTURE2D_DESC staging = desc;
            staging.Usage = D3D11_USAGE_STAGING;
            staging.BindFlags = 0;
            staging.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            staging.MiscFlags = 0;
            staging.MipLevels = 1;
            staging.ArraySize = 1;
            staging.SampleDesc = {1, 0};
            if (FAILED(m_device->CreateTexture2D(&staging, nullptr, out.staging.put())))
                return false;
        }
        m_context->CopyResource(out.staging.get(), texture.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (FAILED(m_context->Map(out.staging.get(), 0, D3D11_MAP_READ, 0, &mapped)))
            return false;
        // The driver may pad mapped rows, so RowPitch can exceed width × 4. Copying row by row
        // drops the padding and leaves `pixels` tightly packed, as grab's stride assumes.
        const std::size_t row = static_cast<std::size_t>(out.rect.width) * 4;
        out.pixels.resize(row * static_cast<std::size_t>(out.rect.height));
        const auto* src = static_cast<const std::uint8_t*>(mapped.pData);
        for (int y = 0; y < out.rect.height; ++y)
            std::memcpy(
                out.pixels.data() + row * static_cast<std::size_t>(y),
                src + static_cast<std::size_t>(mapped.RowPitch) * static_cast<std::size_t>(y), row);
        m_context->Unmap(out.staging.get(), 0);
        out.has_frame = true;
        return true;
    }

    // Declared first, so it is built before any Direct3D object; the outputs, declared last, are
    // released before the context and device.
    GdiSource m_gdi;
    Com<ID3D11Device> m_device;
    Com<ID3D11DeviceContext> m_context;
    std::vector<std::unique_ptr<Output>> m_outputs;
};

} // namespace

// The second argument makes the event auto-reset, the third leaves it unsignalled at the start.
Wake::Wake() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (!m_event)
        throw std::runtime_error("CreateEvent failed");
}

Wake::~Wake() {
    CloseHandle(m_event);
}

void Wake::notify() noexcept {
    // Setting an event that is already set changes nothing, which is how several notifications
    // merge into one.
    SetEvent(m_event);
}

bool Wake::take() const {
    return WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0;
}

bool Wake::wait_until(steady::time_point deadline) const {
    for (;;) {
        // Clamped at zero, so a deadline already past still polls once and can take a pending
        // notification.
        const auto left = std::max(steady::duration::zero(), deadline - steady::now());
        // Round up: a wait that ends a millisecond early would make the caller spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        const DWORD result = WaitForSingleObject(m_event, static_cast<DWORD>(ms));
        if (result == WAIT_OBJECT_0)
            return true;
        // A timeout before the deadline goes round again with the time that is left; a failed wait
        // ends at once as "not notified".
        if (result != WAIT_TIMEOUT || steady::now() >= deadline)
            return false;
    }
}

std::unique_ptr<ScreenSource> open_screen_source() {
    // QUORL_VURN_CAPTURE=gdi keeps to GDI, to compare the two or to step around a driver.
    if (qEnvironmentVariable("QUORL_VURN_CAPTURE") != QLatin1String("gdi")) {
        try {
            return std::make_unique<DuplicationSource>();
        } catch (const std::exception& e) {
            qCInfo(lcCapture) << "Снимане чрез GDI:" << e.what();
        }
    }
    // A CaptureUnavailable thrown here reaches the caller, as no other grabber is left to try.
    return std::make_unique<GdiSource>();
}

} // namespace capture
