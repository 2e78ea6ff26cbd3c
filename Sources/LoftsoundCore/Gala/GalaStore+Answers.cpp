/*
 * Checks the answers devices submit to a form and keeps them in one JSON file per form, with the
 * same answers held in memory as shared, unchanging snapshots. A submission is parsed, checked
 * question by question, merged into a copy of the form's stored answers, written to disk and only
 * then put in memory and published. Loading and saving run with writing_ held, so changes follow
 * one another; lock_ is taken inside it for short reads and swaps of the shared state. Failures to
 * read or save are remembered as a storage problem that can be queried.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaConfigJSON.h"
#include "LoftsoundCore/Gala/GalaFiles.h"
#include "LoftsoundCore/Gala/GalaStoreInternal.h"
#include "LoftsoundCore/Gala/GalaText.h"
#include "LoftsoundCore/Security/AtomicFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/statvfs.h>

namespace loftsound {

namespace {

using nlohmann::json;

// The limit for a text question without its own maxLength; a text of exactly this many characters
// still passes.
constexpr int64_t defaultMaxLength = 2000;

GalaError reject(std::string reason) {
    return GalaError::rejected(std::move(reason));
}

// The alternative the variant holds picks the JSON type, which is what decodeValue goes by when
// the file is read back.
json encodeValue(const GalaValue& value) {
    return std::visit([](const auto& payload) { return json(payload); }, value.value);
}

// A boolean, a number, a string or an array of strings, tried in that order.
GalaValue decodeValue(const json& value) {
    if (value.is_boolean()) return GalaValue{value.get<bool>()};
    // Whole numbers become doubles too, so 3 and 3.0 in a file load as the same value.
    if (value.is_number()) return GalaValue{value.get<double>()};
    if (value.is_string()) return GalaValue{value.get<std::string>()};
    if (value.is_array()) {
        std::vector<std::string> list;
        for (const auto& member : value) {
            // One member of another type fails the whole value, and through decodeFormAnswers the
            // whole file.
            if (!member.is_string())
                throw std::runtime_error("an answer list holds a member that is not a text");
            list.push_back(member.get<std::string>());
        }
        return GalaValue{std::move(list)};
    }
    throw std::runtime_error("an answer is not a yes/no, number, text or list of texts");
}

// Returns a reference into the given object, so the document must outlive its use.
const json& member(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw std::runtime_error(std::string("missing \"") + key + "\"");
    return *found;
}

const json& object(const json& value, const char* what) {
    if (!value.is_object()) throw std::runtime_error(std::string(what) + " is not an object");
    return value;
}

// The list that choice and photo answers are taken as: an array of texts as it is, one text as a
// list of one, anything else as an empty list.
std::vector<std::string> asList(const json& value) {
    if (value.is_string()) return {value.get<std::string>()};
    std::vector<std::string> list;
    if (!value.is_array()) return list;
    for (const auto& each : value) {
        // One member that is not a text empties the whole list, which the choice and photo checks
        // then refuse, rather than keeping part of an answer.
        if (!each.is_string()) return {};
        list.push_back(each.get<std::string>());
    }
    return list;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// One question's check: a value, no value (an unanswered optional question), or the rejection.
std::variant<std::optional<GalaValue>, GalaError> check(const GalaQuestion& question, const json* raw,
                                                        const std::vector<std::string>& photos) {
    const std::string& id = question.id;
    // A missing key, null, an empty text and an empty list all count as unanswered. False and 0 do
    // not, so a "no" satisfies a required yes/no question.
    if (!raw || raw->is_null() || (raw->is_string() && raw->get_ref<const std::string&>().empty()) ||
        (raw->is_array() && raw->empty())) {
        if (question.required == true) return reject(id + " is required");
        return std::optional<GalaValue>();
    }
    const json& value = *raw;
    switch (question.type) {
    case GalaQuestionType::yesno:
        if (value.is_boolean()) return GalaValue{value.get<bool>()};
        // The numbers 1 and 0 are taken as yes and no and stored as booleans; 2 or 0.5 is refused.
        if (value.is_number() && (value.get<double>() == 1 || value.get<double>() == 0))
            return GalaValue{value.get<double>() == 1};
        return reject(id + " must be yes or no");
    case GalaQuestionType::text:
        // Length is measured by characterCount rather than by the string's size in bytes.
        if (value.is_string() && int64_t(GalaText::characterCount(value.get_ref<const std::string&>())) <=
                                     question.maxLength.value_or(defaultMaxLength))
            return GalaValue{value.get<std::string>()};
        return reject(id + " is too long");
    case GalaQuestionType::number: {
        if (!value.is_number()) return reject(id + " is out of range");
        const double number = value.get<double>();
        // Both bounds are inclusive and each is optional: with min 1 and max 5, 1 and 5 pass and
        // 5.5 is refused.
        if (!std::isfinite(number) || (question.min && number < *question.min) ||
            (question.max && number > *question.max))
            return reject(id + " is out of range");
        return GalaValue{number};
    }
    case GalaQuestionType::choice: {
        const auto list = asList(value);
        const auto& options = question.options ? *question.options : std::vector<std::string>{};
        // A single pick fits any choice question, several only one marked multiple, and each pick
        // must be among the options. A question without options therefore refuses every pick.
        bool fits = !list.empty() && (list.size() == 1 || question.multiple == true);
        for (const auto& each : list)
            fits = fits && contains(options, each);
        if (!fits) return reject(id + " is not an option");
        // Stored as a list even for one pick, so "A" is kept as ["A"].
        return GalaValue{list};
    }
    case GalaQuestionType::photo: {
        const auto list = asList(value);
        // The names must be among the photos the caller passed in: those this device has already
        // uploaded for this very question.
        bool known = !list.empty();
        for (const auto& each : list)
            known = known && contains(photos, each);
        if (!known) return reject(id + " has an unknown photo");
        return GalaValue{list};
    }
    }
    return reject("bad request");
}

} // namespace

namespace {

json encodeDevice(const GalaStore::DeviceAnswers& entry) {
    // Started as an explicit object so that a device without answers is written as {} and not
    // null, which decodeFormAnswers would refuse.
    json values = json::object();
    for (const auto& [question, value] : entry.answers)
        values[question] = encodeValue(value);
    json photos = json::object();
    for (const auto& [question, names] : entry.photos)
        photos[question] = names;
    return {{"answers", std::move(values)}, {"photos", std::move(photos)}, {"at", entry.at}};
}

// Compact text without line breaks. Invalid UTF-8 is replaced by the replacement character, where
// the default handler would throw and stop the save.
std::string text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// saveAnswersWriting assembles this same layout by hand from cached pieces, so a change of shape
// here must be made there and in decodeFormAnswers too.
json encodeFormAnswers(const GalaStore::FormAnswers& answers) {
    json devices = json::object();
    for (const auto& [device, entry] : answers.devices)
        devices[device] = encodeDevice(entry);
    return {{"devices", std::move(devices)}};
}

// All or nothing: the first missing key or wrong type throws, and loadAnswersWriting then treats
// the file as unusable instead of loading part of it.
GalaStore::FormAnswers decodeFormAnswers(const json& document) {
    GalaStore::FormAnswers answers;
    for (const auto& [device, entry] :
         object(member(object(document, "the file"), "devices"), "\"devices\"").items()) {
        GalaStore::DeviceAnswers stored;
        for (const auto& [question, value] :
             object(member(object(entry, "a device"), "answers"), "\"answers\"").items())
            stored.answers[question] = decodeValue(value);
        for (const auto& [question, names] : object(member(entry, "photos"), "\"photos\"").items()) {
            const GalaValue list = decodeValue(names);
            // decodeValue also accepts a single text, number or boolean, so the check after it
            // insists on a list.
            if (!std::holds_alternative<std::vector<std::string>>(list.value))
                throw std::runtime_error("photos of a question are not a list of names");
            stored.photos[question] = std::get<std::vector<std::string>>(list.value);
        }
        const json& at = member(entry, "at");
        if (!at.is_number()) throw std::runtime_error("\"at\" is not a number");
        stored.at = at.get<double>();
        answers.devices[device] = std::move(stored);
    }
    return answers;
}

// The caller holds lock_. The pointer leads into config_, so callers copy the form before letting
// the lock go. A closed form with the same id is passed over and the search goes on.
const GalaForm* GalaStore::openFormLocked(const std::string& id) const {
    for (size_t i = 0; i < config_.forms.size(); ++i) {
        const GalaForm& form = config_.forms[i];
        if (form.id != id || !form.isOpen()) continue;
        // An open match that shares its files with an earlier form ends the search, and callers
        // answer as if there were no such form.
        if (earlierFormSharingFiles(config_, i)) return nullptr;
        return &form;
    }
    return nullptr;
}

std::filesystem::path GalaStore::answersFile(const std::string& form) const {
    return directory_ / "answers" / (GalaText::fileSafe(form) + ".json");
}

std::filesystem::path GalaStore::photosFolder(const std::string& form) const {
    return directory_ / "photos" / GalaText::fileSafe(form);
}

// The caller holds writing_, which keeps two loads or a load and a save from crossing, but not
// lock_, which is taken here. The file is read without lock_, so readers of the shared state need
// not wait for the disk. Throws std::runtime_error when the file can neither be used nor moved
// aside.
GalaStore::Snapshot GalaStore::loadAnswersWriting(const std::string& form) {
    {
        std::lock_guard guard(lock_);
        if (const auto found = answers_.find(form); found != answers_.end()) return found->second;
    }
    const auto file = answersFile(form);
    std::string why;
    // Makes the loaded answers the current ones. The cached device texts and CSV rows are dropped
    // first, since the next save would otherwise mix them with answers they were not made from.
    const auto keep = [&](FormAnswers answers) {
        encodedDevices_.erase(form);
        csvRows_.erase(form);
        auto snapshot = std::make_shared<const FormAnswers>(std::move(answers));
        std::lock_guard guard(lock_);
        answers_[form] = snapshot;
        return Snapshot(std::move(snapshot));
    };
    try {
        const std::string bytes = AtomicFile::readOrThrow(file);
        return keep(decodeFormAnswers(GalaConfigJSON::parse(bytes)));
    } catch (const std::system_error& error) {
        // No file yet means no answers yet: the form starts empty in memory, and a file appears
        // with the first save.
        if (error.code() == std::errc::no_such_file_or_directory) return keep({});
        why = error.code().message();
    } catch (const std::exception& error) {
        why = error.what();
    }
    // The file exists but cannot be used: keep it for the organiser rather than overwrite it.
    const std::string base = file.string() + ".corrupt-" + std::to_string(now());
    // Tries the plain name first, then "-2" up to "-100", for files set aside under the same time
    // stamp.
    for (int n = 1; n <= 100; ++n) {
        const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE makes the kernel refuse an existing target with EEXIST, so an earlier
        // set-aside file is not overwritten, with no gap between a check and the rename.
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            // Passing false keeps the report standing after later saves succeed, because the old
            // answers are still missing from the form.
            setStorageProblem("The answers file " + file.string() + " could not be read (" + why +
                                  ") and was kept as " + aside,
                              false);
            return keep({});
        }
        // Any other error would not go away with a different name.
        if (errno != EEXIST) break;
    }
    const std::string problem = "The answers file " + file.string() + " could not be read (" + why + ")";
    // Throwing instead of starting empty matters here: the unread file is still in place, and the
    // next save would overwrite it. The callers turn this into "could not save" or a count of 0.
    setStorageProblem(problem, true);
    throw std::runtime_error(problem);
}

// The caller holds writing_. A null "changed" encodes every device afresh; otherwise it must name
// each device whose entry differs from the last save, or the file keeps that device's old text.
GalaStore::Snapshot GalaStore::saveAnswersWriting(const std::string& form, FormAnswers answers,
                                                  const std::set<std::string>* changed) {
    // The file is what encodeFormAnswers gives, dumped: an object's text is its members' texts in
    // key order, so the unchanged devices keep the text of the last save.
    const auto cached = encodedDevices_.find(form);
    std::map<std::string, std::string> devices;
    // Works on a copy, so a failed write leaves the cache matching the file that is still there.
    if (cached != encodedDevices_.end() && changed) devices = cached->second;
    // With A, B and C cached and only B changed, B alone is encoded again.
    for (const auto& [device, entry] : answers.devices)
        if (!changed || !devices.count(device) || changed->count(device))
            devices[device] = text(encodeDevice(entry));
    // Every current device has a text by now, so differing sizes can only mean leftover cached
    // ones.
    if (devices.size() != answers.devices.size()) { // a device gone since: encode them all
        devices.clear();
        for (const auto& [device, entry] : answers.devices)
            devices[device] = text(encodeDevice(entry));
    }
    std::string bytes = "{\"devices\":{";
    bool first = true;
    for (const auto& [device, encoded] : devices) {
        // The device goes through the JSON encoder as well, so quotes and control characters in it
        // are escaped.
        bytes += (first ? "" : ",") + text(json(device)) + ":" + encoded;
        first = false;
    }
    bytes += "}}";
    // The file comes before memory: if the write throws, the cache, the snapshot and the storage
    // problem all stay as they were.
    GalaFiles::write(answersFile(form), bytes);
    encodedDevices_[form] = std::move(devices);
    auto snapshot = std::make_shared<const FormAnswers>(std::move(answers));
    std::lock_guard guard(lock_);
    answers_[form] = snapshot;
    if (storageProblemClearsOnSave_) storageProblem_.reset();
    return snapshot;
}

// Takes lock_ itself, so it must not be called with it held.
bool GalaStore::hasFreeSpace(uint64_t needed) const {
    uint64_t floor = 0;
    {
        std::lock_guard guard(lock_);
        floor = freeSpaceFloor_;
    }
    struct statvfs info {};
    if (::statvfs(directory_.c_str(), &info) != 0) return true; // the write itself will tell
    // Counts the blocks open to unprivileged processes. 1000 blocks of 4096 bytes are 4,096,000
    // bytes; with a floor of 4,000,000, a need of 96,000 just passes and 96,001 does not.
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize) >= floor + needed;
}

// The caller holds lock_. A report that saves do not clear replaces any other.
void GalaStore::setStorageProblemLocked(std::string problem, bool clearsOnSave) {
    // A moved-aside file stays reported until another such report replaces it.
    if (clearsOnSave && storageProblem_ && !storageProblemClearsOnSave_) return;
    storageProblem_ = std::move(problem);
    storageProblemClearsOnSave_ = clearsOnSave;
}

void GalaStore::setStorageProblem(std::string problem, bool clearsOnSave) {
    std::lock_guard guard(lock_);
    setStorageProblemLocked(std::move(problem), clearsOnSave);
}

std::optional<std::string> GalaStore::storageProblem() const {
    std::lock_guard guard(lock_);
    return storageProblem_;
}

void GalaStore::setFreeSpaceFloor(uint64_t bytes) {
    std::lock_guard guard(lock_);
    freeSpaceFloor_ = bytes;
}

// submitAll gives one outcome per body, so the front element exists.
GalaStore::Outcome GalaStore::submit(std::string_view body) {
    return submitAll({body}).front();
}

// Outcomes stand at the same index as their bodies; an empty outcome means the answers were kept.
// Parsing comes before writing_ is taken, so malformed bodies do not hold up other writers.
std::vector<GalaStore::Outcome> GalaStore::submitAll(const std::vector<std::string_view>& bodies) {
    std::vector<Outcome> outcomes(bodies.size());
    struct Parsed {
        json document;
        std::string form;
        std::string device;
    };
    std::vector<std::optional<Parsed>> parsed(bodies.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < bodies.size(); ++i) {
        const std::string_view body = bodies[i];
        // The default for each early exit below; later steps replace it with a more exact reason
        // or with success.
        outcomes[i] = reject("bad request");
        if (body.size() > maxAnswerBytes) continue;
        json document;
        try {
            document = GalaConfigJSON::parse(body);
        } catch (const GalaDecodeError&) {
            continue;
        }
        if (!document.is_object()) continue;
        const auto formID = document.find("form");
        const auto device = document.find("device");
        const auto raw = document.find("answers");
        if (formID == document.end() || !formID->is_string() || device == document.end() ||
            !device->is_string() || raw == document.end() || !raw->is_object())
            continue;
        if (!GalaText::validDevice(device->get_ref<const std::string&>())) {
            outcomes[i] = reject("bad device");
            continue;
        }
        // The form and device are copied out before the document is moved, because both iterators
        // point into it.
        parsed[i] = Parsed{{}, formID->get<std::string>(), device->get<std::string>()};
        parsed[i]->document = std::move(document);
        bytes += body.size();
    }

    // The submissions waiting together are checked in order, each against the answers as the
    // earlier ones left them, and kept with one write per form and one publication: a crowd's burst
    // costs a few writes, not one of the whole file per device.
    std::lock_guard writing(writing_);
    // One form's share of the batch: a copy of its definition, the answers being built up, the
    // indexes of the bodies awaiting the save, and the devices to encode again.
    struct Work {
        GalaForm form;
        FormAnswers answers;
        std::vector<size_t> accepted;
        std::set<std::string> devices;
    };
    std::map<std::string, Work> forms;
    for (size_t i = 0; i < bodies.size(); ++i) {
        if (!parsed[i]) continue;
        const std::string& id = parsed[i]->form;
        auto work = forms.find(id);
        if (work == forms.end()) {
            std::optional<GalaForm> form;
            {
                // Copied under lock_, so the whole batch is checked against one definition of the
                // form.
                std::lock_guard guard(lock_);
                if (const GalaForm* open = openFormLocked(id)) form = *open;
            }
            if (!form) {
                outcomes[i] = reject("no such form");
                continue;
            }
            Snapshot stored;
            try {
                stored = loadAnswersWriting(id);
            } catch (const std::runtime_error&) {
                outcomes[i] = reject("could not save");
                continue;
            }
            work = forms.emplace(id, Work{std::move(*form), *stored, {}, {}}).first;
        }
        const json& raw = parsed[i]->document["answers"];
        const std::string& deviceID = parsed[i]->device;
        // A submission replaces all earlier answers of its device, but the uploaded photos carry
        // over; without them the photo questions would refuse every name.
        DeviceAnswers entry;
        if (const auto earlier = work->second.answers.devices.find(deviceID);
            earlier != work->second.answers.devices.end())
            entry.photos = earlier->second.photos;
        std::optional<GalaError> refused;
        for (const auto& question : work->second.form.questions()) {
            // Only the form's own questions are looked up, so other keys in the body are ignored.
            const auto value = raw.find(question.id);
            const auto photos = entry.photos.find(question.id);
            auto checked = check(question, value == raw.end() ? nullptr : &*value,
                                 photos == entry.photos.end() ? std::vector<std::string>{} : photos->second);
            if (auto* error = std::get_if<GalaError>(&checked)) {
                refused = *error;
                break;
            }
            if (auto& accepted = std::get<std::optional<GalaValue>>(checked))
                entry.answers[question.id] = std::move(*accepted);
        }
        // The device's earlier entry is untouched, as the new one has not been stored yet.
        if (refused) {
            outcomes[i] = *refused;
            continue;
        }
        entry.at = preciseNow();
        // When one device submits twice in a batch, the later entry replaces the earlier and both
        // count as accepted.
        work->second.answers.devices[deviceID] = std::move(entry);
        work->second.accepted.push_back(i);
        work->second.devices.insert(deviceID);
    }

    // Measured once for the whole batch: 1,000 bytes of parsed bodies ask for 4,000 bytes above
    // the floor.
    const bool roomy = hasFreeSpace(bytes * 4);
    for (auto& form : forms) {
        const std::string& id = form.first;
        auto& work = form.second; // a plain reference: a lambda may not capture a structured binding
        if (work.accepted.empty()) continue;
        // Touches only bodies that passed their checks; refused ones keep their own reason.
        const auto fail = [&] {
            for (const size_t i : work.accepted)
                outcomes[i] = reject("could not save");
        };
        if (!roomy) {
            setStorageProblem("Too little free space to keep answers in " + directory_.string(), true);
            fail();
            continue;
        }
        Snapshot saved;
        try {
            saved = saveAnswersWriting(id, std::move(work.answers), &work.devices);
        } catch (const std::system_error& error) {
            setStorageProblem(
                "Cannot save the answers to " + answersFile(id).string() + ": " + error.code().message(), true);
            fail();
            continue;
        }
        // Success is reported only once the file is written. A failure in one form leaves the
        // others to be saved.
        for (const size_t i : work.accepted)
            outcomes[i] = std::nullopt;
        publishWriting(work.form, saved, false, &work.devices);
    }
    return outcomes;
}

int GalaStore::answerCount(const std::string& form) {
    Snapshot answers;
    {
        std::lock_guard guard(lock_);
        if (const auto found = answers_.find(form); found != answers_.end()) answers = found->second;
    }
    // lock_ has been released by now, keeping the order writing_ before lock_. loadAnswersWriting
    // looks in memory again, so a load finished meanwhile is reused.
    if (!answers) {
        // Read from its file once; later counts find it in memory.
        std::lock_guard writing(writing_);
        try {
            answers = loadAnswersWriting(form);
        } catch (const std::runtime_error&) {
            return 0;
        }
    }
    // A device that has only uploaded photos has an entry without answers and is not counted.
    int count = 0;
    for (const auto& [device, entry] : answers->devices)
        if (!entry.answers.empty()) ++count;
    return count;
}

} // namespace loftsound
