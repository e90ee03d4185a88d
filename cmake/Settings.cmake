# Build-time settings: every fixed value of the program (addresses, keys, endpoint
# lists, analytics ids, directories) lives here and nowhere else. Each one is a
# cache variable PALLOWIN_<name>; the defaults are development values pointing at
# the devserver on this machine. A release build passes -D options or names a
# settings file kept outside the repository with -DPALLOWIN_SETTINGS_FILE=...
# (a CMake script of set(PALLOWIN_<name> ... CACHE ...) lines, read first).
#
# pallowin_setting(<name> <STRING|INT|HEX|LIST> <default> <doc>)
#   STRING -> std::string_view, INT -> long long,
#   HEX (hex digits) -> std::array<uint8_t, N>, LIST (a;b;c) -> std::array<std::string_view, N>
# The generated header is "zulSettings/Settings.h", namespace zulSettings.

if(PALLOWIN_SETTINGS_FILE)
  include(${PALLOWIN_SETTINGS_FILE})
endif()

set_property(GLOBAL PROPERTY PALLOWIN_SETTINGS_LINES "")

function(_pallowin_cxx_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

function(pallowin_setting name type default doc)
  set(PALLOWIN_${name} "${default}" CACHE STRING "${doc}")
  set(value "${PALLOWIN_${name}}")
  if(type STREQUAL "STRING")
    _pallowin_cxx_string(lit "${value}")
    set(line "inline constexpr std::string_view ${name} = ${lit};")
  elseif(type STREQUAL "INT")
    set(line "inline constexpr long long ${name} = ${value};")
  elseif(type STREQUAL "HEX")
    string(LENGTH "${value}" len)
    math(EXPR n "${len} / 2")
    string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," bytes "${value}")
    set(line "inline constexpr std::array<std::uint8_t, ${n}> ${name} = {${bytes}};")
  elseif(type STREQUAL "LIST")
    set(items "")
    set(n 0)
    foreach(item IN LISTS value)
      _pallowin_cxx_string(lit "${item}")
      string(APPEND items "${lit}, ")
      math(EXPR n "${n} + 1")
    endforeach()
    set(line "inline constexpr std::array<std::string_view, ${n}> ${name} = {${items}};")
  else()
    message(FATAL_ERROR "pallowin_setting ${name}: unknown type ${type}")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY PALLOWIN_SETTINGS_LINES "// ${doc}\n${line}\n")
endfunction()

file(GLOB setting_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/settings/*.cmake)
list(SORT setting_files)
foreach(f IN LISTS setting_files)
  include(${f})
endforeach()

get_property(PALLOWIN_SETTINGS_BODY GLOBAL PROPERTY PALLOWIN_SETTINGS_LINES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/Settings.h.in
  ${PROJECT_BINARY_DIR}/generated/zulSettings/Settings.h @ONLY)
