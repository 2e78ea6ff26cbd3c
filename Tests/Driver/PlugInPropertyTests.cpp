// Every property of the plug-in, the devices, the streams and the volume controls, with its size
// and scope rules, list truncation, the translation of unique identifiers and the volume law.

#include "PlugInFixture.h"

#include <cmath>
#include <limits>

using namespace loftsound;
using namespace loftsound::test;

namespace {

// Reads and writes properties on each kind of object: plug-in 1, devices 2 and 6, streams 3, 4, 7
// and 8, and volume controls 5 and 9. Most tests run a table of rows through the fixture's helpers
// or the operation table, comparing status, size and data. Fixed-size values fail when the room is
// too small, whereas object lists are cut to the entries that fit. The volumes are the only values
// that a set changes here; each real change reaches the host as a notice, which the tests count in
// host.notices.
constexpr UInt32 kIn = kAudioObjectPropertyScopeInput;
constexpr UInt32 kOut = kAudioObjectPropertyScopeOutput;
constexpr UInt32 kGlob = kAudioObjectPropertyScopeGlobal;

} // namespace

TEST_F(PlugInTest, FixedThirtyTwoBitProperties) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        UInt32 value;
    };
    // Related devices names just the device itself and is treated as a single value: 3 bytes of
    // room is an error, where the object lists would come back empty. Direction 1 is input and 0
    // is output, matching the scopes under which streams 3 and 4 are listed.
    const Row rows[] = {
        {1, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
        {1, kAudioObjectPropertyOwner, 0},
        {2, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
        {6, kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual},
        {2, kAudioDevicePropertyRelatedDevices, 2},
        {6, kAudioDevicePropertyRelatedDevices, 6},
        {2, kAudioDevicePropertyClockDomain, 0},
        {2, kAudioDevicePropertyDeviceIsAlive, 1},
        {6, kAudioDevicePropertyDeviceCanBeDefaultDevice, 1},
        {6, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 1},
        {2, kAudioDevicePropertyLatency, 0},
        {2, kAudioDevicePropertySafetyOffset, 0},
        {2, kAudioDevicePropertyIsHidden, 0},
        {6, kAudioDevicePropertyZeroTimeStampPeriod, 16384},
        {3, kAudioObjectPropertyBaseClass, kAudioObjectClassID},
        {3, kAudioStreamPropertyIsActive, 1},
        {3, kAudioStreamPropertyDirection, 1},
        {4, kAudioStreamPropertyDirection, 0},
        {7, kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeMicrophone},
        {8, kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeSpeaker},
        {8, kAudioStreamPropertyStartingChannel, 1},
        {4, kAudioStreamPropertyLatency, 0},
        {5, kAudioObjectPropertyBaseClass, kAudioLevelControlClassID},
        {9, kAudioControlPropertyScope, kAudioObjectPropertyScopeOutput},
        {9, kAudioControlPropertyElement, 0},
    };
    for (const Row& row : rows) {
        // Adds the object and selector to every failure in this round; without it, a failed check
        // would not say which row it came from.
        SCOPED_TRACE(std::to_string(row.object) + " " + fourcc(row.selector));
        UInt32 size = 0;
        const auto a = address(row.selector);
        EXPECT_EQ(t->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size), 0);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(getU32(row.object, row.selector), row.value);
        // Too little room fails and writes nothing.
        UInt32 value = 0xABABABAB, outSize = 77;
        EXPECT_EQ(get(row.object, row.selector, 3, &value, outSize), kAudioHardwareBadPropertySizeError);
        // Both markers must survive, so the room has to be checked before either the value or the
        // returned size is written.
        EXPECT_EQ(value, 0xABABABABu);
        EXPECT_EQ(outSize, 77u);
    }
}

