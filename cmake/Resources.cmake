# Embedded resources: a folder of page files becomes a resource package compiled
# into the program; images are drawn from our SVG sources when the build runs.

find_program(PALLOWIN_RSVG_CONVERT rsvg-convert)

set(PALLOWIN_EMBED_SCRIPT ${PROJECT_SOURCE_DIR}/src/zul/zulView/zulViewResource/Generated/embed.cmake)

# pallowin_svg_to_png(<svg> <png>): renders one of our SVG drawings at its own
# size when the build runs; the PNG lives only in the build tree.
function(pallowin_svg_to_png svg png)
  if(NOT PALLOWIN_RSVG_CONVERT)
    message(FATAL_ERROR "rsvg-convert not found: run scripts/deps.sh (Debian librsvg2-bin)")
  endif()
  get_filename_component(dir ${png} DIRECTORY)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${PALLOWIN_RSVG_CONVERT} -o ${png} ${svg}
    DEPENDS ${svg}
    COMMENT "Drawing ${png}" VERBATIM)
endfunction()

# pallowin_resource_package(<target> PACKAGE <path under src> FILES <name>=<file>...)
# Makes library <target> with a generated source that holds every listed file as
# bytes, in the order given, and a generated header
# "<path>/<last element>.h" declaring <last element>::GetPackage().
function(pallowin_resource_package target)
  cmake_parse_arguments(R "" "PACKAGE" "FILES" ${ARGN})
  string(REGEX REPLACE ".*/" "" ns "${R_PACKAGE}")
  set(out ${PROJECT_BINARY_DIR}/generated/${R_PACKAGE})
  set(manifest "")
  set(sources "")
  foreach(entry IN LISTS R_FILES)
    string(REGEX MATCH "^([^=]+)=(.+)$" ok "${entry}")
    if(NOT ok)
      message(FATAL_ERROR "pallowin_resource_package ${target}: bad entry ${entry}")
    endif()
    string(APPEND manifest "${R_PACKAGE}/${CMAKE_MATCH_1}|${CMAKE_MATCH_2}\n")
    list(APPEND sources ${CMAKE_MATCH_2})
  endforeach()
  file(GENERATE OUTPUT ${out}/${ns}.manifest CONTENT "${manifest}")
  add_custom_command(OUTPUT ${out}/${ns}.cpp ${out}/${ns}.h
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${out}/${ns}.manifest -DNAMESPACE=${ns}
      -DPACKAGE=${R_PACKAGE} -DOUT_CPP=${out}/${ns}.cpp -DOUT_H=${out}/${ns}.h
      -P ${PALLOWIN_EMBED_SCRIPT}
    DEPENDS ${sources} ${out}/${ns}.manifest ${PALLOWIN_EMBED_SCRIPT}
    COMMENT "Embedding resource package ${R_PACKAGE}" VERBATIM)
  add_library(${target} STATIC ${out}/${ns}.cpp ${out}/${ns}.h)
  target_link_libraries(${target} PUBLIC Generated)
endfunction()
