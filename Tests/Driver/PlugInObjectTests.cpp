// The factory, the operation table, reference counting, initialisation and object identifiers.

#include "PlugInFixture.h"

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Drives the plug-in through its factory and its operation table to pin down which driver
// pointers, object numbers and interface identifiers it accepts, and how its reference count and
// host pointer change. The tests work on one driver and one global count, driver::gRefCount, so a
// test that raises or overwrites the count, or swaps the host, puts it back before it ends. The
// count is mostly read by pairing AddRef with Release, as both return the value after their
// change. Where a function returns no status, refusal shows as false, null or 0 instead of an
// error code.
LoftsoundUUID uuid(std::initializer_list<uint8_t> bytes) {
    // Zeroed first, so bytes the list leaves out stay 0 and uuid({}) is all zero. The copy does
    // not check the length: a list must not be longer than u.bytes.
    LoftsoundUUID u{};
    std::copy(bytes.begin(), bytes.end(), u.bytes);
    return u;
}

} // namespace

TEST_F(PlugInTest, FactoryAnswersOnlyThePlugInType) {
    const LoftsoundUUID type = LOFTSOUND_PLUGIN_TYPE_UUID;
    const LoftsoundUUID other = LOFTSOUND_DRIVER_INTERFACE_UUID;
    EXPECT_EQ(Loftsound_Create(nullptr, &type), static_cast<void*>(driver));
    // 0x1234 is no usable pointer; the same answer as for null shows that the first argument plays
    // no part.
    EXPECT_EQ(Loftsound_Create(reinterpret_cast<void*>(0x1234), &type), static_cast<void*>(driver));
    EXPECT_EQ(Loftsound_Create(nullptr, &other), nullptr);
    EXPECT_EQ(Loftsound_Create(nullptr, nullptr), nullptr);
    // The factory leaves the count alone.
    const ULONG before = t->AddRef(driver);
    Loftsound_Create(nullptr, &type);
    // With a count of 1 at the start, AddRef returns 2 and Release must return 1. Had the factory
    // taken a reference, Release would return 2.
    EXPECT_EQ(t->Release(driver), before - 1);
}

TEST_F(PlugInTest, QueryInterfaceHandsOutTheDriverForBothInterfaces) {
    struct Row {
        const char* why;
        LoftsoundUUID uuid;
        HRESULT status;
        // References a query adds: 1 on success, because the caller then owns one, and 0 on
        // refusal.
        int countChange;
    };
    const Row rows[] = {
        {"base interface", LOFTSOUND_IUNKNOWN_UUID, 0, 1},
        {"driver interface", LOFTSOUND_DRIVER_INTERFACE_UUID, 0, 1},
        {"plug-in type is no interface", LOFTSOUND_PLUGIN_TYPE_UUID, LOFTSOUND_E_NOINTERFACE, 0},
        {"all zero", uuid({}), LOFTSOUND_E_NOINTERFACE, 0},
    };
    for (const Row& row : rows) {
        // AddRef returns the count with its own reference included, so subtracting 1 gives the
        // count as it stood; the Release that follows undoes the probe.
        const ULONG before = t->AddRef(driver) - 1;
        t->Release(driver);
        // A marker that is neither null nor the driver, so the check below can tell that a refused
        // query leaves the caller's pointer untouched rather than setting it to null.
        void* out = reinterpret_cast<void*>(0x5);
        EXPECT_EQ(t->QueryInterface(driver, row.uuid, &out), row.status) << row.why;
        EXPECT_EQ(out, row.status == 0 ? static_cast<void*>(driver) : reinterpret_cast<void*>(0x5))
            << row.why;
        const ULONG after = t->AddRef(driver) - 1;
        t->Release(driver);
        EXPECT_EQ(after, before + row.countChange) << row.why;
        // Gives back the reference that a successful query took, so that each row starts from the
        // same count.
        if (row.countChange) t->Release(driver);
    }
    const LoftsoundUUID iface = LOFTSOUND_DRIVER_INTERFACE_UUID;
    int foreign = 0;
    void* out = nullptr;
    // A valid interface does not help when the driver pointer is foreign or there is no place for
    // the answer: both are bad objects, not LOFTSOUND_E_NOINTERFACE.
    EXPECT_EQ(t->QueryInterface(&foreign, iface, &out), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->QueryInterface(driver, iface, nullptr), kAudioHardwareBadObjectError);
}