TEST_F(PlugInTest, StringProperties) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        const char* text;
    };
    const Row rows[] = {
        {1, kAudioObjectPropertyManufacturer, "Loftsound"},
        {1, kAudioPlugInPropertyResourceBundle, ""},
        {2, kAudioObjectPropertyName, "Loftsound"},
        {6, kAudioObjectPropertyName, "Loftsound Mic"},
        {2, kAudioDevicePropertyDeviceUID, "LoftsoundSpeaker"},
        {6, kAudioDevicePropertyDeviceUID, "LoftsoundMic"},
        {2, kAudioObjectPropertyManufacturer, "Loftsound"},
        {6, kAudioDevicePropertyModelUID, "LoftsoundModel"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.object) + " " + fourcc(row.selector));
        EXPECT_EQ(getString(row.object, row.selector), row.text);
        UInt32 size = 0;
        const auto a = address(row.selector);
        EXPECT_EQ(t->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size), 0);
        // The property is a reference, so its size is that of a pointer, 8 bytes, whatever the
        // length of the text and even for the empty one.
        EXPECT_EQ(size, 8u);
    }
    // Names and identifiers are new strings each time; the others are the same constant.
    LoftsoundStringRef first = nullptr, second = nullptr;
    UInt32 size = 0;
    get(2, kAudioObjectPropertyName, 8, &first, size);
    get(2, kAudioObjectPropertyName, 8, &second, size);
    // Both strings are still held while their addresses are compared. If the first were released
    // before the second was made, the allocator could reuse its address and make two new strings
    // look like one.
    EXPECT_NE(first, second);
    LoftsoundStringRelease(first);
    LoftsoundStringRelease(second);
    get(2, kAudioDevicePropertyModelUID, 8, &first, size);
    get(6, kAudioDevicePropertyModelUID, 8, &second, size);
    // The constant is shared between devices as well: 2 and 6 return the same address.
    EXPECT_EQ(first, second);
    // A null release function marks a string that nobody frees, which is why these two are not
    // released, unlike the names above.
    EXPECT_EQ(first->release, nullptr);
    // A name with 4 bytes of room fails.
    LoftsoundStringRef none = nullptr;
    // 4 bytes is half a reference. The call must fail without creating a string for the caller, so
    // there is nothing to release afterwards.
    EXPECT_EQ(get(2, kAudioObjectPropertyName, 4, &none, size), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(none, nullptr);
}

TEST_F(PlugInTest, FormatsRatesAndRanges) {
    AudioStreamBasicDescription format{};
    UInt32 size = 0;
    // All four streams carry the same format in both directions, and the virtual and physical
    // formats are equal, so the driver never converts samples between the two.
    for (AudioObjectID stream : {3u, 4u, 7u, 8u}) {
        for (UInt32 selector :
             {UInt32(kAudioStreamPropertyVirtualFormat), UInt32(kAudioStreamPropertyPhysicalFormat)}) {
            ASSERT_EQ(get(stream, selector, sizeof format, &format, size), 0);
            // An 8-byte sample rate followed by eight 32-bit fields: 8 + 8 * 4 = 40.
            EXPECT_EQ(size, 40u);
            EXPECT_EQ(format.mSampleRate, 48000.0);
            EXPECT_EQ(format.mFormatID, UInt32(kAudioFormatLinearPCM));
            // Core Audio's flag bits for float (1) and packed (8) added together.
            EXPECT_EQ(format.mFormatFlags, 9u);
            // The sizes follow from each other: 2 channels of 32 bits are 8 bytes per frame, and
            // with one frame per packet a packet is 8 bytes too. Changing the channel count or
            // sample width means changing all of them together.
            EXPECT_EQ(format.mBytesPerPacket, 8u);
            EXPECT_EQ(format.mFramesPerPacket, 1u);
            EXPECT_EQ(format.mBytesPerFrame, 8u);
            EXPECT_EQ(format.mChannelsPerFrame, 2u);
            EXPECT_EQ(format.mBitsPerChannel, 32u);
            EXPECT_EQ(format.mReserved, 0u);
            // One byte short of the 40 needed: a format is refused whole, never cut.
            EXPECT_EQ(get(stream, selector, 39, &format, size), kAudioHardwareBadPropertySizeError);
        }
        AudioStreamRangedDescription ranged{};
        ASSERT_EQ(get(stream, kAudioStreamPropertyAvailableVirtualFormats, sizeof ranged, &ranged, size), 0);
        // A list with a single entry: the 40-byte format followed by a range of two 8-byte rates,
        // 40 + 16 = 56.
        EXPECT_EQ(size, 56u);
        EXPECT_EQ(ranged.mFormat.mChannelsPerFrame, 2u);
        EXPECT_EQ(ranged.mSampleRateRange.mMinimum, 48000.0);
        EXPECT_EQ(ranged.mSampleRateRange.mMaximum, 48000.0);
        ASSERT_EQ(get(stream, kAudioStreamPropertyAvailablePhysicalFormats, sizeof ranged, &ranged, size), 0);
        EXPECT_EQ(size, 56u);
    }
    Float64 rate = 0;
    ASSERT_EQ(get(2, kAudioDevicePropertyNominalSampleRate, 8, &rate, size), 0);
    EXPECT_EQ(rate, 48000.0);
    AudioValueRange range{};
    ASSERT_EQ(get(6, kAudioDevicePropertyAvailableNominalSampleRates, 16, &range, size), 0);
    EXPECT_EQ(size, 16u);
    // Equal ends describe one fixed rate, the same 48000 that the nominal rate reports.
    EXPECT_EQ(range.mMinimum, 48000.0);
    EXPECT_EQ(range.mMaximum, 48000.0);
    ASSERT_EQ(get(5, kAudioLevelControlPropertyDecibelRange, 16, &range, size), 0);
    EXPECT_EQ(range.mMinimum, -96.0);
    EXPECT_EQ(range.mMaximum, 0.0);
    UInt32 channels[2] = {};
    ASSERT_EQ(get(2, kAudioDevicePropertyPreferredChannelsForStereo, 8, channels, size), 0);
    // Channel numbers start at 1, so the stereo pair is 1 and 2, not 0 and 1.
    EXPECT_EQ(channels[0], 1u);
    EXPECT_EQ(channels[1], 2u);
}

