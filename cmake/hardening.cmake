# Debian's hardening flags, as `DEB_BUILD_MAINT_OPTIONS=hardening=+all
# dpkg-buildflags` gives them on Debian 12, for every target: a stack
# protector, checked variants of the C library's string and I/O calls,
# format strings that cannot be turned against the program, the GOT made
# read-only before main runs, and a position-independent executable.
# On by default, since the package is built this way; -DQUORVENAL_HARDENING=OFF
# builds with the compiler's defaults alone, to measure what the flags cost.
if(NOT QUORVENAL_HARDENING)
  return()
endif()

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
# glibc checks only in optimised code and warns otherwise (an error under
# QUORVENAL_WERROR), hence not in Debug builds. AddressSanitizer checks the
# same calls more closely (in the sanitizer and the fuzz builds), and the
# checked variants would hide some of them from it.
if(NOT QUORVENAL_SANITIZE AND NOT QUORVENAL_FUZZ)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)
# Debian's compilers make PIE by default; said here for the others. Shared
# libraries (the test's preload library) are position-independent anyway.
add_compile_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-fPIE>
                    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>:-fPIE>)
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)
