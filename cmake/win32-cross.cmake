# kestrow.exe: the same source tree configured a second time for Windows, built with the host
# tree whenever Debian's mingw-w64 is installed, and tested here under Wine.
find_program(KESTROW_MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT KESTROW_MINGW_CXX OR KESTROW_SANITIZE OR KESTROW_FUZZ OR NOT KESTROW_OTHER_SYSTEMS)
  return()  # the sanitizer and fuzzing builds are for the host only
endif()

include(ExternalProject)
set(KESTROW_WIN32_DIR ${CMAKE_BINARY_DIR}/win32)
set(KESTROW_EXE ${KESTROW_WIN32_DIR}/kestrow.exe)
ExternalProject_Add(kestrow_win32
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${KESTROW_WIN32_DIR}
  # Compiler flags in the environment are the host's (a package build's LDFLAGS=-Wl,-z,relro,
  # say): the cross compiler does not take them.
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env --unset=CFLAGS --unset=CXXFLAGS --unset=CPPFLAGS --unset=LDFLAGS
    ${CMAKE_COMMAND} -S <SOURCE_DIR> -B <BINARY_DIR> -G ${CMAKE_GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-w64.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DKESTROW_WERROR=${KESTROW_WERROR}
    -DKESTROW_TESTS=OFF
  BUILD_ALWAYS ON  # the sources are shared: let the inner build decide what is out of date
  BUILD_BYPRODUCTS ${KESTROW_EXE}
  INSTALL_COMMAND "")

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
if(KESTROW_TESTS AND KESTROW_WINE)
  add_subdirectory(tests/win32)
elseif(KESTROW_TESTS)
  message(STATUS "Wine is not installed: kestrow.exe is built but not tested")
endif()