TEST_F(PlugInTest, ListsFollowScopeAndTruncateToTheRoom) {
    using Ids = std::vector<AudioObjectID>;
    struct Row {
        const char* why;
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        AudioObjectPropertyScope scope;
        // Room in bytes, not entries. An entry takes 4 bytes and only whole ones are returned: 7
        // bytes hold one, 11 hold two and 3 hold none.
        UInt32 room;
        Ids expected;
        // The size of the full list for this scope, which does not depend on the room.
        UInt32 sizeQuery;
    };
    // The volume control counts as an output object: output scope on device 2 gives stream 4 and
    // control 5, input scope gives only stream 3, and global scope joins both sides in number
    // order.
    const Row rows[] = {
        {"plug-in devices", 1, kAudioPlugInPropertyDeviceList, kGlob, 64, {2, 6}, 8},
        {"plug-in devices, room for one", 1, kAudioPlugInPropertyDeviceList, kGlob, 4, {2}, 8},
        {"plug-in devices, no room", 1, kAudioPlugInPropertyDeviceList, kGlob, 0, {}, 8},
        {"plug-in owned", 1, kAudioObjectPropertyOwnedObjects, kGlob, 7, {2}, 8},
        {"owned, input", 2, kAudioObjectPropertyOwnedObjects, kIn, 64, {3}, 4},
        {"owned, output", 2, kAudioObjectPropertyOwnedObjects, kOut, 64, {4, 5}, 8},
        {"owned, global", 6, kAudioObjectPropertyOwnedObjects, kGlob, 64, {7, 8, 9}, 12},
        {"owned, global, room for two", 6, kAudioObjectPropertyOwnedObjects, kGlob, 11, {7, 8}, 12},
        {"streams, global", 2, kAudioDevicePropertyStreams, kGlob, 64, {3, 4}, 8},
        {"streams, input", 6, kAudioDevicePropertyStreams, kIn, 64, {7}, 4},
        {"streams, output", 6, kAudioDevicePropertyStreams, kOut, 64, {8}, 4},
        {"streams, output, no room", 6, kAudioDevicePropertyStreams, kOut, 3, {}, 4},
        {"controls", 2, kAudioObjectPropertyControlList, kGlob, 64, {5}, 4},
        {"controls, 2 bytes of room", 6, kAudioObjectPropertyControlList, kGlob, 2, {}, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        EXPECT_EQ(getList(row.object, row.selector, row.room, row.scope), row.expected);
        const auto a = address(row.selector, row.scope);
        UInt32 size = 0;
        EXPECT_EQ(t->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size), 0);
        // The size query still reports the full list where the read was cut, so a caller can
        // compare the two to see that entries are missing: 12 bytes for three objects against the
        // 8 that fit into 11.
        EXPECT_EQ(size, row.sizeQuery);
    }
}

