/*
 * Turns stored answers into what the organiser reads: one folder per form with an answers.csv and
 * copies of the uploaded photos. Publishing runs under the writing lock and takes lock_ only
 * briefly, to read the target folder or to record a failure, so file work never holds up readers.
 * Photos are copied before the table is written, so the table points at files already in place.
 * In-memory indexes of stored photos, published copies and finished rows let a publication after
 * one answer redo little; publishAll drops them and checks everything again.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaFiles.h"
#include "LoftsoundCore/Gala/GalaStoreInternal.h"
#include "LoftsoundCore/Gala/GalaText.h"
#include "LoftsoundCore/Security/AtomicFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <set>
#include <functional>
#include <fcntl.h>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

namespace loftsound {

namespace {

namespace fs = std::filesystem;

std::string isoTime(double at) {
    const auto seconds = static_cast<time_t>(std::floor(at));
    std::tm utc{};
    char text[32] = "";
    if (gmtime_r(&seconds, &utc)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Gives the shortest text that reads back as the same double. 3.0 becomes 3, 0.25 stays 0.25, and
// 0.00005 becomes 5e-05 instead of a row of zeros.
std::string numberText(double value) {
    // Whole numbers beyond the integer range are written out in fixed form, up to 309 digits and a
    // sign, which is why the buffer is this large.
    char text[400];
    // 2^63 is exact as a double; whole numbers in [-2^63, 2^63) are written as integers.
    if (value == std::trunc(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
        return std::to_string(int64_t(value));
    const auto format =
        std::fabs(value) < 0.0001 && value != 0 ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result = std::to_chars(text, text + sizeof text, value, format);
    return std::string(text, result.ptr);
}

// The formula guard, then quoting.
std::string cell(std::string text) {
    // A spreadsheet may run a cell that begins with one of these characters as a formula; the
    // apostrophe makes it plain text, so =1+1 becomes '=1+1. This comes before quoting so that the
    // apostrophe ends up inside the quotes.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        text.insert(0, "'");
    // Only text that would break the row apart is quoted, and inner quotes are doubled: say "hi",
    // all becomes "say ""hi"", all".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string joined(const std::vector<std::string>& members) {
    std::string text;
    for (size_t i = 0; i < members.size(); ++i)
        text += (i == 0 ? "" : "; ") + members[i];
    return text;
}

// The file names in a folder, in listing order; empty when it cannot be listed.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error-code forms keep a missing folder from throwing. A failure part way ends the loop,
    // and the names read so far are returned.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with('.')) names.push_back(std::move(name)); // temporary files of writes in progress
    }
    return names;
}

using PhotoFiles = std::unordered_map<std::string, std::string>;
using PhotoBase = std::function<const std::string&(const std::string& name)>;

// Gives the unescaped text of one answer; the caller passes it through cell. A question without an
// answer gives an empty cell, even when photos were uploaded for it.
std::string answerCell(const GalaQuestion& question, const GalaStore::DeviceAnswers& entry,
                       const PhotoFiles& storedPhotos, const PhotoBase& baseOf) {
    const auto answer = entry.answers.find(question.id);
    if (answer == entry.answers.end()) return "";
    const GalaValue& value = answer->second;
    if (const auto* yes = std::get_if<bool>(&value.value)) return *yes ? "yes" : "no";
    if (const auto* number = std::get_if<double>(&value.value)) return numberText(*number);
    if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
    const auto& list = std::get<std::vector<std::string>>(value.value);
    // For a photo question the answer's own list is not used: the cell names the photos uploaded
    // for the question, in upload order.
    if (question.type != GalaQuestionType::photo) return joined(list);
    std::vector<std::string> paths;
    const auto uploaded = entry.photos.find(question.id);
    if (uploaded == entry.photos.end()) return "";
    for (const auto& name : uploaded->second) {
        // An upload is found by its file base, because the stored file carries an extension: base
        // ab finds ab.jpg and gives photos/ab.jpg. Without a stored file the bare name is shown.
        const auto stored = storedPhotos.find(baseOf(name));
        paths.push_back("photos/" + (stored == storedPhotos.end() ? name : stored->second));
    }
    return joined(paths);
}

// `rows`: each device's row as the last publication wrote it, for the questions in `rowsFor`; taken
// as they are for the devices not in `changed` (all are, when absent), and brought up to date.
std::string renderCSV(const GalaForm& form, const GalaStore::FormAnswers& answers,
                      const PhotoFiles& storedPhotos, const PhotoBase& baseOf,
                      std::vector<GalaQuestion>& rowsFor, std::unordered_map<std::string, std::string>& rowCache,
                      const std::set<std::string>* changed) {
    const auto questions = form.questions();
    // A row's columns follow the questions, so a changed question list makes the cached rows
    // useless. Without a set of changed devices nothing tells which rows are stale, so all are
    // dropped.
    if (questions != rowsFor || !changed) {
        rowCache.clear();
        rowsFor = questions;
    }
    std::string csv = cell("device") + "," + cell("time");
    for (const auto& question : questions)
        csv += "," + cell(question.text.empty() ? question.id : question.text);
    csv += "\r\n";
    std::vector<std::pair<std::string, const GalaStore::DeviceAnswers*>> rows;
    // Devices that have only uploaded photos get no row.
    for (const auto& [device, entry] : answers.devices)
        if (!entry.answers.empty()) rows.emplace_back(device, &entry);
    // Oldest first; the map's order (by device id) settles equal times.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second->at < b.second->at; });
    for (const auto& [device, entry] : rows) {
        auto cached = rowCache.find(device);
        // When changed is null the cache was emptied above and each device is looked up once, so
        // the first test is true and the pointer is not followed.
        if (cached == rowCache.end() || changed->count(device)) {
            std::string row = cell(device) + "," + cell(isoTime(entry->at));
            for (const auto& question : questions)
                row += "," + cell(answerCell(question, *entry, storedPhotos, baseOf));
            row += "\r\n";
            // Replaces a stale row or adds a new one, and takes the new iterator because an
            // insertion may invalidate the old one.
            cached = rowCache.insert_or_assign(device, std::move(row)).first;
        }
        csv += cached->second;
    }
    return csv;
}

// Copies one stored photo into the published "photos" folder, in one step: a reader never sees
// part of a photo. A copy of another size (left torn by an older copier) is replaced.
void copyPhoto(const fs::path& from, const fs::path& toFolder, const std::string& file) {
    const fs::path to = toFolder / file;
    std::error_code error;
    const auto published = fs::file_size(to, error);
    // A missing copy sets the error and is written. The source's size is asked for only when a
    // copy exists, and that call throws if the source is gone, which the callers report as a
    // publishing problem.
    if (!error && published == fs::file_size(from)) return;
    GalaFiles::write(to, AtomicFile::readOrThrow(from));
}

// The what text of a system error carries extra context such as the failing call, so only the
// reason is taken for the organiser's message.
std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code().message();
    return error.what();
}

} // namespace

// Needs lock_, since it reads the configuration and the answers folder. When two forms with
// different ids have the same file-safe title, both get their id appended, not just the later one:
// two forms titled Dinner with ids a and b go to Dinner-a and Dinner-b. Adding such a form
// therefore also changes the folder of the form that was there before.
fs::path GalaStore::formFolderLocked(const GalaForm& form) const {
    const std::string title = GalaText::fileSafe(form.title);
    for (const auto& other : config_.forms)
        if (other.id != form.id && GalaText::fileSafe(other.title) == title)
            return answersFolder_ / (title + "-" + GalaText::fileSafe(form.id));
    return answersFolder_ / title;
}

// The caller holds writing_ but not lock_, which is taken here twice for a moment. Failures are
// not thrown: they end up in problem_ and give an empty result, while success clears an earlier
// problem.
std::optional<fs::path> GalaStore::publishWriting(const GalaForm& form, const Snapshot& answers, bool whole,
                                                  const std::set<std::string>* changed) {
    fs::path folder;
    {
        std::lock_guard guard(lock_);
        folder = formFolderLocked(form);
    }
    std::optional<std::string> problem;
    try {
        AtomicFile::createDirectories(folder / "photos", GalaFiles::folderMode);
        const auto stored = photosFolder(form.id);
        auto index = storedPhotos_.find(form.id);
        auto published = publishedPhotos_.find(folder);
        // The published copies are indexed by folder, so a form whose title or answers folder
        // changed finds no entry here and gets a full check of its new folder.
        if (whole || index == storedPhotos_.end() || published == publishedPhotos_.end()) {
            // The folders as they are: every stored photo, every copy checked.
            PhotoFiles files;
            const auto photos = listing(stored);
            files.reserve(photos.size());
            for (const auto& file : photos)
                files.emplace(fs::path(file).stem().string(), file);
            index = storedPhotos_.insert_or_assign(form.id, std::move(files)).first;
            // Starting from an empty set sends each stored photo through copyPhoto below, which
            // skips copies whose size already matches.
            published = publishedPhotos_.insert_or_assign(folder, std::unordered_set<std::string>{}).first;
        }
        for (const auto& [stem, file] : index->second)
            if (!published->second.count(file)) {
                copyPhoto(stored / file, folder / "photos", file);
                // Marked only after the copy succeeded, so a photo that failed is tried again at
                // the next publication.
                published->second.insert(file);
            }
        auto& rows = csvRows_[form.id];
        GalaFiles::write(folder / "answers.csv",
                         renderCSV(
                             form, *answers, index->second,
                             [this](const std::string& name) -> const std::string& { return photoBaseWriting(name); },
                             rows.questions, rows.rows, whole ? nullptr : changed));
    } catch (const std::exception& error) {
        problem = "Cannot write the answers to " + folder.string() + ": " + describe(error);
    }
    std::lock_guard guard(lock_);
    problem_ = problem;
    if (problem) return std::nullopt;
    return folder;
}

// Works out a name's file base once and remembers it. The returned reference stays valid as more
// names are added, because an unordered_map does not move its elements when it grows.
const std::string& GalaStore::photoBaseWriting(const std::string& name) {
    auto found = photoBases_.find(name);
    if (found == photoBases_.end()) found = photoBases_.emplace(name, GalaText::photoFileBase(name)).first;
    return found->second;
}

// Publishes one new upload without touching answers.csv. Like publishWriting it needs writing_
// held and lock_ free. Success does not clear an earlier problem; only publishWriting does that.
void GalaStore::publishPhotoWriting(const GalaForm& form, const std::string& file) {
    fs::path folder;
    {
        std::lock_guard guard(lock_);
        folder = formFolderLocked(form) / "photos";
    }
    const auto stem = fs::path(file).stem().string();
    // Done before the copy, so that if copying fails the next publishWriting finds the photo in
    // the index but not among the published ones and copies it then. A form not indexed yet is
    // left alone, since its first publication lists the folder anyway.
    if (const auto index = storedPhotos_.find(form.id); index != storedPhotos_.end())
        index->second.emplace(stem, file);
    try {
        AtomicFile::createDirectories(folder, GalaFiles::folderMode);
        copyPhoto(photosFolder(form.id) / file, folder, file);
        if (const auto published = publishedPhotos_.find(folder.parent_path());
            published != publishedPhotos_.end())
            published->second.insert(file);
    } catch (const std::exception& error) {
        std::lock_guard guard(lock_);
        problem_ = "Cannot write the answers to " + folder.string() + ": " + describe(error);
    }
}

std::vector<fs::path> GalaStore::publishAll() {
    // Held for the whole run, so no submission or upload changes the stored data between forms.
    // The configuration is copied so that lock_ is free during the file work.
    std::lock_guard writing(writing_);
    GalaConfig config;
    {
        std::lock_guard guard(lock_);
        config = config_;
    }
    std::vector<fs::path> published;
    for (size_t i = 0; i < config.forms.size(); ++i) {
        const GalaForm& form = config.forms[i];
        if (earlierFormSharingFiles(config, i)) continue; // its answers file is the earlier form's
        Snapshot answers;
        try {
            // A form whose answers cannot be loaded is skipped, so that it does not keep the
            // others from being published.
            answers = loadAnswersWriting(form.id);
        } catch (const std::runtime_error&) {
            continue;
        }
        // A form without devices gets no folder. One with photo-only devices is still published,
        // with a table that holds just the header.
        if (answers->devices.empty()) continue;
        if (auto folder = publishWriting(form, answers, true)) published.push_back(std::move(*folder));
    }
    return published;
}

// Tries what publishing depends on for real: creating the folder, then writing, extending and
// removing a small file. Takes no lock during the file work, so it can run on a background queue.
std::optional<std::string> GalaStore::checkAnswersFolder() const {
    const fs::path folder = answersDirectory();
    const fs::path file = folder / ".loftsound-write-test";
    try {
        AtomicFile::createDirectories(folder, GalaFiles::folderMode);
        GalaFiles::write(file, "one");
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
        const bool appended = ::write(fd, "two", 3) == 3;
        // Saved at once because close may overwrite errno. The close itself is checked too, as
        // some file systems, network ones among them, report a failed write only then.
        const int writeErrno = errno;
        const bool closed = ::close(fd) == 0;
        if (!appended || !closed)
            throw std::system_error(appended ? errno : writeErrno, std::generic_category(), "append");
        if (::unlink(file.c_str()) != 0) throw std::system_error(errno, std::generic_category(), "remove");
    } catch (const std::system_error& error) {
        ::unlink(file.c_str());
        return "Cannot write to " + folder.string() + ": " + error.code().message();
    }
    return std::nullopt;
}

} // namespace loftsound
