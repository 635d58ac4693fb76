#include "link/stack/pass_end.h"

#include "app/aio.h"
#include "app/logging.h"

#include <QThread>

#include <glib.h>

#include <algorithm>
#include <vector>

namespace rtc::pass_end {

namespace {

struct Work {
    const void* owner;
    Stage stage;
    std::function<void()> fn;
};

std::vector<Work>& pending() {
    static std::vector<Work> list;
    return list;
}

// Ready whenever work is pending. Its high priority puts it ahead of every other source in the
// next iteration, so nothing waits behind it and it waits behind nothing but the current pass.
GSourceFuncs funcs = {
    [](GSource*, gint* timeout) noexcept -> gboolean {
        *timeout = -1;
        return !pending().empty();
    },
    [](GSource*) noexcept -> gboolean { return !pending().empty(); },
    [](GSource*, GSourceFunc, gpointer) noexcept -> gboolean {
        // One at a time, lowest stage first: a piece of work may add or forget others.
        auto& list = pending();
        while (!list.empty()) {
            auto next =
                std::min_element(list.begin(), list.end(),
                                 [](const Work& a, const Work& b) { return a.stage < b.stage; });
            std::function<void()> fn = std::move(next->fn);
            list.erase(next);
            logging::guarded(fn);
        }
        return G_SOURCE_CONTINUE;
    },
    nullptr,
    nullptr,
    nullptr,
};

void ensure_source() {
    static GSource* source = [] {
        GSource* s = g_source_new(&funcs, sizeof(GSource));
        g_source_set_priority(s, G_PRIORITY_HIGH);
        g_source_set_name(s, "vurn end of pass");
        g_source_attach(s, aio::main_context());
        return s; // lives as long as the network thread
    }();
    (void)source;
}

} // namespace

void schedule(const void* owner, Stage stage, std::function<void()> fn) {
    Q_ASSERT(QThread::currentThread() == aio::thread());
    ensure_source();
    auto& list = pending();
    for (const Work& w : list)
        if (w.owner == owner)
            return;
    list.push_back({owner, stage, std::move(fn)});
}

void forget(const void* owner) {
    auto& list = pending();
    list.erase(std::remove_if(list.begin(), list.end(),
                              [owner](const Work& w) { return w.owner == owner; }),
               list.end());
}

} // namespace rtc::pass_end