TEST_F(PlugInTest, UnknownSelectorsPerKind) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
    };
    // Mostly selectors that another kind of object does answer, such as a device's identifier
    // asked of stream 3. They show that a selector is looked up per kind of object and not in one
    // common set; 'zzzz' stands for one that no kind knows.
    const Row rows[] = {
        {1, kAudioObjectPropertyName},
        {1, kAudioDevicePropertyDeviceUID},
        {2, kAudioPlugInPropertyTranslateUIDToDevice},
        {2, kAudioLevelControlPropertyScalarValue},
        {2, kAudioDevicePropertyBufferFrameSize},
        {3, kAudioDevicePropertyDeviceUID},
        {4, kAudioObjectPropertyName},
        {5, kAudioStreamPropertyIsActive},
        {9, kAudioDevicePropertyStreams},
        {7, LOFTSOUND_FOURCC('z', 'z', 'z', 'z')},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.object) + " " + fourcc(row.selector));
        const auto a = address(row.selector);
        UInt32 size = 0, data[4] = {};
        Boolean settable = 0;
        EXPECT_FALSE(t->HasProperty(driver, row.object, 0, &a));
        EXPECT_EQ(t->GetPropertyDataSize(driver, row.object, 0, &a, 0, nullptr, &size),
                  kAudioHardwareUnknownPropertyError);
        // 16 bytes of room is ample for a small value, so the error can only come from the
        // selector and not from the size.
        EXPECT_EQ(get(row.object, row.selector, sizeof data, data, size), kAudioHardwareUnknownPropertyError);
        EXPECT_EQ(t->IsPropertySettable(driver, row.object, 0, &a, &settable),
                  kAudioHardwareUnknownPropertyError);
    }
    // Null pointers are bad objects; a missing answer place for settability is an illegal operation.
    const auto a = address(kAudioObjectPropertyName);
    UInt32 size = 0;
    // Device 2 does have a name, so in these calls the null pointer is the only thing wrong. The
    // address, the returned size and the data buffer are each left out in turn.
    EXPECT_EQ(t->GetPropertyDataSize(driver, 2, 0, nullptr, 0, nullptr, &size), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetPropertyDataSize(driver, 2, 0, &a, 0, nullptr, nullptr), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetPropertyData(driver, 2, 0, &a, 0, nullptr, 8, nullptr, &size),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(t->GetPropertyData(driver, 2, 0, &a, 0, nullptr, 8, &size, nullptr),
              kAudioHardwareBadObjectError);
    EXPECT_EQ(t->IsPropertySettable(driver, 2, 0, &a, nullptr), kAudioHardwareIllegalOperationError);
}

TEST_F(PlugInTest, OnlyVolumeValuesAndStreamActivityAreSettable) {
    struct Row {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        bool settable;
    };
    // Being known and being settable are separate answers: a read-only property still returns
    // status 0, with the flag at 0, while an unknown one returns an error. Stream activity reports
    // itself as settable even though a set leaves it at 1.
    const Row rows[] = {
        {5, kAudioLevelControlPropertyScalarValue, true},
        {9, kAudioLevelControlPropertyDecibelValue, true},
        {3, kAudioStreamPropertyIsActive, true},
        {5, kAudioLevelControlPropertyDecibelRange, false},
        {5, kAudioLevelControlPropertyConvertScalarToDecibels, false},
        {2, kAudioObjectPropertyName, false},
        {2, kAudioDevicePropertyNominalSampleRate, false},
        {1, kAudioPlugInPropertyDeviceList, false},
        {4, kAudioStreamPropertyVirtualFormat, false},
    };
    for (const Row& row : rows) {
        const auto a = address(row.selector);
        // Starts at 7, neither of the two answers, so a call that forgot to write the flag would
        // fail on the settable and the read-only rows alike.
        Boolean settable = 7;
        EXPECT_EQ(t->IsPropertySettable(driver, row.object, 0, &a, &settable), 0);
        EXPECT_EQ(settable, row.settable ? 1 : 0) << row.object << " " << fourcc(row.selector);
    }
}

