/*
 * Builds the JSON document that devices fetch from a copy of the configuration. wireData takes the
 * copy under the lock, then assembles the brand, the open forms and their questions without it, so
 * a slow build blocks nobody. Defaults and limits are filled in here, so devices need not know
 * them. Media names leave as ready-made URL paths.
 */
#include "LoftsoundCore/Gala/GalaStore.h"

#include "LoftsoundCore/Gala/GalaConfigJSON.h"
#include "LoftsoundCore/Gala/GalaStoreInternal.h"

#include <algorithm>

namespace loftsound {

namespace {

using GalaConfigJSON::put;
using nlohmann::json;

constexpr int64_t defaultMaxLength = 2000;
constexpr int64_t defaultMaxPhotos = 3;
// The photo limit is forced into this range whatever the configuration says: 0 becomes 1, 25
// becomes 10, and an absent value becomes the default 3.
constexpr int64_t fewestPhotos = 1;
constexpr int64_t mostPhotos = 10;

// A media file name as a URL path under "/gala/": every byte outside the letters, digits and
// / @ - . _ ~ ! $ & ' ( ) * + , = : becomes %XX (upper-case hex) of its UTF-8 byte.
std::string mediaPath(const std::string& name) {
    static constexpr std::string_view kept = "/@-._~!$&'()*+,=:";
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string path = "/gala/";
    for (const char c : name) {
        // char may be signed, so a byte above 127 could be negative and would index outside the
        // digit table when shifted.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            kept.find(c) != std::string_view::npos) {
            path += c;
        } else {
            path += '%';
            // High half first: é is the bytes C3 A9 and becomes %C3%A9. A percent sign is not
            // among the kept characters, so it becomes %25 and cannot be mistaken for an escape.
            path += digits[byte >> 4];
            path += digits[byte & 0xf];
        }
    }
    return path;
}

json brandObject(const GalaBrand& brand, bool withWelcome) {
    json object = json::object();
    object["poweredBy"] = "Powered by Halvorn";
    put(object, "name", brand.name);
    // An empty name counts as no logo; otherwise the path would be a bare /gala/.
    if (brand.logo && !brand.logo->empty()) object["logo"] = mediaPath(*brand.logo);
    put(object, "top", brand.top);
    put(object, "bottom", brand.bottom);
    if (withWelcome) put(object, "welcome", brand.welcome);
    if (brand.colors) object["colors"] = GalaConfigJSON::colors(*brand.colors);
    return object;
}

// Writes the fields shared by all question types, then those that only the given type uses.
json questionObject(const GalaQuestion& question) {
    json object = json::object();
    object["id"] = question.id;
    object["type"] = std::string(rawValue(question.type));
    object["text"] = question.text;
    put(object, "required", question.required);
    if (question.image && !question.image->empty()) object["image"] = mediaPath(*question.image);
    switch (question.type) {
    case GalaQuestionType::yesno:
        break;
    case GalaQuestionType::text:
        object["maxLength"] = question.maxLength.value_or(defaultMaxLength);
        break;
    case GalaQuestionType::number:
        put(object, "min", question.min);
        put(object, "max", question.max);
        break;
    case GalaQuestionType::choice:
        // A choice question without options still sends an empty array, so devices find the key in
        // each one.
        object["options"] = question.options.value_or(std::vector<std::string>{});
        object["multiple"] = question.multiple.value_or(false);
        break;
    case GalaQuestionType::photo:
        object["maxPhotos"] =
            std::clamp(question.maxPhotos.value_or(defaultMaxPhotos), fewestPhotos, mostPhotos);
        break;
    }
    return object;
}

// The state is fixed because wireData passes only open forms.
json formObject(const GalaForm& form) {
    json object = json::object();
    object["id"] = form.id;
    object["title"] = form.title;
    object["state"] = "open";
    object["steps"] = GalaConfigJSON::steps(form, questionObject);
    return object;
}

} // namespace

std::string GalaStore::wireData(bool forTV) const {
    GalaConfig config;
    int64_t revision = 0;
    {
        // Both are read under one lock, so the revision sent belongs to the configuration sent.
        std::lock_guard guard(lock_);
        config = config_;
        revision = currentRevision_;
    }
    try {
        json document = json::object();
        document["revision"] = revision;
        // The switches are optional: an absent one compares unequal to true, so a television gets
        // the welcome text or the forms only when they are explicitly turned on.
        if (config.brand)
            document["brand"] = brandObject(*config.brand, !forTV || config.welcomeOnTV == true);
        // Created before the check, so a television without forms receives an empty list rather
        // than no key.
        json forms = json::array();
        // A form refused for sharing an earlier form's answers file takes no answers: it is not
        // offered (the configuration problem names it).
        if (!forTV || config.formsOnTV == true)
            for (size_t i = 0; i < config.forms.size(); ++i)
                if (config.forms[i].isOpen() && !earlierFormSharingFiles(config, i))
                    forms.push_back(formObject(config.forms[i]));
        document["forms"] = std::move(forms);
        // dump throws on text that is not valid UTF-8; the handler then answers with an empty
        // object instead of failing the request.
        return document.dump();
    } catch (const json::exception&) {
        return "{}";
    }
}

} // namespace loftsound
