#pragma once
// The viewer window's pictures: while dialling, showing a remote desktop, and after the end.

#include <QImage>

namespace shots {

QImage viewer_connecting();
QImage viewer_active();
QImage viewer_relayed();
QImage viewer_ended();

} // namespace shots