TEST_F(PlugInTest, ReferenceCountSaturatesAtBothEnds) {
    // The count is global and outlives the test, so it is saved here and written back at the end.
    const UInt32 saved = driver::gRefCount;
    int foreign = 0;
    // One below the largest 32-bit value: the first AddRef reaches the top and the second must
    // stay there, where a plain increment would wrap to 0.
    driver::gRefCount = 0xFFFFFFFEu;
    EXPECT_EQ(t->AddRef(driver), 0xFFFFFFFFu);
    EXPECT_EQ(t->AddRef(driver), 0xFFFFFFFFu);
    // QueryInterface saturates the same way instead of wrapping to 0.
    const LoftsoundUUID iface = LOFTSOUND_IUNKNOWN_UUID;
    void* out = nullptr;
    EXPECT_EQ(t->QueryInterface(driver, iface, &out), 0);
    EXPECT_EQ(driver::gRefCount, 0xFFFFFFFFu);
    // A foreign pointer gets 0 back and must not move the driver's own count, which is still at
    // the top afterwards.
    EXPECT_EQ(t->AddRef(&foreign), 0u);
    EXPECT_EQ(t->Release(&foreign), 0u);
    EXPECT_EQ(driver::gRefCount, 0xFFFFFFFFu);

    driver::gRefCount = 1;
    // The first Release goes from 1 to 0 and the second stays at 0 instead of wrapping to the top.
    // The driver survives a count of 0: the next AddRef counts up to 1 again.
    EXPECT_EQ(t->Release(driver), 0u);
    EXPECT_EQ(t->Release(driver), 0u);
    EXPECT_EQ(t->AddRef(driver), 1u);
    driver::gRefCount = saved;
}

