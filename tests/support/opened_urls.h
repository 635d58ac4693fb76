#pragma once
// What the desktop would have been asked to open (QDesktopServices), for as long as it lives.

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

namespace testing_support {

class OpenedUrls : public QObject {
    Q_OBJECT
public:
    explicit OpenedUrls(QString scheme = QStringLiteral("file"));
    ~OpenedUrls() override;
    QList<QUrl> urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls << url; }

private:
    QString m_scheme;
};

} // namespace testing_support
