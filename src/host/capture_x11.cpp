// The X11 screen grabber over xcb: monitors from RandR, grabs through MIT-SHM into one memfd
// segment reused for every frame, GetImage where MIT-SHM is missing, changes reported by DAMAGE
// on the root window. xcb reports errors as values, so no process-wide Xlib error handler is
// involved.

#include "host/capture.h"

#include <QLoggingCategory>

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcCapture)

namespace capture {
namespace {

// xcb hands out replies and errors as malloc'd blocks that the caller owns, so they have to go
// back through free, not delete.
template <class T> struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter<T>>;

using steady = std::chrono::steady_clock;

// Waits for input on `fds` until `deadline`; false when it passed first. Nanosecond timeouts:
// milliseconds would round a frame period's remainder by up to one.
bool poll_until(pollfd* fds, nfds_t n, steady::time_point deadline) {
    for (;;) {
        // Clamped because ppoll rejects a negative timeout; with a deadline already past, this
        // becomes a single check of the descriptors that does not block.
        const auto left = std::max(steady::duration::zero(), deadline - steady::now());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        // Split into whole seconds and a remainder below one second, as timespec requires:
        // 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
        const timespec timeout{static_cast<time_t>(ns / 1000000000),
                               static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(fds, n, &timeout, nullptr);
        if (ready > 0)
            return true;
        // Only an interrupting signal goes round again, and the time left is worked out anew from
        // the fixed deadline, so signals cannot stretch the wait. Any other ppoll error looks like
        // a timeout to the caller.
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Owns one X connection and everything created on it. The pixels behind a returned FrameView
// belong to this object: the next grab overwrites or releases them, so a caller must finish with
// one view, or copy it, before grabbing again.
class X11Source final : public ScreenSource {
public:
    X11Source() {
        int screen_number = 0;
        m_conn = xcb_connect(nullptr, &screen_number);
        // xcb_connect reports failure through the connection object, which must be disconnected
        // even then. The destructor does not run for a constructor that throws, so it is done
        // here.
        if (xcb_connection_has_error(m_conn)) {
            xcb_disconnect(m_conn);
            m_conn = nullptr;
            const QString display = qEnvironmentVariable("DISPLAY");
            throw CaptureUnavailable(display.isEmpty()
                                         ? QStringLiteral("no X display (DISPLAY is not set)")
                                         : QStringLiteral("cannot open X display %1").arg(display));
        }
        const xcb_setup_t* setup = xcb_get_setup(m_conn);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        // Moves on to the screen that the display name selected; the check on rem stops the walk
        // at the end of the list.
        for (int i = 0; i < screen_number && it.rem; ++i)
            xcb_screen_next(&it);
        m_screen = it.data;
        // Needs m_screen, since it compares the formats on offer with the root window's depth and
        // visual.
        check_format(setup);
        open_shm();
    }

    ~X11Source() override {
        // The damage object and the segment are released by requests on the connection, so the
        // connection is closed last. A zero id means that the object was never created.
        if (m_damage)
            xcb_damage_destroy(m_conn, m_damage);
        if (m_segment) {
            xcb_shm_detach(m_conn, m_segment);
        }
        unmap();
        if (m_conn)
            xcb_disconnect(m_conn);
    }

    std::vector<Monitor> monitors() override {
        std::vector<Monitor> list = randr_monitors();
        // Without usable RandR data the whole root window counts as one monitor at 0,0.
        if (list.empty())
            list.push_back(Monitor{0, 0, m_screen->width_in_pixels, m_screen->height_in_pixels});
        return with_whole_desktop(std::move(list));
    }

    FrameView grab(const Monitor& area) override {
        if (area.width <= 0 || area.height <= 0)
            throw std::runtime_error("empty grab area");
        // Four bytes a pixel, so 1920x1080 needs 8,294,400 bytes. The cast comes first so that the
        // product is computed in size_t rather than int.
        const std::size_t bytes = static_cast<std::size_t>(area.width) * area.height * 4;
        // The segment only grows: a smaller area reuses the front of it. If make_segment fails it
        // leaves m_segment at zero, and this same call carries on with GetImage below.
        if (m_shm_usable && bytes > m_mapped_size)
            make_segment(bytes);
        if (m_segment) {
            xcb_generic_error_t* error = nullptr;
            // The server writes the pixels at offset 0 of the segment before it replies, so
            // waiting for the reply is what makes the memory ready to read. The ~0u mask asks for
            // every plane.
            Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
                m_conn,
                xcb_shm_get_image(m_conn, m_screen->root, static_cast<std::int16_t>(area.left),
                                  static_cast<std::int16_t>(area.top),
                                  static_cast<std::uint16_t>(area.width),
                                  static_cast<std::uint16_t>(area.height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, m_segment, 0),
                &error));
            if (!reply)
                throw grab_error(error);
            // Rows have no padding because check_format insisted on 32-bit pixels and 32-bit
            // scanline units, so the stride is exactly width * 4.
            return FrameView{static_cast<const std::uint8_t*>(m_mapped), area.width, area.height,
                             area.width * 4};
        }
        xcb_generic_error_t* error = nullptr;
        // The pixels lie inside the reply itself, so it is kept in a member to outlive this call.
        // The previous reply is freed only once the new one has come in.
        m_image.reset(xcb_get_image_reply(
            m_conn,
            xcb_get_image(m_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, m_screen->root,
                          static_cast<std::int16_t>(area.left), static_cast<std::int16_t>(area.top),
                          static_cast<std::uint16_t>(area.width),
                          static_cast<std::uint16_t>(area.height), ~0u),
            &error));
        if (!m_image)
            throw grab_error(error);
        // The view promises height rows of width * 4 bytes; a shorter reply would let its reader
        // run past the end of the block.
        if (static_cast<std::size_t>(xcb_get_image_data_length(m_image.get())) < bytes)
            throw std::runtime_error("short image from the X server");
        return FrameView{xcb_get_image_data(m_image.get()), area.width, area.height,
                         area.width * 4};
    }

    std::optional<std::pair<int, int>> pointer() override {
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(m_conn, xcb_query_pointer(m_conn, m_screen->root), nullptr));
        // When the pointer is on another X screen, its coordinates refer to that screen's root and
        // mean nothing here.
        if (!reply || !reply->same_screen)
            return std::nullopt;
        return std::pair<int, int>{reply->root_x, reply->root_y};
    }

    bool watch_changes() override {
        if (m_damage)
            return true;
        // This data is cached by xcb and belongs to the connection, so unlike a reply it must not
        // be freed.
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_damage_id);
        if (!ext || !ext->present) {
            qCWarning(lcCapture) << "DAMAGE липсва; екранът се снима на равни интервали";
            return false;
        }
        // The version query is mandatory before any other DAMAGE request.
        Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
            m_conn, xcb_damage_query_version(m_conn, 1, 1), nullptr));
        if (!version) {
            qCWarning(lcCapture) << "DAMAGE не отговори; екранът се снима на равни интервали";
            return false;
        }
        // Held in a local until the server has accepted it: a nonzero m_damage is what the other
        // methods and the destructor take as proof that the object exists.
        const xcb_damage_damage_t damage = xcb_generate_id(m_conn);
        // One event each time the damage goes from empty to not empty: a busy screen costs one
        // event per grab, not one per drawing request.
        if (xcb_generic_error_t* error = xcb_request_check(
                m_conn, xcb_damage_create_checked(m_conn, damage, m_screen->root,
                                                  XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
            qCWarning(lcCapture) << "DAMAGE отказа (X грешка" << error->error_code
                                 << "); екранът се снима на равни интервали";
            std::free(error);
            return false;
        }
        m_damage = damage;
        // The server assigns each extension its event base at run time, so the code to compare
        // with is the base plus the event's offset.
        m_damage_event = static_cast<std::uint8_t>(ext->first_event + XCB_DAMAGE_NOTIFY);
        return true;
    }

    bool wait_changes(const Wake& wake, steady::time_point deadline) override {
        if (!m_damage)
            return ScreenSource::wait_changes(wake, deadline);
        for (;;) {
            // The queue is looked at before polling because xcb may already have read events off
            // the socket while it waited for some reply; the socket would then stay silent
            // although a change is waiting.
            if (take_damage())
                return true;
            pollfd fds[2] = {{xcb_get_file_descriptor(m_conn), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
            if (!poll_until(fds, 2, deadline))
                return false;
            // A wake ends the wait even without damage. It is consumed here so that the next wait
            // does not return at once, and damage that arrived along with it is still reported.
            if (fds[1].revents != 0) {
                wake.take();
                return take_damage();
            }
            // A closed socket stays readable, so without this check the loop would spin until the
            // deadline.
            if (xcb_connection_has_error(m_conn))
                throw std::runtime_error("the X connection broke");
        }
    }

    bool take_changes() override { return m_damage && take_damage(); }

private:
    // Takes the damage events that have arrived; when there were any, empties the damage so
    // that the next change raises a new event. The subtraction reaches the server before the
    // grab that follows, so every drawing is either in that grab or reported again.
    bool take_damage() {
        bool damaged = false;
        // Drains the whole queue without blocking. Events of other kinds are dropped, and each one
        // is freed here.
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_conn)) {
            // The top bit only marks events sent by another client, so it is masked off: 0xDB and
            // 0x5B are the same event type.
            damaged = damaged || (event->response_type & 0x7f) == m_damage_event;
            std::free(event);
        }
        if (damaged) {
            // With no repair or parts region, the entire damage is cleared. The flush is needed
            // because xcb buffers requests; until the server sees this one, the non-empty report
            // level raises no further event.
            xcb_damage_subtract(m_conn, m_damage, XCB_NONE, XCB_NONE);
            xcb_flush(m_conn);
        }
        return damaged;
    }

    // 32 bits per pixel, little-endian, red ff0000, green ff00, blue ff: bytes B, G, R, X.
    void check_format(const xcb_setup_t* setup) {
        bool bpp32 = false;
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            // Formats are listed by depth, and depth says nothing about storage: a depth of 24 may
            // be stored in 24 or 32 bits.
            if (f.data->depth == m_screen->root_depth)
                bpp32 = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
        }
        bool masks = false;
        for (auto d = xcb_screen_allowed_depths_iterator(m_screen); d.rem; xcb_depth_next(&d)) {
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id == m_screen->root_visual)
                    masks = v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00 &&
                            v.data->blue_mask == 0xff;
            }
        }
        if (!bpp32 || !masks || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
            throw CaptureUnavailable(
                QStringLiteral("unsupported X pixel format (depth %1)").arg(m_screen->root_depth));
    }

