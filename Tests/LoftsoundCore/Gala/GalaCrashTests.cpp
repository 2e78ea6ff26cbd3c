#include "GalaFixture.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gala_test;
namespace fs = std::filesystem;

namespace {

// The bytes of a photo follow from its device and number, so every file can be checked whole.
std::string photoBytes(const std::string& from, int number) {
    std::string data = jpeg(0);
    while (data.size() < 20000 + size_t(number) * 1000)
        data += from + "/" + std::to_string(number) + ";";
    return data;
}

// Devices answering and uploading as fast as they can; every acknowledgement is reported on `fd`
// as one line ("A device counter" or "P device number name"), written only after the store answered.
[[noreturn]] void storm(const fs::path& folder, int fd) {
    GalaStore store(folder);
    std::vector<std::thread> devices;
    for (int d = 0; d < 8; ++d)
        devices.emplace_back([&store, fd, d] {
            const std::string from = "device-storm-" + std::to_string(d);
            std::vector<std::string> photos;
            for (int counter = 1;; ++counter) {
                std::string line;
                if (photos.size() < 10 && counter % 3 == 0) {
                    const int number = int(photos.size()) + 1;
                    const auto result = store.addPhoto("f1", "pics", from, photoBytes(from, number));
                    if (const auto* name = std::get_if<std::string>(&result)) {
                        photos.push_back(*name);
                        line = "P " + from + " " + std::to_string(number) + " " + *name + "\n";
                    }
                } else {
                    nlohmann::json answers = {{"name", "n" + std::to_string(counter)}, {"pics", photos}};
                    if (photos.empty()) answers.erase("pics");
                    const nlohmann::json document = {{"form", "f1"}, {"device", from}, {"answers", answers}};
                    if (!store.submit(document.dump()))
                        line = "A " + from + " " + std::to_string(counter) + "\n";
                }
                if (!line.empty() && ::write(fd, line.data(), line.size()) != ssize_t(line.size()))
                    ::_exit(3);
            }
        });
    for (auto& device : devices)
        device.join();
    ::_exit(0);
}

using CrashSafety = GalaFixture;

TEST_F(CrashSafety, KillDuringAStormLosesNothingAcknowledged) {
    store_.reset();
    int pipeFDs[2];
    ASSERT_EQ(::pipe(pipeFDs), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFDs[0]);
        storm(folder_.path(), pipeFDs[1]);
    }
    ::close(pipeFDs[1]);

    // Let the storm run until enough has been acknowledged (a slow machine just takes longer), then
    // kill it in the middle of whatever it is writing.
    std::string acknowledged;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::count(acknowledged.begin(), acknowledged.end(), '\n') < 400 &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd ready{pipeFDs[0], POLLIN, 0};
        if (::poll(&ready, 1, 1000) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
        if (n <= 0) break;
        acknowledged.append(buffer, size_t(n));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the storm ended by itself: " << status;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0;)
        acknowledged.append(buffer, size_t(n));
    ::close(pipeFDs[0]);
    // Only whole lines were acknowledged.
    acknowledged.erase(acknowledged.rfind('\n') + 1);

    std::map<std::string, int> lastAnswer;
    std::map<std::string, std::vector<std::string>> ackedPhotos;
    std::istringstream lines(acknowledged);
    for (std::string kind, from; lines >> kind >> from;) {
        if (kind == "A") {
            lines >> lastAnswer[from];
        } else {
            int number = 0;
            std::string name;
            lines >> number >> name;
            ackedPhotos[from].push_back(name);
            EXPECT_EQ(read("photos/f1/" + name + ".jpg"), photoBytes(from, number)) << name;
        }
    }
    ASSERT_FALSE(lastAnswer.empty());

    // Every stored file is whole: the answers file decodes, every photo holds its own bytes.
    const auto stored = nlohmann::json::parse(read("answers/f1.json"));
    for (const auto& [from, counter] : lastAnswer) {
        const auto& entry = stored["devices"][from];
        const int kept = std::stoi(entry["answers"]["name"].get<std::string>().substr(1));
        EXPECT_GE(kept, counter) << from << ": an acknowledged answer was lost";
        for (const auto& name : ackedPhotos[from])
            EXPECT_NE(std::find(entry["photos"]["pics"].begin(), entry["photos"]["pics"].end(), name),
                      entry["photos"]["pics"].end())
                << name;
    }
    for (const auto& file : fs::directory_iterator(folder_.path() / "photos" / "f1")) {
        const std::string name = file.path().filename();
        if (name.starts_with(".")) continue; // a temporary file the kill interrupted, never read
        const std::string stem = file.path().stem();
        const std::string from = stem.substr(0, stem.rfind('-') - 5);
        EXPECT_EQ(read(file.path().lexically_relative(folder_.path())),
                  photoBytes(from, std::stoi(stem.substr(stem.rfind('-') + 1))))
            << name;
    }
    const std::string csv = read("Answers/Feedback/answers.csv");
    EXPECT_TRUE(csv.ends_with("\r\n"));
    for (const auto& [from, counter] : lastAnswer)
        EXPECT_NE(csv.find("\r\n" + from + ","), std::string::npos) << from;

    // The store carries on from there.
    open(GalaConfig{.forms = {everyType()}});
    EXPECT_GE(store_->answerCount("f1"), int(lastAnswer.size()));
    EXPECT_EQ(submit(R"({"name":"after"})"), "ok");
}

} // namespace
