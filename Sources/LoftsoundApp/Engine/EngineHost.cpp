// loftsound-engine: the engine without the application shell, for browser tests and load
// benchmarks. It starts one Runtime with the options given on the command line, prints the pairing
// code and "ready" on standard output, then a statistics line every interval until SIGINT or
// SIGTERM, when it stops the runtime and exits. The application itself takes no arguments.
//
// With --gala-dir it runs as the event edition over that event folder: the runtime gets an event
// store there (answers published to --gala-answers-dir when given), "gala.json" is reread on every
// statistics tick as the application's refresh does, and each new revision is printed as
// "gala revision N" (with "gala problem: ..." when the file could not be used).

#include "LoftsoundCore/Gala/GalaStore.h"
#include "LoftsoundCore/Runtime/Runtime.h"
#include "LoftsoundCore/Security/PairingStore.h"
#include "LoftsoundCore/WebRTC/WebRTCLog.h"
#include "LoftsoundHAL/HAL.h"
#include "LoftsoundHALPulse/PulseDeviceBridge.h"
#include "LoftsoundHALPulse/SystemAudio.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

using namespace loftsound;

namespace {

std::mutex outputLock;

void say(const std::string& line) {
    // One write per line: the server's log lines come from other threads through stdio, and a
    // line written in pieces could be cut by one of them (the tests parse the statistics lines).
    const std::string text = line + "\n";
    std::lock_guard guard(outputLock);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

[[noreturn]] void usage(const char* problem) {
    std::cerr << "loftsound-engine: " << problem << "\n"
              << "usage: loftsound-engine --support-dir D [--http-port N] [--https-port M]\n"
              << "         [--source test-tone|silence|whole] [--open-access] [--announce]\n"
              << "         [--system-audio [--plugin-folder DIR]...]\n"
              << "         [--standard-ports] [--stats-interval-ms T] [--buffer-frames F]\n"
              << "         [--sync [--sync-test] [--sync-delay-ms MS]] [--low-data]\n"
              << "         [--gala-dir EVENT_FOLDER [--gala-answers-dir FOLDER]]\n";
    std::exit(2);
}

uint16_t portArgument(const char* text) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!end || *end || value <= 0 || value > 65535) usage("a port is a number from 1 to 65535");
    return uint16_t(value);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string statsLine(Runtime& runtime, Runtime::StatsReader reader) {
    nlohmann::json line;
    const auto mic = runtime.phoneMicFigures();
    line["phoneMicBytes"] = mic.bytes;
    line["phoneMicPeak"] = mic.peak;
    line["cpuSeconds"] = cpuSeconds();
    if (const auto stats = runtime.currentStats(reader)) {
        line["listeners"] = stats->listeners;
        line["aacListeners"] = stats->aacListeners;
        line["talkListeners"] = stats->talkListeners;
        line["ioCallbacks"] = stats->ioCallbacks;
        line["senderMaxGapMs"] = stats->senderMaxGapMs;
        line["senderPeakBurstMs"] = stats->senderPeakBurstMs;
        line["clientBacklogMs"] = stats->clientBacklogMs;
        line["dropped"] = stats->dropped;
    }
    // The synced devices by the names the sync card lists them under.
    line["syncListeners"] = nlohmann::json::array();
    for (const auto& listener : runtime.syncListeners())
        line["syncListeners"].push_back(listener.name);
    return "stats " + line.dump();
}

// Prints the event store's revision when it differs from the one printed last.
void reportGala(const GalaStore& store, int64_t& printed) {
    const int64_t revision = store.currentRevision();
    if (revision == printed) return;
    printed = revision;
    if (const auto problem = store.configProblem()) say("gala problem: " + *problem);
    say("gala revision " + std::to_string(revision));
}

} // namespace

