/*
 * Takes in photos for a form's photo questions and reads media files for serving. An upload is
 * checked, written as a new file under the next free number, recorded in the device's stored
 * answers and then published, all with writing_ held. The name it returns is what a later
 * submission must give as its answer to that question. Reading media takes neither lock here and
 * goes by the file name alone.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaFiles.h"
#include "LoftsoundCore/Gala/GalaText.h"
#include "LoftsoundCore/Security/AtomicFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <system_error>

namespace loftsound {

namespace {

// These three settle the photo limit: without maxPhotos it is 3, a setting of 0 becomes 1 and one
// of 50 becomes 10.
constexpr int64_t defaultMaxPhotos = 3;
constexpr int64_t fewestPhotos = 1;
constexpr int64_t mostPhotos = 10;
// Numbers tried past an existing file before giving up (files left by an earlier run).
constexpr int numberAttempts = 1000;

GalaError reject(std::string reason) {
    return GalaError::rejected(std::move(reason));
}

// The picture type by the data's first bytes, or absent.
std::optional<std::string> pictureType(std::string_view data) {
    // The result also becomes the file's extension, from which media later picks the content type.
    if (data.starts_with("\xFF\xD8\xFF")) return "jpg";
    if (data.starts_with("\x89PNG")) return "png";
    // The length check comes first because substr throws when its start lies past the end.
    if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

// The number at the end of a photo name: its last non-empty piece between "-", read as a decimal
// whole number with an optional "+" and leading zeros.
std::optional<int64_t> photoNumber(std::string_view name) {
    // Trailing dashes are dropped so that the last piece is not empty: "a-b-7--" gives 7, and so
    // does "a-b-+07".
    while (!name.empty() && name.back() == '-')
        name.remove_suffix(1);
    if (const size_t dash = name.rfind('-'); dash != std::string_view::npos) name.remove_prefix(dash + 1);
    if (name.starts_with('+')) name.remove_prefix(1);
    if (name.empty() || name.front() == '-') return std::nullopt;
    int64_t number = 0;
    const auto result = std::from_chars(name.data(), name.data() + name.size(), number);
    // The digits must run to the very end, so "7a" has no number, and neither has one too large
    // for 64 bits.
    if (result.ec != std::errc() || result.ptr != name.data() + name.size()) return std::nullopt;
    return number;
}

// Also the list of what media will serve: an extension not named here is answered as absent. Keys
// must be lower case, as the extension is lowered before comparing.
const std::array<std::pair<std::string_view, std::string_view>, 5> mediaTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
}};

} // namespace

// The checks that need only the arguments run before writing_ is taken, so a refused upload does
// not wait for other writers.
std::variant<std::string, GalaError> GalaStore::addPhoto(const std::string& formID,
                                                         const std::string& questionID,
                                                         const std::string& device, std::string_view data) {
    if (!GalaText::validDevice(device)) return reject("bad device");
    if (data.size() > maxPhotoBytes) return reject("photo too large");
    const auto type = pictureType(data);
    if (!type) return reject("not a picture");

    std::lock_guard writing(writing_);
    std::optional<GalaForm> form;
    {
        std::lock_guard guard(lock_);
        if (const GalaForm* open = openFormLocked(formID)) form = *open;
    }
    if (!form) return reject("no such question");
    std::optional<GalaQuestion> question;
    for (auto& each : form->questions())
        if (each.id == questionID && each.type == GalaQuestionType::photo) {
            question = std::move(each);
            break;
        }
    if (!question) return reject("no such question");

    Snapshot stored;
    try {
        stored = loadAnswersWriting(formID);
    } catch (const std::runtime_error&) {
        return reject("could not save");
    }
    // Snapshots are shared and constant, so the change is made on a copy. The two references below
    // point into it; an early return simply discards the entry they may have created.
    FormAnswers answers = *stored;
    DeviceAnswers& entry = answers.devices[device];
    std::vector<std::string>& photos = entry.photos[questionID];
    const int64_t limit =
        std::clamp(question->maxPhotos.value_or(defaultMaxPhotos), fewestPhotos, mostPhotos);
    if (int64_t(photos.size()) >= limit) return reject("too many photos");
    // Counts on from the highest number and not from how many there are: names ending in 1 and 3
    // lead to 4. Names without a number are passed over.
    int64_t number = 0;
    for (const auto& name : photos)
        if (const auto read = photoNumber(name)) number = std::max(number, *read);

    if (!hasFreeSpace(data.size() * 2)) {
        setStorageProblem("Too little free space to keep photos in " + directory_.string(), true);
        return reject("could not save");
    }
    const auto folder = photosFolder(formID);
    std::string name;
    std::string file;
    try {
        AtomicFile::createDirectories(folder, GalaFiles::folderMode);
        // A file of the next number may exist already (an upload whose answers were never saved):
        // it is never replaced; the photo takes the next free number instead.
        for (int attempt = 0;; ++attempt) {
            name = device + "-" + questionID + "-" + std::to_string(++number);
            file = GalaText::photoFileBase(name) + "." + *type;
            try {
                GalaFiles::writeNew(folder / file, data);
                break;
            } catch (const std::system_error& error) {
                // Only a taken name leads to another try; other errors go straight to the handler
                // below. Attempts 0 to 1000 make 1001 names before giving up.
                if (error.code() != std::errc::file_exists || attempt == numberAttempts) throw;
            }
        }
    } catch (const std::system_error& error) {
        setStorageProblem("Cannot save a photo in " + folder.string() + ": " + error.code().message(), true);
        return reject("could not save");
    }
    // Must come before the save, which moves the answers away and leaves this reference unusable.
    photos.push_back(name);
    try {
        const std::set<std::string> changed{device};
        // The picture is already on disk, so the saved answers do not name a photo that failed to
        // be written.
        saveAnswersWriting(formID, std::move(answers), &changed);
        // Its row of "answers.csv" lists every photo of an answered photo question.
        if (const auto rows = csvRows_.find(formID); rows != csvRows_.end()) rows->second.rows.erase(device);
    } catch (const std::system_error& error) {
        // Unrecorded, the photo could not be named in an answer: take it back.
        std::error_code ignored;
        // The error_code form does not throw, so a failed removal cannot hide the save error being
        // reported.
        std::filesystem::remove(folder / file, ignored);
        setStorageProblem("Cannot save the answers to " + answersFile(formID).string() + ": " +
                              error.code().message(),
                          true);
        return reject("could not save");
    }
    publishPhotoWriting(*form, file);
    return name;
}

std::optional<GalaStore::Media> GalaStore::media(const std::string& name) const {
    // The name must be a plain file directly in the media folder: separators, "..", hidden names
    // and a NUL, which would cut the path short, are refused.
    if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    // Lowered only for the comparison: "Logo.PNG" is served as image/png but opened under its own
    // spelling. The unsigned char matters, as tolower is undefined for negative values.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    for (const auto& [known, contentType] : mediaTypes) {
        if (extension != known) continue;
        auto bytes = AtomicFile::read(mediaDirectory() / name);
        if (!bytes) return std::nullopt;
        return Media{std::move(*bytes), std::string(contentType)};
    }
    return std::nullopt;
}

} // namespace loftsound
