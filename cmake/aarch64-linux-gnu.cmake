# Cross build for 64-bit Arm Linux (Debian multiarch, no separate sysroot):
#   cmake -S . -B build-arm64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Needs scripts/install-arm64-deps.sh.  Programs built here (test programs
# included) run on this machine through qemu's user-mode emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian multiarch: with CMAKE_LIBRARY_ARCHITECTURE set, libraries and
# CMake package files are looked up in /usr/lib/aarch64-linux-gnu, never in
# the build machine's /usr/lib/x86_64-linux-gnu.  Headers of /usr/include are
# shared by both architectures.

# pkg-config reads only the arm64 .pc files and the architecture-free ones.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator is called explicitly (binfmt_misc is not relied on).  It uses
# the multiarch loader /lib/ld-linux-aarch64.so.1 (no -L prefix), and the
# Cortex-A53 model, the oldest ARMv8-A core in common use, so that code
# relying on newer instructions fails under test.
set(KELMORA_QEMU_CPU cortex-a53 CACHE STRING "CPU model the emulator runs the test programs on")
find_program(KELMORA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_CPU=${KELMORA_QEMU_CPU} ${KELMORA_QEMU_AARCH64})

# Debian packages made by cpack from this build are arm64 packages (cpack
# would otherwise ask dpkg for the build machine's architecture).
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
# The same for RPM packages (cpack -G RPM builds them for this architecture).
set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
