/*
 * Folds playback streams into one entry per program and turns a choice of programs back into
 * process objects. Nothing is kept between calls: `group` builds the list, `objectIDs` picks from
 * such a list by identity, and `toVariantList` wraps it for views. Grouping goes by process id but
 * choosing goes by identity, so two processes of one binary give two entries with equal ids, and
 * choosing that id yields the objects of both.
 */
#include "LoftsoundMacKit/Models/CaptureApp.h"

#include <QVariant>

#include <algorithm>
#include <map>

namespace loftsound {
namespace CaptureAppCatalog {

std::vector<CaptureApp> group(const std::vector<CaptureStream>& streams, int32_t ownPID,
                              const std::string& ownBinary) {
    struct Group {
        const CaptureStream* named = nullptr; // the responsible process's own stream, else the first
        std::vector<uint32_t> objects;
    };
    std::map<int32_t, Group> groups;
    for (const auto& stream : streams) {
        // Zero or less means no responsible process is known, so the stream stands for itself: pid
        // 40 with responsible 0 goes under 40, with responsible 12 under 12.
        const int32_t responsible = stream.responsiblePID > 0 ? stream.responsiblePID : stream.pid;
        if (stream.pid == ownPID || responsible == ownPID) continue;
        Group& group = groups[responsible];
        // A helper's stream names the group only until the responsible process's own stream turns
        // up, whatever their order. The pointer stays valid because `streams` is not changed here.
        if (!group.named || (stream.pid == responsible && group.named->pid != responsible))
            group.named = &stream;
        if (stream.objectID != 0 &&
            std::find(group.objects.begin(), group.objects.end(), stream.objectID) == group.objects.end())
            group.objects.push_back(stream.objectID);
    }
    std::vector<CaptureApp> apps;
    for (auto& [pid, group] : groups) {
        const CaptureStream& named = *group.named;
        CaptureApp app;
        app.id = !named.binary.empty() ? named.binary : named.applicationName;
        app.name = !named.applicationName.empty() ? named.applicationName : named.binary;
        if (app.id.empty() || group.objects.empty()) continue;
        if (!ownBinary.empty() && app.id == ownBinary) continue;
        std::sort(group.objects.begin(), group.objects.end());
        app.objectIDs = std::move(group.objects);
        apps.push_back(std::move(app));
    }
    std::stable_sort(apps.begin(), apps.end(), [](const CaptureApp& a, const CaptureApp& b) {
        return QString::compare(a.qname(), b.qname(), Qt::CaseInsensitive) < 0;
    });
    return apps;
}

std::vector<uint32_t> objectIDs(const std::set<std::string>& ids, const std::vector<CaptureApp>& apps) {
    std::vector<uint32_t> objects;
    for (const auto& app : apps)
        if (ids.count(app.id)) objects.insert(objects.end(), app.objectIDs.begin(), app.objectIDs.end());
    return objects;
}

QVariantList toVariantList(const std::vector<CaptureApp>& apps) {
    QVariantList list;
    list.reserve(qsizetype(apps.size()));
    for (const auto& app : apps)
        list.push_back(QVariant::fromValue(app));
    return list;
}

} // namespace CaptureAppCatalog
} // namespace loftsound
