# Cross-compiling for arm64 with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 development packages
# (scripts/cross-arm64 installs them):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Programs built for the target (the unit tests, the example configuration
# the tool prints at build time) run under qemu-user, called explicitly: a
# machine need not register it with binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# pkg-config of the target (pkgconf:arm64), so that FindCURL and the like
# find the arm64 libraries and headers, not the machine's own.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