int main(int argc, char** argv) {
    Runtime::Options options;
    options.announcesOnNetwork = false;
    options.captureSource = CaptureSource::testTone();
    std::string supportDir;
    bool standardPorts = false;
    bool systemAudio = false;
    std::vector<std::filesystem::path> plugInFolders;
    long statsIntervalMs = 1000;
    std::string galaDir;
    std::string galaAnswersDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage("missing value");
            return argv[++i];
        };
        if (arg == "--http-port")
            options.httpPort = portArgument(value());
        else if (arg == "--https-port")
            options.httpsPort = portArgument(value());
        else if (arg == "--support-dir")
            supportDir = value();
        else if (arg == "--open-access")
            options.openAccess = true;
        else if (arg == "--announce")
            options.announcesOnNetwork = true;
        else if (arg == "--system-audio")
            systemAudio = true;
        else if (arg == "--plugin-folder")
            plugInFolders.emplace_back(value());
        else if (arg == "--gala-dir")
            galaDir = value();
        else if (arg == "--gala-answers-dir")
            galaAnswersDir = value();
        else if (arg == "--sync")
            options.syncEnabled = true;
        else if (arg == "--low-data")
            options.lowDataMode = true;
        else if (arg == "--sync-test")
            options.syncTesting = true;
        else if (arg == "--sync-delay-ms")
            options.syncDelayMs = int(std::clamp(std::strtol(value(), nullptr, 10), 0L, 60000L));
        else if (arg == "--standard-ports")
            standardPorts = true;
        else if (arg == "--stats-interval-ms")
            statsIntervalMs = std::max(50L, std::strtol(value(), nullptr, 10));
        else if (arg == "--buffer-frames")
            options.bufferFrames = uint32_t(std::max(64L, std::strtol(value(), nullptr, 10)));
        else if (arg == "--source") {
            const std::string source = value();
            if (source == "test-tone")
                options.captureSource = CaptureSource::testTone();
            else if (source == "silence")
                options.captureSource = CaptureSource::silence();
            else if (source == "whole")
                options.captureSource = CaptureSource::wholeMachine();
            else
                usage("unknown source");
        } else
            usage(("unknown argument " + arg).c_str());
    }
    if (supportDir.empty()) usage("--support-dir is required");
    if (galaDir.empty() && !galaAnswersDir.empty()) usage("--gala-answers-dir needs --gala-dir");
#ifdef LOFTSOUND_SOURCE_DIR
    // Serve the checkout's web client unless told otherwise.
    setenv("LOFTSOUND_WEB_DIR", LOFTSOUND_SOURCE_DIR "/Web", 0);
#endif

    // Every thread made from here on inherits the blocked signals; main waits for them below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // WebRTC's diagnostic lines (the system log in the application) go with the engine's own.
    WebRTCLog::setSink([](const std::string& line) { say("[webrtc] " + line); });

    Runtime::Environment environment;
    if (systemAudio) {
        // The machine's sound server behind the hardware layer, and the virtual devices for other
        // apps while the engine runs.
        HAL::Options hal = systemHALOptions();
        hal.plugInFolders.insert(hal.plugInFolders.begin(), plugInFolders.begin(), plugInFolders.end());
        HAL::resetShared(hal);
        environment.virtualDevices = [] { return std::shared_ptr<void>(PulseDeviceBridge::start()); };
    }
    // Certificates live beside the pairing files, so a test run leaves the user's data folder alone.
    environment.certificateDirectory = std::filesystem::path(supportDir) / "certificates";
    if (!standardPorts) {
        environment.standardHTTPPort.reset();
        environment.standardHTTPSPort.reset();
    }
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(supportDir, environment);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    std::shared_ptr<GalaStore> gala;
    int64_t galaRevision = 0;
    if (!galaDir.empty()) {
        gala = std::make_shared<GalaStore>(galaDir);
        if (!galaAnswersDir.empty()) gala->setAnswersDirectory(galaAnswersDir);
        runtime->setGalaStore(gala);
    }
    runtime->setOnServerLog([](const std::string& line) {
        // The server prints its own lines with "[http] "; only the runtime's and capture's reach here alone.
        if (line.rfind("capture", 0) == 0) say("[runtime] " + line);
    });
    try {
        runtime->start(options);
    } catch (const std::exception& error) {
        std::cerr << "Failed to start: " << error.what() << std::endl;
        return 1;
    }
    say("pairing code " + runtime->pairing().currentCode().code);
    say("http port " + std::to_string(runtime->httpPort()));
    if (gala) reportGala(*gala, galaRevision);
    say("ready");

    const Runtime::StatsReader reader = runtime->addStatsReader();
    timespec interval{statsIntervalMs / 1000, (statsIntervalMs % 1000) * 1000000};
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, &interval);
        if (signal == SIGINT || signal == SIGTERM) break;
        if (gala && gala->reloadIfChanged()) reportGala(*gala, galaRevision);
        say(statsLine(*runtime, reader));
    }
    runtime->stop();
    say("stopped");
    return 0;
}