    // An empty result stands for every kind of failure here; monitors() then falls back to the
    // root window's size.
    std::vector<Monitor> randr_monitors() {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_randr_id);
        if (!ext || !ext->present)
            return {};
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(m_conn, xcb_randr_query_version(m_conn, 1, 6), nullptr));
        if (!version)
            return {};
        std::vector<Monitor> list;
        // GetMonitors exists from RandR 1.5 on. A server answering 1.4 takes the CRTC path below,
        // while 2.0 passes through the major number.
        if (version->major_version > 1 || version->minor_version >= 5) {
            Reply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
                m_conn, xcb_randr_get_monitors(m_conn, m_screen->root, 1), nullptr));
            if (reply) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                     xcb_randr_monitor_info_next(&it))
                    add(list, it.data->x, it.data->y, it.data->width, it.data->height);
            }
            return list;
        }
        if (version->minor_version < 3)
            return {};
        // Never the plain screen resources: they may poll the hardware for seconds.
        Reply<xcb_randr_get_screen_resources_current_reply_t> res(
            xcb_randr_get_screen_resources_current_reply(
                m_conn, xcb_randr_get_screen_resources_current(m_conn, m_screen->root), nullptr));
        if (!res)
            return {};
        const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
        const int n = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
        for (int i = 0; i < n; ++i) {
            Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                m_conn, xcb_randr_get_crtc_info(m_conn, crtcs[i], res->config_timestamp), nullptr));
            // A CRTC without a mode is switched off and shows nothing.
            if (crtc && crtc->mode != XCB_NONE)
                add(list, crtc->x, crtc->y, crtc->width, crtc->height);
        }
        return list;
    }

    static void add(std::vector<Monitor>& list, int x, int y, int w, int h) {
        if (w > 0 && h > 0)
            list.push_back(Monitor{x, y, w, h});
    }

    // Only settles whether shared memory can be used. The segment is made by the first grab, when
    // the size is known.
    void open_shm() {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(m_conn, &xcb_shm_id);
        if (!ext || !ext->present) {
            qCWarning(lcCapture) << "MIT-SHM липсва; кадрите се четат с GetImage";
            return;
        }
        Reply<xcb_shm_query_version_reply_t> version(
            xcb_shm_query_version_reply(m_conn, xcb_shm_query_version(m_conn), nullptr));
        // Passing a memfd needs MIT-SHM 1.2; it also works where SysV segments cannot be shared.
        m_shm_usable = version && (version->major_version > 1 || version->minor_version >= 2);
        if (!m_shm_usable)
            qCWarning(lcCapture) << "MIT-SHM 1.2 липсва; кадрите се четат с GetImage";
    }

    // Ends in one of two states: id, mapping and size all set, or all cleared with m_shm_usable
    // false, so that later grabs go straight to GetImage without trying again.
    void make_segment(std::size_t bytes) {
        if (m_segment)
            xcb_shm_detach(m_conn, m_segment);
        m_segment = 0;
        unmap();
        const int fd = memfd_create("vurn-capture", MFD_CLOEXEC);
        // A new memfd has length zero, and touching a mapping beyond the end of its file raises
        // SIGBUS, so it is sized before it is mapped.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            if (fd >= 0)
                ::close(fd);
            m_shm_usable = false;
            return;
        }
        void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mem == MAP_FAILED) {
            ::close(fd);
            m_shm_usable = false;
            return;
        }
        // Attached with read_only 0, since it is the server that writes the pixels. The checked
        // request waits for the verdict, so no grab uses a refused segment.
        const xcb_shm_seg_t seg = xcb_generate_id(m_conn);
        // xcb closes the descriptor once it has been sent.
        xcb_generic_error_t* error =
            xcb_request_check(m_conn, xcb_shm_attach_fd_checked(m_conn, seg, fd, 0));
        if (error) {
            // Typically a server in another IPC namespace refusing the segment.
            qCWarning(lcCapture) << "Споделената памет не се закачи (X грешка" << error->error_code
                                 << "); кадрите се четат с GetImage";
            std::free(error);
            // Only the mapping is left to undo, as the descriptor has already been handed to xcb.
            munmap(mem, bytes);
            m_shm_usable = false;
            return;
        }
        m_segment = seg;
        m_mapped = mem;
        m_mapped_size = bytes;
    }

    void unmap() {
        // munmap needs the length that was mapped, so pointer and size are cleared together; a
        // size of zero also makes the next grab ask for a new segment.
        if (m_mapped)
            munmap(m_mapped, m_mapped_size);
        m_mapped = nullptr;
        m_mapped_size = 0;
    }

    // Takes ownership of the error and frees it. A null error, as when the connection is lost, is
    // reported as code 0.
    static std::runtime_error grab_error(xcb_generic_error_t* error) {
        const int code = error ? error->error_code : 0;
        std::free(error);
        // BadMatch (8): the area reaches outside the screen.
        return std::runtime_error("screen grab failed (X error " + std::to_string(code) + ")");
    }

    xcb_connection_t* m_conn = nullptr;
    // Points into the setup data that the connection owns; never freed here and valid only while
    // m_conn is open.
    xcb_screen_t* m_screen = nullptr;
    bool m_shm_usable = false;
    xcb_shm_seg_t m_segment = 0;
    void* m_mapped = nullptr;
    std::size_t m_mapped_size = 0;
    Reply<xcb_get_image_reply_t> m_image;
    xcb_damage_damage_t m_damage = 0;
    std::uint8_t m_damage_event = 0;
};

} // namespace

// Non-blocking, so that take() on an idle counter returns at once instead of hanging.
Wake::Wake() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_fd < 0)
        throw std::runtime_error("eventfd failed");
}

Wake::~Wake() {
    ::close(m_fd);
}

void Wake::notify() noexcept {
    const std::uint64_t one = 1;
    // A full counter already wakes the waiter, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(m_fd, &one, sizeof one);
}

// Reading returns the count and resets it to zero, so three notifies before one take amount to a
// single wake. False means that none was pending.
bool Wake::take() const {
    std::uint64_t count = 0;
    return ::read(m_fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

// True only if this call consumed the wake itself; one that another reader took in between counts
// as none.
bool Wake::wait_until(steady::time_point deadline) const {
    pollfd fd{m_fd, POLLIN, 0};
    return poll_until(&fd, 1, deadline) && take();
}

std::unique_ptr<ScreenSource> open_screen_source() {
    return std::make_unique<X11Source>();
}

} // namespace capture