TEST_F(PlugInTest, ForeignDriverArgumentIsABadObject) {
    int foreignObject = 0;
    // A readable address that is not the driver's. Only an int lies behind it, so the operations
    // have to tell it apart by address and not by reading a table through it.
    auto foreign = reinterpret_cast<AudioServerPlugInDriverRef>(&foreignObject);
    const auto a = address(kAudioObjectPropertyName);
    UInt32 size = 0;
    Boolean flag = 0;
    Float64 sample;
    UInt64 hostTime, seed;
    Float32 buffer[16] = {};
    AudioServerPlugInIOCycleInfo cycle{};
    EXPECT_EQ(t->Initialize(foreign, host.ref()), kAudioHardwareBadObjectError);
    // HasProperty returns a Boolean and has no way to report an error, so a foreign driver looks
    // the same as a missing property.
    EXPECT_FALSE(t->HasProperty(foreign, kSpeaker, 0, &a));
    EXPECT_EQ(t->IsPropertySettable(foreign, kSpeaker, 0, &a, &flag), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetPropertyDataSize(foreign, kSpeaker, 0, &a, 0, nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetPropertyData(foreign, kSpeaker, 0, &a, 0, nullptr, 8, &size, buffer),
              kAudioHardwareBadObjectError);
    // Object 5 is a volume control, an object that does accept sets, so the refusal comes from the
    // driver argument and not from the object.
    EXPECT_EQ(t->SetPropertyData(foreign, 5, 0, &a, 0, nullptr, 4, buffer), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->StartIO(foreign, kSpeaker, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->StopIO(foreign, kSpeaker, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetZeroTimeStamp(foreign, kSpeaker, 0, &sample, &hostTime, &seed),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(
        t->WillDoIOOperation(foreign, kSpeaker, 0, kAudioServerPlugInIOOperationReadInput, &flag, &flag),
        kAudioHardwareBadObjectError);
    EXPECT_EQ(t->BeginIOOperation(foreign, kSpeaker, 0, 0, 8, &cycle), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->DoIOOperation(foreign, kSpeaker, 3, 0, kAudioServerPlugInIOOperationReadInput, 8, &cycle,
                               buffer, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(t->EndIOOperation(foreign, kSpeaker, 0, 0, 8, &cycle), kAudioHardwareBadObjectError);
    // The six trivial operations do not look at their arguments.
    AudioObjectID created = 0;
    EXPECT_EQ(t->CreateDevice(foreign, nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(t->CreateDevice(driver, nullptr, nullptr, &created), kAudioHardwareUnsupportedOperationError);
    EXPECT_EQ(t->DestroyDevice(driver, kSpeaker), kAudioHardwareUnsupportedOperationError);
    // Client calls and configuration changes succeed even for device 77, which does not exist, and
    // with null information.
    EXPECT_EQ(t->AddDeviceClient(foreign, 77, nullptr), 0);
    EXPECT_EQ(t->RemoveDeviceClient(foreign, 77, nullptr), 0);
    EXPECT_EQ(t->PerformDeviceConfigurationChange(foreign, 77, 1, nullptr), 0);
    EXPECT_EQ(t->AbortDeviceConfigurationChange(foreign, 77, 1, nullptr), 0);
}

TEST_F(PlugInTest, ObjectIdentifiersDecodeToTheirKinds) {
    struct Row {
        AudioObjectID id;
        AudioClassID cls; // 0: a bad object
        AudioObjectID owner;
    };
    // The owners form a tree: plug-in 1 owns devices 2 and 6, and each device owns the three
    // numbers after it. The second device's objects are the first's plus 4, so stream 3
    // corresponds to 7. 0, 10 and 0xFFFFFFFF probe just outside the range and at its far end.
    const Row rows[] = {
        {0, 0, 0},
        {1, kAudioPlugInClassID, 0},
        {2, kAudioDeviceClassID, 1},
        {3, kAudioStreamClassID, 2},
        {4, kAudioStreamClassID, 2},
        {5, kAudioVolumeControlClassID, 2},
        {6, kAudioDeviceClassID, 1},
        {7, kAudioStreamClassID, 6},
        {8, kAudioStreamClassID, 6},
        {9, kAudioVolumeControlClassID, 6},
        {10, 0, 0},
        {0xFFFFFFFF, 0, 0},
    };
    for (const Row& row : rows) {
        const auto a = address(kAudioObjectPropertyClass);
        // The class decides, not the owner, because the valid plug-in object also has owner 0.
        if (row.cls == 0) {
            UInt32 size = 0, value = 0;
            Boolean settable = 0;
            EXPECT_FALSE(t->HasProperty(driver, row.id, 0, &a)) << row.id;
            EXPECT_EQ(t->GetPropertyDataSize(driver, row.id, 0, &a, 0, nullptr, &size),
                      kAudioHardwareBadObjectError);
            EXPECT_EQ(get(row.id, kAudioObjectPropertyClass, 4, &value, size), kAudioHardwareBadObjectError);
            EXPECT_EQ(t->IsPropertySettable(driver, row.id, 0, &a, &settable), kAudioHardwareBadObjectError);
            EXPECT_EQ(setScalar(row.id, 0.5f), kAudioHardwareBadObjectError);
            continue;
        }
        EXPECT_TRUE(t->HasProperty(driver, row.id, 0, &a)) << row.id;
        EXPECT_EQ(getU32(row.id, kAudioObjectPropertyClass), row.cls) << row.id;
        EXPECT_EQ(getU32(row.id, kAudioObjectPropertyOwner), row.owner) << row.id;
    }
}

TEST_F(PlugInTest, DeviceOperationsAcceptOnlyTheTwoDevices) {
    Float64 sample;
    UInt64 hostTime, seed;
    Boolean willDo, inPlace;
    Float32 buffer[16] = {};
    AudioServerPlugInIOCycleInfo cycle{};
    // The numbers 0 to 10 without devices 2 and 6. The plug-in, streams and volume controls are
    // real objects, but they must be refused here just like the unused numbers 0 and 10.
    for (AudioObjectID id : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 10u}) {
        EXPECT_EQ(t->StartIO(driver, id, 0), kAudioHardwareBadObjectError) << id;
        EXPECT_EQ(t->StopIO(driver, id, 0), kAudioHardwareBadObjectError) << id;
        EXPECT_EQ(t->GetZeroTimeStamp(driver, id, 0, &sample, &hostTime, &seed), kAudioHardwareBadObjectError)
            << id;
        EXPECT_EQ(
            t->WillDoIOOperation(driver, id, 0, kAudioServerPlugInIOOperationReadInput, &willDo, &inPlace),
            kAudioHardwareBadObjectError)
            << id;
        EXPECT_EQ(t->DoIOOperation(driver, id, 3, 0, kAudioServerPlugInIOOperationReadInput, 8, &cycle,
                                   buffer, nullptr),
                  kAudioHardwareBadObjectError)
            << id;
        // Begin and End look only at the driver.
        EXPECT_EQ(t->BeginIOOperation(driver, id, 0, 0, 8, &cycle), 0) << id;
        EXPECT_EQ(t->EndIOOperation(driver, id, 0, 0, 8, &cycle), 0) << id;
    }
}

TEST_F(PlugInTest, InitializeAgainReplacesTheHostClearsTheRingsAndKeepsTheVolume) {
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 0), 0);
    // Two samples make one stereo frame, stored at sample time 100; the read after the second
    // Initialize asks for the same single frame.
    write(kSpeaker, 100, {0.5f, 0.5f});
    ASSERT_EQ(setScalar(5, 0.5f), 0);
    // Fixes the first host's total at one notice, so that a later change sent to the wrong host
    // would show up as a second.
    ASSERT_EQ(host.notices.size(), 1u);

    FakePlugInHost second;
    ASSERT_EQ(t->Initialize(driver, second.ref()), 0);
    EXPECT_EQ(read(kSpeaker, 100, 1), (std::vector<Float32>{0.0f, 0.0f}));
    EXPECT_EQ(getFloat(5, kAudioLevelControlPropertyScalarValue), 0.5f);
    ASSERT_EQ(setScalar(5, 0.25f), 0);
    EXPECT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(second.notices.size(), 1u);
    // `second` is a local object, so the driver has to be pointed back at the fixture's host
    // before it goes out of scope.
    ASSERT_EQ(t->Initialize(driver, host.ref()), 0);
}