TEST_F(PlugInTest, TranslatesUniqueIdentifiersExactly) {
    const auto a = address(kAudioPlugInPropertyTranslateUIDToDevice);
    EXPECT_TRUE(t->HasProperty(driver, 1, 0, &a));

    // Returns the device and size as they stand after the call. 0xEEEE and 99 are markers that
    // show which of them was written. The qualifier is the address of the reference, so it holds a
    // pointer and its right size is 8.
    auto translate = [&](LoftsoundStringRef uid, UInt32 qualifierSize, UInt32 room, OSStatus& status) {
        AudioObjectID device = 0xEEEE;
        UInt32 size = 99;
        status =
            get(1, kAudioPlugInPropertyTranslateUIDToDevice, room, &device, size, kGlob, qualifierSize, &uid);
        return std::make_pair(device, size);
    };
    // The number is the length of the text without its terminator, 9 + 7 = 16 here, and has to be
    // changed along with the text.
    const LoftsoundString speaker{nullptr, 16, "LoftsoundSpeaker"};
    const LoftsoundString mic{nullptr, 12, "LoftsoundMic"};
    const LoftsoundString lower{nullptr, 16, "loftsoundspeaker"};
    const LoftsoundString prefix{nullptr, 9, "Loftsound"};
    struct Row {
        const char* why;
        LoftsoundStringRef uid;
        UInt32 qualifierSize, room;
        OSStatus status;
        AudioObjectID device;
        UInt32 size;
    };
    // An identifier that matches nothing is no error: the call succeeds with device 0 and size 4.
    // The last two rows fix the order of the checks. Too little room stops the call before
    // anything is written, so the size stays 99; a wrong qualifier is noticed only after the size
    // has been set to 4, but before the device is written.
    const Row rows[] = {
        {"speaker", &speaker, 8, 4, 0, 2, 4},
        {"microphone", &mic, 8, 4, 0, 6, 4},
        {"case matters", &lower, 8, 4, 0, 0, 4},
        {"a prefix is no match", &prefix, 8, 4, 0, 0, 4},
        {"null reference", nullptr, 8, 4, 0, 0, 4},
        {"4-byte qualifier: size set, nothing written", &speaker, 4, 4, kAudioHardwareBadPropertySizeError,
         0xEEEE, 4},
        {"no room: nothing at all", &speaker, 8, 3, kAudioHardwareBadPropertySizeError, 0xEEEE, 99},
    };
    for (const Row& row : rows) {
        OSStatus status;
        const auto [device, size] = translate(row.uid, row.qualifierSize, row.room, status);
        EXPECT_EQ(status, row.status) << row.why;
        EXPECT_EQ(device, row.device) << row.why;
        EXPECT_EQ(size, row.size) << row.why;
    }
    AudioObjectID device = 0;
    UInt32 size = 0;
    // Here the qualifier pointer itself is null although its size says 8, which is an error. The
    // null row above is different: its qualifier exists and holds a null reference, which simply
    // matches no device.
    EXPECT_EQ(get(1, kAudioPlugInPropertyTranslateUIDToDevice, 4, &device, size, kGlob, 8, nullptr),
              kAudioHardwareBadPropertySizeError);
}

TEST_F(PlugInTest, VolumeLawConversions) {
    struct Row {
        AudioObjectPropertySelector selector;
        Float32 in, out;
        Float32 tolerance;
    };
    // Between the ends the law is dB = 60 * log10(scalar): 0.5 gives 60 * -0.30103 = -18.0618, and
    // back, -6 dB gives 10^(-0.1) = 0.794328. Results are held between -96 and 0 dB: 0.0251 works
    // out at about -96.02 and becomes exactly -96. The reverse is cut to silence at the bottom:
    // -96 dB gives 0, not the 0.0251 that the formula alone would yield.
    const Row rows[] = {
        {kAudioLevelControlPropertyConvertScalarToDecibels, 0.0f, -96.0f, 0},
        {kAudioLevelControlPropertyConvertScalarToDecibels, -1.0f, -96.0f, 0},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 1.0f, 0.0f, 0},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 2.0f, 0.0f, 0},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 0.5f, -18.0618f, 1e-3f},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 0.1f, -60.0f, 1e-3f},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 0.0251f, -96.0f, 0},
        {kAudioLevelControlPropertyConvertScalarToDecibels, 0.03f, -91.37f, 1e-2f},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, 0.0f, 1.0f, 0},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, 6.0f, 1.0f, 0},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, -96.0f, 0.0f, 0},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, -120.0f, 0.0f, 0},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, -6.0f, 0.794328f, 1e-5f},
        {kAudioLevelControlPropertyConvertDecibelsToScalar, -60.0f, 0.1f, 1e-5f},
    };
    for (const Row& row : rows) {
        // The conversion works in place: the buffer carries the input into the read and the result
        // out of it.
        Float32 value = row.in;
        UInt32 size = 0;
        ASSERT_EQ(get(5, row.selector, 4, &value, size), 0);
        EXPECT_EQ(size, 4u);
        // A tolerance of 0 demands the exact value, so the clamped ends must be hit precisely and
        // not merely approached by the logarithm or the power.
        EXPECT_NEAR(value, row.out, row.tolerance) << fourcc(row.selector) << " " << row.in;
    }
}

