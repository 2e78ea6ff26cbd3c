// The built bundle as the host finds it: a folder with the shared object and its manifest, and one
// exported symbol.

#include "LoftsoundDriver/PlugInInterface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kBundle = std::string(LOFTSOUND_BINARY_DIR) + "/Driver/LoftsoundDriver.driver";

// Returns what the command writes to standard output, read in pieces of at most 511 characters. A
// failed popen gives an empty string and the exit status is dropped, so a caller notices a failure
// only by the missing text.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        out += buffer;
    pclose(pipe);
    return out;
}

} // namespace

TEST(DriverBundle, ExportsOnlyTheFactory) {
    const std::string symbols = run("nm -D --defined-only '" + kBundle + "/LoftsoundDriver.so'");
    std::istringstream lines(symbols);
    std::string line;
    std::vector<std::string> names;
    // An nm line ends in the symbol name, as in "0000000000001139 T Loftsound_Create", so what
    // follows the last space is kept.
    while (std::getline(lines, line))
        if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    // Comparing the whole list fails on an extra export as well as on a missing one.
    EXPECT_EQ(names, std::vector<std::string>{"Loftsound_Create"}) << symbols;
}

TEST(DriverBundle, ManifestNamesTheLibraryAndTheFactory) {
    std::ifstream in(kBundle + "/" LOFTSOUND_PLUGIN_MANIFEST);
    ASSERT_TRUE(in.good());
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("\"LoftsoundDriver.so\""), std::string::npos);
    EXPECT_NE(text.str().find("\"Loftsound_Create\""), std::string::npos);
    EXPECT_NE(text.str().find("443ABAB8-E7B3-491A-B985-BEB9187030DB"), std::string::npos);
}

TEST(DriverBundle, LoadsAndHandsOutItsDriver) {
    // RTLD_NOW resolves functions at load time, so an undefined one fails here and not at its
    // first call.
    void* library = dlopen((kBundle + "/LoftsoundDriver.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto factory = reinterpret_cast<LoftsoundPlugInFactory>(dlsym(library, "Loftsound_Create"));
    ASSERT_NE(factory, nullptr);
    const LoftsoundUUID type = LOFTSOUND_PLUGIN_TYPE_UUID;
    void* object = factory(nullptr, &type);
    ASSERT_NE(object, nullptr);
    // The object starts with a pointer to its operation table, hence the double pointer.
    auto* table = *static_cast<AudioServerPlugInDriverInterface**>(object);
    void* driver = nullptr;
    const LoftsoundUUID iface = LOFTSOUND_DRIVER_INTERFACE_UUID;
    ASSERT_EQ(table->QueryInterface(object, iface, &driver), 0);
    EXPECT_EQ(driver, object);
    auto ref = static_cast<AudioServerPlugInDriverRef>(driver);
    // All callbacks in this host are null, and Initialize must still succeed.
    AudioServerPlugInHostInterface host{};
    EXPECT_EQ(table->Initialize(ref, &host), 0);
    const AudioObjectPropertyAddress address{kAudioPlugInPropertyDeviceList, kAudioObjectPropertyScopeGlobal,
                                             0};
    AudioObjectID devices[4] = {};
    UInt32 size = 0;
    EXPECT_EQ(table->GetPropertyData(ref, 1, 0, &address, 0, nullptr, sizeof devices, &size, devices), 0);
    // There is room for four IDs, and two of 4 bytes each come back.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(devices[0], 2u);
    EXPECT_EQ(devices[1], 6u);
    // Release runs code inside the library, so it has to come before dlclose.
    EXPECT_EQ(table->Release(driver), 0u);
    dlclose(library);
}
