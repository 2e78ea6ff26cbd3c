#pragma once

#include <QIcon>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

namespace loftsound {

// The icons of the programs in the sources card. A program is known by its binary's name; its icon
// is the one its desktop entry names (Icon=, a file or a name in the icon theme), else the theme's
// icon named like the binary. Main thread only (the theme lookup is).
namespace AppIcons {

// The folders that hold "applications" and "pixmaps": $XDG_DATA_HOME (else ~/.local/share), then
// $XDG_DATA_DIRS (else /usr/local/share and /usr/share).
QStringList dataFolders();

// The Icon= value of the desktop entry that stands for `appID`, empty when none does. An entry
// stands for it when, ignoring case, its file name (without ".desktop", whole or its last dotted
// part), the program of its Exec= line or its StartupWMClass is the binary's name; a file name
// match wins over the others, and an earlier folder over a later one.
QString desktopIconName(const QString& appID, const QStringList& folders);

// The icon for `appID`; null when neither the entry nor the theme has one.
QIcon icon(const QString& appID, const QStringList& folders);
// The same in the default folders, looked up once per program and process.
QIcon cachedIcon(const QString& appID);

} // namespace AppIcons

// "image://appicons/<binary>": the program's icon at the requested size (36 × 36 by default), a null
// image when it has none (the view then shows a generic glyph).
class AppIconProvider : public QQuickImageProvider {
public:
    AppIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace loftsound
