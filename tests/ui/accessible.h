#pragma once
// Finding a window's controls as a screen reader does: by their accessible names.

#include <QString>
#include <QWidget>

namespace accessible {

// The first `W` below `root` named `name`, or null.
template <class W> W* find(const QWidget& root, const QString& name) {
    for (W* widget : root.findChildren<W*>())
        if (widget->accessibleName() == name)
            return widget;
    return nullptr;
}

} // namespace accessible