TEST_F(PlugInTest, SettingTheVolumeClampsRefusesNonFiniteValuesAndAnnouncesChanges) {
    const Float32 inf = std::numeric_limits<Float32>::infinity();
    const Float32 nan = std::numeric_limits<Float32>::quiet_NaN();
    struct Row {
        const char* why;
        AudioObjectPropertySelector selector;
        Float32 value;
        OSStatus status;
        Float32 stored; // from a starting scalar of 0.5
    };
    // Finite values outside the range are accepted and clamped, while NaN and infinities are
    // refused whichever way they point: -inf dB is an error, not silence. Decibels are stored as a
    // scalar, so the last column is a scalar for both selectors.
    const Row rows[] = {
        {"scalar above 1", kAudioLevelControlPropertyScalarValue, 1.7f, 0, 1.0f},
        {"negative scalar", kAudioLevelControlPropertyScalarValue, -3.0f, 0, 0.0f},
        {"-120 dB", kAudioLevelControlPropertyDecibelValue, -120.0f, 0, 0.0f},
        {"+6 dB", kAudioLevelControlPropertyDecibelValue, 6.0f, 0, 1.0f},
        {"-6 dB", kAudioLevelControlPropertyDecibelValue, -6.0f, 0, 0.794328f},
        {"NaN scalar", kAudioLevelControlPropertyScalarValue, nan, kAudioHardwareIllegalOperationError, 0.5f},
        {"infinite scalar", kAudioLevelControlPropertyScalarValue, inf, kAudioHardwareIllegalOperationError,
         0.5f},
        {"NaN dB", kAudioLevelControlPropertyDecibelValue, nan, kAudioHardwareIllegalOperationError, 0.5f},
        {"-inf dB", kAudioLevelControlPropertyDecibelValue, -inf, kAudioHardwareIllegalOperationError, 0.5f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // Each row starts again from 0.5, because the row before may have moved the volume. This
        // set can itself raise a notice, so the list is cleared after it and not before.
        ASSERT_EQ(setScalar(9, 0.5f), 0);
        host.notices.clear();
        EXPECT_EQ(setFloat(9, row.selector, row.value), row.status);
        EXPECT_NEAR(getFloat(9, kAudioLevelControlPropertyScalarValue), row.stored, 1e-5f);
        // Every accepted row moves the volume away from 0.5 and so raises exactly one notice; a
        // refused one must raise none.
        EXPECT_EQ(host.notices.size(), row.status == 0 ? 1u : 0u);
        // The other device's volume is its own.
        EXPECT_EQ(getFloat(5, kAudioLevelControlPropertyScalarValue), 1.0f);
    }
    ASSERT_EQ(setScalar(9, 0.5f), 0);
    // Set through the scalar and read back in decibels: both selectors are views of one stored
    // volume.
    EXPECT_NEAR(getFloat(9, kAudioLevelControlPropertyDecibelValue), -18.0618f, 1e-3f);

    // One notice per change, scalar address then decibel address; none for (nearly) the same value.
    host.notices.clear();
    EXPECT_EQ(setScalar(9, 0.5f), 0);
    // 0.5000005 is a different Float32 from 0.5, so an exact comparison would announce it. The
    // driver has to treat a difference this small as no change.
    EXPECT_EQ(setScalar(9, 0.5000005f), 0);
    EXPECT_TRUE(host.notices.empty());
    EXPECT_EQ(setScalar(9, 0.25f), 0);
    // The two addresses travel together in a single notice, since one change alters both readings.
    ASSERT_EQ(host.notices.size(), 1u);
    EXPECT_EQ(host.notices[0].object, 9u);
    ASSERT_EQ(host.notices[0].addresses.size(), 2u);
    EXPECT_EQ(host.notices[0].addresses[0].mSelector, UInt32(kAudioLevelControlPropertyScalarValue));
    EXPECT_EQ(host.notices[0].addresses[1].mSelector, UInt32(kAudioLevelControlPropertyDecibelValue));
    for (const auto& a : host.notices[0].addresses) {
        EXPECT_EQ(a.mScope, UInt32(kAudioObjectPropertyScopeGlobal));
        EXPECT_EQ(a.mElement, 0u);
    }

    // A wrong size changes nothing.
    const auto a = address(kAudioLevelControlPropertyScalarValue);
    // 0.75 would be a valid volume, so only the 8-byte size can be the reason for the refusal. A
    // null pointer with the right size gets the same error.
    const Float64 wide = 0.75;
    EXPECT_EQ(t->SetPropertyData(driver, 9, 0, &a, 0, nullptr, 8, &wide), kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(t->SetPropertyData(driver, 9, 0, &a, 0, nullptr, 4, nullptr),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(getFloat(9, kAudioLevelControlPropertyScalarValue), 0.25f);
}

TEST_F(PlugInTest, SetsOnOtherObjects) {
    const UInt32 zero = 0;
    const auto active = address(kAudioStreamPropertyIsActive);
    // A set of stream activity is accepted and ignored: 0 is sent, yet the flag still reads 1
    // below. The data is not looked at either, as a size of 0 with a null pointer also succeeds.
    EXPECT_EQ(t->SetPropertyData(driver, 3, 0, &active, 0, nullptr, 4, &zero), 0);
    EXPECT_EQ(t->SetPropertyData(driver, 8, 0, &active, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(getU32(3, kAudioStreamPropertyIsActive), 1u);
    const auto direction = address(kAudioStreamPropertyDirection);
    // Direction can be read on this stream but not set, and a set answers with an unknown property
    // rather than an illegal operation.
    EXPECT_EQ(t->SetPropertyData(driver, 3, 0, &direction, 0, nullptr, 4, &zero),
              kAudioHardwareUnknownPropertyError);
    const auto name = address(kAudioObjectPropertyName);
    // The plug-in accepts no sets, so it is reported as a bad object although it exists. A device
    // is let through as an object and then refused by its selector.
    EXPECT_EQ(t->SetPropertyData(driver, 1, 0, &name, 0, nullptr, 4, &zero), kAudioHardwareBadObjectError);
    EXPECT_EQ(t->SetPropertyData(driver, 2, 0, &name, 0, nullptr, 4, &zero),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(t->SetPropertyData(driver, 2, 0, &active, 0, nullptr, 4, &zero),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(t->SetPropertyData(driver, 5, 0, &name, 0, nullptr, 4, &zero),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(t->SetPropertyData(driver, 5, 0, nullptr, 0, nullptr, 4, &zero), kAudioHardwareBadObjectError);
    // Neither the ignored sets nor the refused ones may reach the host.
    EXPECT_TRUE(host.notices.empty());
}

TEST_F(PlugInTest, RunningFlagFollowsTheIOCount) {
    EXPECT_EQ(getU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(t->StartIO(driver, kSpeaker, 1), 0);
    EXPECT_EQ(getU32(2, kAudioDevicePropertyDeviceIsRunning), 1u);
    // Each device has its own running state: starting the speaker leaves device 6 at 0.
    EXPECT_EQ(getU32(6, kAudioDevicePropertyDeviceIsRunning), 0u);
    ASSERT_EQ(t->StopIO(driver, kSpeaker, 1), 0);
    EXPECT_EQ(getU32(2, kAudioDevicePropertyDeviceIsRunning), 0u);
    // The flag went from 0 to 1 and back, but the driver sends no notice for it; only a reader
    // that asks sees the change.
    EXPECT_TRUE(host.notices.empty());
}
