# Cross-compiling for 64-bit ARM Linux (Raspberry Pi OS, Debian arm64) with
# Debian's multiarch: crossbuild-essential-arm64 for the compilers and the
# :arm64 development packages (Qt 6, GoogleTest, ...) installed beside the
# amd64 ones (scripts/deps-arm64 installs them). Qt's build tools (moc, rcc,
# uic) are this machine's own: configure with -DQT_HOST_PATH=/usr, as the
# build-arm64 preset (CMakePresets.json) does; scripts/package --arch arm64
# and tests/arm64/run use it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER   aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: the arm64 libraries live in /usr/lib/aarch64-linux-gnu, the
# headers in /usr/include (shared) and /usr/include/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config (libmosquitto, libudev, ...) reads the arm64 .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Programs built here run under qemu-user (tests, try_run).
find_program(KALVENOR_QEMU_AARCH64 qemu-aarch64-static)
if(KALVENOR_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALVENOR_QEMU_AARCH64};-L;/)
endif()
# The Debian package is for arm64, whatever this machine is.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
