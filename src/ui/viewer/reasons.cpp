/*
 * Maps a session's end-reason code to one translated sentence by comparing it with each literal in
 * turn and returning at the first match. No state is kept, and `blame` is read only for
 * "no_route".
 */
#include "ui/viewer/reasons.h"

#include "app/i18n.h"

namespace viewer {

QString reason_text(const QString& r, rtc::RouteBlame blame) {
    // Each text a literal of its own: the translation table is checked against the sources.
    if (r == QLatin1String("closed"))
        return i18n::tr("Връзката е затворена.");
    // ViewerWindow ends the session with this code from its disconnect action and from closeEvent,
    // so the spellings must stay the same.
    if (r == QLatin1String("closed_by_viewer"))
        return i18n::tr("Прекъснахте връзката.");
    if (r == QLatin1String("closed_by_host") || r == QLatin1String("closed_by_peer"))
        return i18n::tr("Другата страна затвори връзката.");
    if (r == QLatin1String("rejected"))
        return i18n::tr("Другата страна отказа.");
    if (r == QLatin1String("timeout"))
        return i18n::tr("Няма отговор от другата страна.");
    if (r == QLatin1String("busy"))
        return i18n::tr("Компютърът вече е в друга сесия.");
    if (r == QLatin1String("wrong_password"))
        return i18n::tr("Грешна парола.");
    if (r == QLatin1String("no_route")) {
        // An explanation, when there is one, follows the general sentence after a space; an empty
        // one gives way to a sentence with its own advice, so the text never ends in a dangling
        // space.
        const QString why = rtc::describe_route(blame);
        if (!why.isEmpty())
            return i18n::tr("Директна връзка не стана.") + QLatin1Char(' ') + why;
        return i18n::tr("Директна връзка не стана — опитайте от друга мрежа.");
    }
    if (r == QLatin1String("peer_gone"))
        return i18n::tr("Другата страна изчезна (затворен браузър или паднала мрежа).");
    if (r == QLatin1String("stopped_by_client"))
        return i18n::tr("Клиентът спря връзката.");
    if (r == QLatin1String("support_closed"))
        return i18n::tr("Клиентът затвори „Бърза помощ“.");
    if (r == QLatin1String("failed"))
        return i18n::tr("Връзката не успя.");
    if (r == QLatin1String("no_capture"))
        return i18n::tr(
            "Другият компютър не може да сподели екрана си (Wayland или липсващ дисплей).");
    if (r == QLatin1String("redialed"))
        return i18n::tr("Набрано отново.");
    // An unmatched code is shown as it came, so it can still be reported.
    return i18n::tr("Край: {r}", {{"r", r}});
}

} // namespace viewer
