# The gateway: little-endian MIPS, Linux, glibc. Debian's cross compiler
# (g++-mipsel-linux-gnu) and Jansson from Debian's mipsel architecture:
# libjansson-dev:mipsel unpacked into /opt/gwtest/mipsel by script/setup, or
# else installed as a multiarch package.
#   cmake -S . -B DIR --toolchain cmake/mipsel-linux-gnu.cmake [-DGWTEST_STATIC=OFF]
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(GWTEST_TRIPLET mipsel-linux-gnu)
set(CMAKE_C_COMPILER ${GWTEST_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${GWTEST_TRIPLET}-g++)
set(CMAKE_STRIP ${GWTEST_TRIPLET}-strip CACHE FILEPATH "strip of the gateway's binaries")

# Debian's multiarch layout: the target's libraries are in
# /usr/lib/mipsel-linux-gnu, its C library in /usr/mipsel-linux-gnu (where the
# cross compiler finds it by itself), the headers in /usr/include; the
# unpacked packages keep that layout under their root.
set(CMAKE_LIBRARY_ARCHITECTURE ${GWTEST_TRIPLET})
set(GWTEST_GATEWAY_SYSROOT /opt/gwtest/mipsel)

# pkg-config reads the mipsel .pc files only, and prefixes the paths of the
# unpacked ones with their root.
set(ENV{PKG_CONFIG_PATH} "")
if(EXISTS ${GWTEST_GATEWAY_SYSROOT}/usr/lib/${GWTEST_TRIPLET}/pkgconfig/jansson.pc)
  list(APPEND CMAKE_PREFIX_PATH ${GWTEST_GATEWAY_SYSROOT}/usr)
  set(ENV{PKG_CONFIG_LIBDIR} ${GWTEST_GATEWAY_SYSROOT}/usr/lib/${GWTEST_TRIPLET}/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${GWTEST_GATEWAY_SYSROOT})
else()
  set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${GWTEST_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
endif()

# Run the target's programs (try_run, tests) under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel-static)
