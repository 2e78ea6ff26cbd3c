#pragma once

#include "LoftsoundCore/Gala/GalaConfig.h"
#include "LoftsoundCore/Gala/GalaValue.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace loftsound {

// The event edition's data on disk, in one event folder: the configuration "gala.json", the
// "media" folder (logo and question images), the stored "answers" and uploaded "photos", and the
// answers folder into which answers are published for the organiser.
//
// One store lives for the whole process and is shared by the server (its queue) and the event
// model (the main thread, and a background queue for the folder check). One lock guards the
// fields and is held only to read or swap them, never across file work: `reload` reads and decodes
// the file outside it, and the stored answers are kept as snapshots that are replaced whole. The
// operations that change stored answers or photos, or publish them, are serialised by a second
// lock taken before it, under which they do their file work; readers ("/gala.json", media, answer
// counts, problems) never take that one, so they never wait for a disk. No operation calls
// another that takes a lock it holds.
//
// The organiser edits "gala.json" by hand as well. `save` never overwrites content it has not
// fully loaded: when the file on disk differs from what the store last read and holds in full (a
// hand edit not yet reloaded, a file that failed to decode, keys the schema drops), it first keeps
// that file as "gala.json.bak-<unix time>" and refuses to save when it cannot.
class GalaStore {
public:
    // Whole seconds since 1 January 1970 (UTC); tests drive it by hand (answer times then take it
    // too, else they carry the system clock's fraction).
    using UnixClock = std::function<int64_t()>;

    // What the store keeps of one device for one form.
    struct DeviceAnswers {
        // The last accepted submission's answers; unanswered questions have no entry.
        std::map<std::string, GalaValue> answers;
        // Question id to every photo name uploaded for it, in upload order.
        std::map<std::string, std::vector<std::string>> photos;
        // Time of the last accepted submission (Unix seconds with fraction); 0 before any.
        double at = 0;
        bool operator==(const DeviceAnswers&) const = default;
    };
    // The stored answers of one form, by device id: the form's file "answers/<file-safe id>.json".
    struct FormAnswers {
        std::map<std::string, DeviceAnswers> devices;
        bool operator==(const FormAnswers&) const = default;
    };
    struct Media {
        std::string bytes;
        std::string contentType;
    };
    // Success, or the rejection that goes back to the device.
    using Outcome = std::optional<GalaError>;

    static constexpr const char* configFileName = "gala.json";
    static constexpr size_t maxAnswerBytes = 65536;
    static constexpr size_t maxPhotoBytes = 6291456;
    // A larger "gala.json" is not read at all (it counts as undecodable).
    static constexpr size_t maxConfigBytes = 8 * 1024 * 1024;
    // Below this much free space in the event folder, answers and photos are refused ("could not
    // save") rather than left to fail half-way on a full disk.
    static constexpr uint64_t defaultFreeSpaceFloor = 64 * 1024 * 1024;

    // Creates "media", "answers" and "photos" in `directory` (failures ignored: the operations that
    // write there report their own) and loads "gala.json".
    explicit GalaStore(std::filesystem::path directory, UnixClock clock = {});
    GalaStore(const GalaStore&) = delete;
    GalaStore& operator=(const GalaStore&) = delete;

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path configURL() const { return directory_ / configFileName; }
    std::filesystem::path mediaDirectory() const { return directory_ / "media"; }

    // A copy of the configuration in force.
    GalaConfig current() const;
    // None while the configuration has neither brand nor forms; else `currentRevision()`. Takes no
    // lock (the server asks for it on its queue while answers may hold the lock for file work).
    std::optional<int64_t> revision() const;
    // The configuration's revision: a Unix time in seconds that only ever grows (0 only during
    // construction).
    int64_t currentRevision() const;
    // Why the last reload fell back to the empty configuration ("gala.json" unreadable, too large,
    // not JSON, or not a configuration, with the place and the reason), or which forms are refused
    // because their ids give the same file-safe name as an earlier form's (they would share one
    // answers file); absent when it loaded cleanly or the file does not exist.
    std::optional<std::string> configProblem() const;

    // Rereads "gala.json" (the empty configuration when it is missing or bad); true when the
    // configuration changed, which gives it a new revision: max(revision + 1, now).
    bool reload();
    // Reloads only when the file's stamp (modification and change times, size, identity) differs
    // from the one the last reload saw; otherwise false without reading the file.
    bool reloadIfChanged();
    // Writes `config` as "gala.json" (pretty-printed, sorted keys) in one step and reloads it.
    // Keeps a copy of a file it would otherwise lose first (see above). Throws the encoding or
    // writing error, or the failure to keep that copy; the configuration in force then stays.
    void save(const GalaConfig& config);
    // The copy `save` kept last, if any.
    std::optional<std::filesystem::path> lastKeptCopy() const;

    // Where answers are published (at first the event folder's "Answers").
    std::filesystem::path answersDirectory() const;
    void setAnswersDirectory(const std::filesystem::path& folder);
    // The last publishing failure; absent when the last publication succeeded.
    std::optional<std::string> publishProblem() const;

    // Checks one device's answer document against the open form it names and stores it, replacing
    // what the device sent before, then publishes the form. Answers acknowledged here are on disk.
    Outcome submit(std::string_view body);
    // `submit` for several documents at once, checked in order (a later one from the same device
    // replaces an earlier one) and kept with one write per form; the outcomes in their order.
    std::vector<Outcome> submitAll(const std::vector<std::string_view>& bodies);
    // Devices with at least one stored answer to the form (photo-only devices do not count).
    int answerCount(const std::string& form);
    // Stores one uploaded photo for a photo question; gives its name, or the rejection.
    std::variant<std::string, GalaError> addPhoto(const std::string& form, const std::string& question,
                                                  const std::string& device, std::string_view data);
    // A file of the "media" folder with its content type; absent for a name outside the rules, an
    // unknown type or an unreadable file. Takes no lock.
    std::optional<Media> media(const std::string& name) const;

