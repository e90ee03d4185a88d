# The country data compiled into the program, made once per build directory
# from the country database that scripts/deps.sh fetches from npm:
#   countryData.cpp     the database as base64 text of a gzip file (zulIpToCountry)
#   notInChinaData.cpp  the networks outside mainland China (kwVpnNotChinaRoute)
#
# countryDataTool makes both. It runs on the build machine, so cross builds
# (mingw) build it with the host compiler as an external project.
set(PALLOWIN_COUNTRY_DATA_DIR ${PROJECT_BINARY_DIR}/generated/countryData)
set(PALLOWIN_COUNTRY_DATA_CPP ${PALLOWIN_COUNTRY_DATA_DIR}/countryData.cpp)
set(PALLOWIN_NOT_CHINA_DATA_CPP ${PALLOWIN_COUNTRY_DATA_DIR}/notInChinaData.cpp)
set_source_files_properties(${PALLOWIN_COUNTRY_DATA_CPP} ${PALLOWIN_NOT_CHINA_DATA_CPP}
  PROPERTIES GENERATED TRUE)

# The rest once per build: the packages that include this add a dependency on
# the target pallowin_country_data.
include_guard(GLOBAL)

set(PALLOWIN_COUNTRY_MMDB
  ${PROJECT_SOURCE_DIR}/third_party/npm/node_modules/@ip-location-db/geo-whois-asn-country-mmdb/geo-whois-asn-country-ipv4.mmdb
  CACHE FILEPATH "The IPv4 country database (MaxMind DB format) compiled into the program")
if(NOT EXISTS ${PALLOWIN_COUNTRY_MMDB})
  message(FATAL_ERROR "Country database ${PALLOWIN_COUNTRY_MMDB} is missing: run scripts/deps.sh")
endif()

file(MAKE_DIRECTORY ${PALLOWIN_COUNTRY_DATA_DIR})

set(tool_dir ${PROJECT_SOURCE_DIR}/src/zul/zulIpToCountry)
set(tool_sources ${tool_dir}/countryDataTool.cpp ${tool_dir}/mmdb.cpp ${tool_dir}/buildData.cpp
  ${PROJECT_SOURCE_DIR}/src/zul/zulBinary/zulBinaryBase64.cpp
  ${PROJECT_SOURCE_DIR}/src/zul/zulCompress/zulCompressGzip.cpp)

if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(host_src ${PROJECT_BINARY_DIR}/hosttools-src)
  file(MAKE_DIRECTORY ${host_src})
  file(WRITE ${host_src}/CMakeLists.txt.in [=[
cmake_minimum_required(VERSION 3.25)
project(PallowinHostTools CXX)
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
find_package(ZLIB REQUIRED)
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()
add_executable(countryDataTool @tool_sources_list@)
target_include_directories(countryDataTool PRIVATE @PROJECT_SOURCE_DIR@/src)
target_link_libraries(countryDataTool PRIVATE ZLIB::ZLIB)
]=])
  string(REPLACE ";" " " tool_sources_list "${tool_sources}")
  configure_file(${host_src}/CMakeLists.txt.in ${host_src}/CMakeLists.txt @ONLY)
  set(host_bin ${PROJECT_BINARY_DIR}/hosttools)
  set(PALLOWIN_COUNTRY_TOOL ${host_bin}/countryDataTool)
  ExternalProject_Add(pallowin_hosttools
    SOURCE_DIR ${host_src}
    BINARY_DIR ${host_bin}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${PALLOWIN_COUNTRY_TOOL})
  set(tool_depends pallowin_hosttools ${PALLOWIN_COUNTRY_TOOL})
else()
  add_executable(countryDataTool ${tool_sources})
  target_link_libraries(countryDataTool PRIVATE pallowin_zlib)
  set(PALLOWIN_COUNTRY_TOOL $<TARGET_FILE:countryDataTool>)
  set(tool_depends countryDataTool)
endif()

add_custom_command(
  OUTPUT ${PALLOWIN_COUNTRY_DATA_CPP} ${PALLOWIN_NOT_CHINA_DATA_CPP}
  COMMAND ${PALLOWIN_COUNTRY_TOOL} ${PALLOWIN_COUNTRY_MMDB} ${PALLOWIN_COUNTRY_DATA_CPP}
          ${PALLOWIN_NOT_CHINA_DATA_CPP}
  DEPENDS ${tool_depends} ${PALLOWIN_COUNTRY_MMDB}
  COMMENT "Packing the country database and the not-China network list"
  VERBATIM)
add_custom_target(pallowin_country_data
  DEPENDS ${PALLOWIN_COUNTRY_DATA_CPP} ${PALLOWIN_NOT_CHINA_DATA_CPP})
