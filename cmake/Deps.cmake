# Every outside library the project links, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET GLOBAL gnutls)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle hogweed)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET GLOBAL libargon2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET GLOBAL libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET GLOBAL nice)
pkg_check_modules(LIBCBOR IMPORTED_TARGET GLOBAL libcbor)  # benchmarks only
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET GLOBAL gmp)  # nettle's big numbers (P-256 keys)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11 xext xtst xfixes xrandr)  # desktop adapters on X11
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil libswscale)  # H.264 of the capture helper
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET GLOBAL libsystemd)  # the agent's sleep inhibitor (logind over sd-bus)
find_package(CLI11 REQUIRED)  # the session sidecar's command line
# The app: Qt 6 (QImage and its JPEG writer for the video library, Qt Quick
# for the window).
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Qml Quick QuickControls2 Test QuickTest)