    // Publishes every form with stored answers; gives the form folders published.
    std::vector<std::filesystem::path> publishAll();
    // Tests that the answers folder is writable: absent when it is, else the reason.
    std::optional<std::string> checkAnswersFolder() const;
    // The last failure to keep answers or photos (a save that failed, an answers file that could not
    // be read and was moved aside); absent when none. A save failure clears with the next successful
    // save; a moved-aside file stays reported.
    std::optional<std::string> storageProblem() const;
    void setFreeSpaceFloor(uint64_t bytes);

    // The document that devices fetch (compact UTF-8 JSON): the identity and the open forms with
    // every default and clamp applied. The television variant leaves out the forms unless
    // `formsOnTV` and the welcome text unless `welcomeOnTV`. Never fails.
    std::string wireData(bool forTV) const;

private:
    // What identifies one version of a file on disk.
    struct FileStamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedNs = 0;
        int64_t changedNs = 0;
        bool operator==(const FileStamp&) const = default;
    };
    struct Loaded;

    static std::optional<FileStamp> stampOf(const std::filesystem::path& file);
    static Loaded load(const std::filesystem::path& file);
    void keepUnloadedEdits();
    int64_t now() const;
    double preciseNow() const;

    // Answers and photos (GalaStore+Answers.cpp, GalaStore+Photos.cpp). *Locked run under `lock_`;
    // *Writing under `writing_` (and not `lock_`, which they take for a moment where they need it).
    using Snapshot = std::shared_ptr<const FormAnswers>;
    // The open form with that id, unless it shares its answers file with an earlier form.
    const GalaForm* openFormLocked(const std::string& id) const;
    std::filesystem::path answersFile(const std::string& form) const;
    std::filesystem::path photosFolder(const std::string& form) const;
    // The form's answers (memory, else its file; a missing file is empty). Throws std::runtime_error
    // when the file exists but cannot be used: it is moved aside and reported first when possible.
    Snapshot loadAnswersWriting(const std::string& form);
    // Writes the form's answers file, then takes `answers` as the form's answers in memory; throws
    // std::system_error (memory and file unchanged) when the file cannot be written.
    // `changed`: the devices whose answers differ from the last save (all when absent).
    Snapshot saveAnswersWriting(const std::string& form, FormAnswers answers,
                                const std::set<std::string>* changed = nullptr);
    bool hasFreeSpace(uint64_t needed) const;
    void setStorageProblemLocked(std::string problem, bool clearsOnSave);
    void setStorageProblem(std::string problem, bool clearsOnSave);

    // Publishing (GalaStore+Publish.cpp).
    std::filesystem::path formFolderLocked(const GalaForm& form) const;
    // `whole`: every stored photo is listed again and its copy checked (`publishAll`).
    // `changed`: the devices whose answers or photos changed since the form's last publication (all
    // when absent); the other rows of "answers.csv" are taken as that publication wrote them.
    std::optional<std::filesystem::path> publishWriting(const GalaForm& form, const Snapshot& answers,
                                                        bool whole = false,
                                                        const std::set<std::string>* changed = nullptr);
    const std::string& photoBaseWriting(const std::string& name);
    void publishPhotoWriting(const GalaForm& form, const std::string& file);

    const std::filesystem::path directory_;
    const UnixClock clock_;
    // Serialises saves, so that the check for unsaved edits and the write belong together. Never
    // held by anything that holds `lock_`.
    std::mutex saving_;

    // Serialises the changes to stored answers and photos and their publication (see above).
    std::mutex writing_;
    // The stored photos of each form by the stem of their file names (the first listed for a stem),
    // read from its folder at its first publication and at every `publishAll`, and kept up by the
    // uploads in between; and the photos published into each folder since `publishAll` last
    // checked it whole. A publication after an answer then reads no folder. Under `writing_`.
    std::map<std::string, std::unordered_map<std::string, std::string>> storedPhotos_;
    std::map<std::filesystem::path, std::unordered_set<std::string>> publishedPhotos_;
    // Each form's answers file as text per device, as the last save wrote it, so that a save encodes
    // only the devices that changed; absent for a form until it is saved after being read. And the
    // photo names' file bases. Under `writing_`.
    std::map<std::string, std::map<std::string, std::string>> encodedDevices_;
    std::unordered_map<std::string, std::string> photoBases_;
    // Each form's rows of "answers.csv" by device, and the questions they were written for. A device
    // whose answers or photos change, and a form read again from its file, lose theirs.
    struct CSVRows {
        std::vector<GalaQuestion> questions;
        std::unordered_map<std::string, std::string> rows;
    };
    std::map<std::string, CSVRows> csvRows_;

    mutable std::mutex lock_;
    GalaConfig config_;
    std::optional<FileStamp> configStamp_;
    // The file's bytes when the last reload decoded them and `config_` holds all of them (nothing
    // dropped on encoding); absent otherwise.
    std::optional<std::string> loadedBytes_;
    std::optional<std::string> configProblem_;
    std::optional<std::filesystem::path> lastKeptCopy_;
    int64_t currentRevision_ = 0;
    // What `revision()` answers, 0 for none; written with `currentRevision_`.
    std::atomic<int64_t> announcedRevision_{0};
    std::filesystem::path answersFolder_;
    std::optional<std::string> problem_;
    std::map<std::string, Snapshot> answers_;
    std::optional<std::string> storageProblem_;
    bool storageProblemClearsOnSave_ = false;
    uint64_t freeSpaceFloor_ = defaultFreeSpaceFloor;
};

} // namespace loftsound
