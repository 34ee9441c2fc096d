# The third-party libraries, found once for every package. Packages link these names:
#
#   OpenSSL::SSL OpenSSL::Crypto ICU::uc ICU::i18n GTest::gtest Threads::Threads date::date-tz
#   ZLIB::ZLIB LibArchive::LibArchive tevu::curl tevu::httplib tevu::re2 tevu::beast
#   tevu::simdjson
#
# On Linux they come from Debian's -dev packages, through pkg-config for those that ship no CMake
# files. For Windows they come from the static prefix that scripts/install-deps-windows builds
# (CMAKE_PREFIX_PATH / TEVU_WINDOWS_DEPS), where there is no pkg-config: the libraries' own
# CMake files where they install them, find_library with the static names otherwise.

find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(date CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)

if(WIN32)
  # ICU's static libraries on Windows carry an "s": sicuuc, sicuin, sicudt.
  find_library(ICU_UC_LIBRARY_RELEASE NAMES sicuuc REQUIRED)
  find_library(ICU_I18N_LIBRARY_RELEASE NAMES sicuin REQUIRED)
  find_library(ICU_DATA_LIBRARY_RELEASE NAMES sicudt REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n data)
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::data advapi32)
  foreach(t ICU::uc ICU::i18n)
    set_property(TARGET ${t} APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
  endforeach()

  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY
    INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC)
  set_property(TARGET LibArchive::LibArchive APPEND PROPERTY
    INTERFACE_LINK_LIBRARIES ZLIB::ZLIB bcrypt)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
  # The tz library asks the shell for the user's folders (SHGetKnownFolderPath).
  set_property(TARGET date::date-tz APPEND PROPERTY INTERFACE_LINK_LIBRARIES shell32 ole32)

  find_package(CURL CONFIG REQUIRED)
  add_library(tevu_dep_curl INTERFACE)
  target_link_libraries(tevu_dep_curl INTERFACE CURL::libcurl)
  target_compile_definitions(tevu_dep_curl INTERFACE CURL_STATICLIB)

  find_package(re2 CONFIG REQUIRED)
  add_library(tevu_dep_re2 INTERFACE)
  target_link_libraries(tevu_dep_re2 INTERFACE re2::re2)

  # Header only: the socket layer is Winsock, the certificate store CryptoAPI.
  find_path(TEVU_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(tevu_dep_httplib INTERFACE)
  target_include_directories(tevu_dep_httplib SYSTEM INTERFACE ${TEVU_HTTPLIB_INCLUDE_DIR})
  target_compile_definitions(tevu_dep_httplib INTERFACE
    CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
  target_link_libraries(tevu_dep_httplib INTERFACE OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32)
else()
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  add_library(tevu_dep_curl INTERFACE)
  target_link_libraries(tevu_dep_curl INTERFACE PkgConfig::CURL)
  add_library(tevu_dep_httplib INTERFACE)
  target_link_libraries(tevu_dep_httplib INTERFACE PkgConfig::HTTPLIB)
  add_library(tevu_dep_re2 INTERFACE)
  target_link_libraries(tevu_dep_re2 INTERFACE PkgConfig::RE2)
endif()

# Boost.Beast's HTTP parser, header only (Debian's libboost-dev; on Windows the same headers
# copied into the prefix). Only the parser's headers are used: no Boost library is linked.
find_path(TEVU_BOOST_INCLUDE_DIR boost/beast/http/basic_parser.hpp REQUIRED)
add_library(tevu_dep_beast INTERFACE)
target_include_directories(tevu_dep_beast SYSTEM INTERFACE ${TEVU_BOOST_INCLUDE_DIR})
if(WIN32)
  target_link_libraries(tevu_dep_beast INTERFACE ws2_32 mswsock)
endif()

add_library(tevu::curl ALIAS tevu_dep_curl)
add_library(tevu::beast ALIAS tevu_dep_beast)
add_library(tevu::httplib ALIAS tevu_dep_httplib)
add_library(tevu::re2 ALIAS tevu_dep_re2)
# The fast line scanner of the journal's verified open and the export reader (only there). On
# Windows the prefix's static build, whose CMake files carry the kernels it was built with.
find_package(simdjson CONFIG REQUIRED)
add_library(tevu_dep_simdjson INTERFACE)
target_link_libraries(tevu_dep_simdjson INTERFACE simdjson::simdjson)
add_library(tevu::simdjson ALIAS tevu_dep_simdjson)
