# The hardening every distribution builds its packages with (Debian's
# dpkg-buildflags with hardening=+all, Fedora's hardened build), for every
# build of the project: native, cross, sanitizer and fuzz.  The backend runs
# inside saned, a network service, and the tool runs as root.
#
#   -fstack-protector-strong          canaries in functions with arrays or
#                                     addresses of locals taken
#   -fstack-clash-protection          probes each page of a large stack frame
#   -D_FORTIFY_SOURCE=2               checked memcpy, snprintf, read, ... where
#                                     the compiler knows the buffer's size
#   -Wformat -Werror=format-security  no format string from a variable
#   -fcf-protection (x86_64)          indirect branch tracking and shadow stack
#   -mbranch-protection=standard      pointer authentication and BTI (aarch64)
#   -z relro -z now                   relocations read-only after loading
#   PIE                               the tool is position independent
#
# Fortification needs the optimiser (glibc warns without it, and -Werror
# makes that fatal), so Debug builds go without it.  Sanitizer and fuzz builds
# go without it too: the checked variants would run in place of the
# functions ASan and TSan intercept, and hide what they should report.

add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  add_compile_options(-mbranch-protection=standard)
endif()

if(KELMORA_SANITIZE STREQUAL "" AND NOT KELMORA_FUZZ)
  # Whatever the compiler's default, exactly level 2 where there is an optimiser.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

add_link_options(-Wl,-z,relro -Wl,-z,now)

# Executables are linked with -pie (CMAKE_POSITION_INDEPENDENT_CODE is on).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
