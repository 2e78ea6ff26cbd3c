# Every third-party library the system links, found once here so that components only name targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
if(NOT TARGET loftsound::asio)
    add_library(loftsound::asio INTERFACE IMPORTED)
    set_target_properties(loftsound::asio PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}"
        INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED"
        INTERFACE_LINK_LIBRARIES "Threads::Threads")
endif()

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswresample libswscale libavformat)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-shm xcb-composite xcb-damage xcb-xfixes xcb-randr xcb-res)
pkg_check_modules(GST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0)
pkg_check_modules(GST_VIDEO REQUIRED IMPORTED_TARGET gstreamer-video-1.0)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
# The WebRTC headers come from the private prefix scripts/install-deps fills; the library is Debian's.
find_path(GST_WEBRTC_INCLUDE_DIR gst/webrtc/webrtc.h REQUIRED
    PATHS /usr/local/lib/loftsound-deps/gst-bad-dev/usr/include/gstreamer-1.0 NO_DEFAULT_PATH)
find_library(GST_WEBRTC_LIBRARY NAMES libgstwebrtc-1.0.so.0 gstwebrtc-1.0 REQUIRED)
if(NOT TARGET loftsound::gstwebrtc)
    add_library(loftsound::gstwebrtc INTERFACE IMPORTED)
    set_target_properties(loftsound::gstwebrtc PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${GST_WEBRTC_INCLUDE_DIR}"
        INTERFACE_COMPILE_DEFINITIONS "GST_USE_UNSTABLE_API"
        INTERFACE_LINK_LIBRARIES "${GST_WEBRTC_LIBRARY};PkgConfig::GST")
endif()
find_package(kissfft CONFIG REQUIRED COMPONENTS SHARED float)

if(LOFTSOUND_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
if(LOFTSOUND_BUILD_APP)
    find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Qml Quick QuickControls2 Svg QuickTest Test)
endif()
