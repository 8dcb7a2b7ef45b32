# Every dependency comes from a Debian 12 package (see scripts/packages.txt).
find_package(Threads REQUIRED)
# Static archives where Debian ships them: each shared library costs the loader time at every
# start of the program, and it starts often (each command, the replacement daemon, every session
# worker, the hooks agents run). OpenSSL's libcrypto alone carried 21,000 relocations to apply at
# each start; linked in, its security updates reach the program when it is built again.
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TOMLPP REQUIRED tomlplusplus)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# zorvane_link_static(TARGET ARCHIVE [LIBS...]): links the imported TARGET found above from
# Debian's static ARCHIVE in place of its shared library, with the LIBS the archive needs.
function(zorvane_link_static target archive)
  find_library(archive_path NAMES ${archive} NO_CACHE REQUIRED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${archive_path}")
  get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
  if(configurations)
    foreach(configuration ${configurations})
      set_target_properties(${target} PROPERTIES IMPORTED_LOCATION_${configuration} "${archive_path}")
    endforeach()
  endif()
  if(ARGN)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

zorvane_link_static(SQLite::SQLite3 libsqlite3.a m ${CMAKE_DL_LIBS} Threads::Threads)
zorvane_link_static(ICU::data libicudata.a)
zorvane_link_static(ICU::uc libicuuc.a ICU::data Threads::Threads)
# Only the gzip filter and the tar format are read, which need zlib alone.
zorvane_link_static(LibArchive::LibArchive libarchive.a ZLIB::ZLIB)
zorvane_link_static(ZLIB::ZLIB libz.a)
zorvane_link_static(OpenSSL::Crypto libcrypto.a ${CMAKE_DL_LIBS} Threads::Threads)
zorvane_link_static(OpenSSL::SSL libssl.a OpenSSL::Crypto)
