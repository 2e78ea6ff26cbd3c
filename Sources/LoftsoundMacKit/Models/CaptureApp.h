#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace loftsound {

// One program whose sound can be captured on its own: its identity (the process binary's name), the
// name it gives the sound server, and the audio layer's process objects of it and of the processes
// it is responsible for, ascending.
struct CaptureApp {
    Q_GADGET
    Q_PROPERTY(QString id READ qid CONSTANT)
    Q_PROPERTY(QString name READ qname CONSTANT)

public:
    std::string id;
    std::string name;
    std::vector<uint32_t> objectIDs;

    bool operator==(const CaptureApp&) const = default;
    QString qid() const { return QString::fromStdString(id); }
    QString qname() const { return QString::fromStdString(name); }
};

// One playback stream's process as the sound server and the audio layer report it.
struct CaptureStream {
    int32_t pid = 0;
    int32_t responsiblePID = 0;
    uint32_t objectID = 0;
    std::string binary;          // may be empty
    std::string applicationName; // may be empty
};

namespace CaptureAppCatalog {

// One app per responsible process: its identity is the binary (else the application name) and its
// name the application name (else the binary), both taken from the responsible process's own
// stream when it has one; groups without identity or object, and ours (by process id or by our own
// binary's name), are left out. Sorted by name, case-insensitively (stable).
std::vector<CaptureApp> group(const std::vector<CaptureStream>& streams, int32_t ownPID,
                              const std::string& ownBinary);
// The process objects of the listed apps whose identity is in `ids`, app after app in list order.
std::vector<uint32_t> objectIDs(const std::set<std::string>& ids, const std::vector<CaptureApp>& apps);
// The apps as view values.
QVariantList toVariantList(const std::vector<CaptureApp>& apps);

} // namespace CaptureAppCatalog
} // namespace loftsound
