/*
 * Turns a program's binary name into an image for the view. The provider decodes the id and asks
 * the cache, which on a miss searches the desktop entries under the data folders for an icon name
 * and resolves that name as a file path, a theme icon or a pixmap file. If this yields no icon,
 * the binary's own name is resolved the same way.
 */
#include "LoftsoundMacKit/Settings/AppIcons.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTextStream>
#include <QUrl>

namespace loftsound {

namespace AppIcons {

namespace {

struct Entry {
    QString icon, exec, wmClass;
};

// The keys of the [Desktop Entry] group that matter here.
Entry readEntry(const QString& path) {
    Entry entry;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return entry;
    QTextStream in(&file);
    bool inMainGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith('[')) {
            // Other groups, such as desktop actions, can carry their own Icon and Exec keys;
            // without this flag they would overwrite the main ones.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype equals = line.indexOf('=');
        // Drops lines without a key. The split is at the first equals sign, so "Exec=env A=1 foo"
        // keeps "env A=1 foo" as its value.
        if (equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Icon"))
            entry.icon = value;
        else if (key == QLatin1String("Exec"))
            entry.exec = value;
        else if (key == QLatin1String("StartupWMClass"))
            entry.wmClass = value;
    }
    return entry;
}

// The name of the program an Exec= line runs: its first word that is not "env" or a variable.
QString execProgram(const QString& exec) {
    // For example, env A=1 "/usr/bin/foo" %U skips the first two words, loses the quotes and gives
    // "foo".
    for (QString word : exec.split(' ', Qt::SkipEmptyParts)) {
        word.remove('"');
        if (word == QLatin1String("env") || word.contains('=')) continue;
        return QFileInfo(word).fileName();
    }
    return {};
}

QIcon pixmapIcon(const QString& name, const QStringList& folders) {
    for (const QString& folder : folders)
        for (const char* suffix : {".png", ".svg", ".xpm"}) {
            const QString path = folder + "/pixmaps/" + name + suffix;
            if (QFileInfo::exists(path)) return QIcon(path);
        }
    return {};
}

// A theme name, else a file of that name among the data folders' pixmaps.
QIcon namedIcon(const QString& name, const QStringList& folders) {
    if (name.isEmpty()) return {};
    // An absolute path that doesn't exist ends the lookup with a null icon; the theme and pixmaps
    // are not tried for it.
    if (QDir::isAbsolutePath(name)) return QFileInfo::exists(name) ? QIcon(name) : QIcon();
    if (QIcon themed = QIcon::fromTheme(name); !themed.isNull()) return themed;
    return pixmapIcon(name, folders);
}

} // namespace

QStringList dataFolders() {
    QStringList folders;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (!home.isEmpty())
        folders << home;
    else if (const QString user = QDir::homePath(); !user.isEmpty())
        folders << user + "/.local/share";
    const QString system = qEnvironmentVariable("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
    folders << system.split(':', Qt::SkipEmptyParts);
    return folders;
}

QString desktopIconName(const QString& appID, const QStringList& folders) {
    if (appID.isEmpty()) return {};
    QString byOther;
    for (const QString& folder : folders) {
        QDirIterator files(folder + "/applications", {"*.desktop"}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const QString base = QFileInfo(path).completeBaseName();
            // For org.example.Player.desktop the base name is "org.example.Player", so both that
            // and "player" match by name.
            const bool byName = base.compare(appID, Qt::CaseInsensitive) == 0 ||
                                base.section('.', -1).compare(appID, Qt::CaseInsensitive) == 0;
            // Once a weaker match is held, only a file name match can replace it, so other entries
            // are skipped without being opened.
            if (!byName && !byOther.isEmpty()) continue;
            const Entry entry = readEntry(path);
            // An entry without an icon doesn't end the search, even if its file name matches; a
            // later one may still supply it.
            if (entry.icon.isEmpty()) continue;
            if (byName) return entry.icon;
            if (execProgram(entry.exec).compare(appID, Qt::CaseInsensitive) == 0 ||
                entry.wmClass.compare(appID, Qt::CaseInsensitive) == 0)
                byOther = entry.icon;
        }
    }
    return byOther;
}

QIcon icon(const QString& appID, const QStringList& folders) {
    if (QIcon fromEntry = namedIcon(desktopIconName(appID, folders), folders); !fromEntry.isNull())
        return fromEntry;
    return namedIcon(appID, folders);
}

QIcon cachedIcon(const QString& appID) {
    static QHash<QString, QIcon> cache;
    auto found = cache.find(appID);
    // Null icons are cached too, so a program without an icon costs one scan of the folders, and
    // an icon installed later is not picked up while the process runs.
    if (found == cache.end()) found = cache.insert(appID, icon(appID, dataFolders()));
    return *found;
}

} // namespace AppIcons

QImage AppIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize wanted = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(36, 36);
    const QIcon found = AppIcons::cachedIcon(QUrl::fromPercentEncoding(id.toUtf8()));
    QImage image = found.isNull() ? QImage() : found.pixmap(wanted).toImage();
    // Reports the size actually produced, which may be smaller than the one wanted and is 0 × 0
    // when no icon was found.
    if (size) *size = image.size();
    return image;
}

} // namespace loftsound
