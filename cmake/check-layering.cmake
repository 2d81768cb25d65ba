# The layering test: cmake -DSOURCE_DIR=<tree> -DMODULE_GRAPH=<zorla-modules.cmake> -P check-layering.cmake
#
# Every source of <tree>/src belongs to the module of its folder (or is a
# program's source); each `#include "..."` in it must name a file of the
# same module or of a module it may use (its declared dependencies and
# everything below them). The table of <tree>/docs/layering.md must list
# the declared modules in their order, each with its declared dependencies.
# Fails naming every file and include that breaks the order.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT MODULE_GRAPH)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -DMODULE_GRAPH=<zorla-modules.cmake> -P check-layering.cmake")
endif()
set(ZORLA_MODULES "")
set(ZORLA_PROGRAM_SOURCES "")
include("${MODULE_GRAPH}")

set(problems "")

# ---- Includes -------------------------------------------------------------
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*.hpp" "${SOURCE_DIR}/src/*.cpp")
list(SORT sources)
foreach(source IN LISTS sources)
  get_filename_component(folder "${source}" DIRECTORY)
  if(source IN_LIST ZORLA_PROGRAM_SOURCES)
    set(owner "")
    set(allowed ${ZORLA_CLOSURE_${source}})
  elseif(folder IN_LIST ZORLA_MODULES)
    set(owner "${folder}")
    set(allowed ${ZORLA_CLOSURE_${folder}})
  else()
    string(APPEND problems "src/${source}: belongs to no declared module\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/src/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
    get_filename_component(included_folder "${included}" DIRECTORY)
    # version.hpp is generated into the build tree for every module.
    if(included STREQUAL "version.hpp" OR included_folder STREQUAL owner)
      continue()
    endif()
    if(NOT included_folder IN_LIST ZORLA_MODULES)
      string(APPEND problems "src/${source}: #include \"${included}\": no module ${included_folder}\n")
    elseif(NOT included_folder IN_LIST allowed)
      if(owner)
        string(APPEND problems
          "src/${source}: #include \"${included}\": module ${owner} may not use ${included_folder}\n")
      else()
        string(APPEND problems
          "src/${source}: #include \"${included}\": the program does not link ${included_folder}\n")
      endif()
    endif()
  endforeach()
endforeach()

# ---- The written order ------------------------------------------------------
# Rows of the table: "| `module` | what it is | `uses` `uses` |".
set(document "${SOURCE_DIR}/docs/layering.md")
if(NOT EXISTS "${document}")
  string(APPEND problems "docs/layering.md: missing\n")
else()
  file(STRINGS "${document}" rows REGEX "^\\| `")
  set(written "")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\\| `([^`]*)`.*" "\\1" module "${row}")
    list(APPEND written "${module}")
    # The last column: the modules it may use, each in backticks.
    string(REGEX REPLACE "^.*\\|([^|]*)\\|[ \t]*$" "\\1" uses_column "${row}")
    string(REGEX MATCHALL "`[^`]*`" uses "${uses_column}")
    list(TRANSFORM uses REPLACE "`" "")
    list(SORT uses)
    set(declared ${ZORLA_DEPENDS_${module}})
    list(SORT declared)
    if(module IN_LIST ZORLA_MODULES AND NOT "${uses}" STREQUAL "${declared}")
      string(REPLACE ";" " " uses "${uses}")
      string(REPLACE ";" " " declared "${declared}")
      string(APPEND problems
        "docs/layering.md: ${module} may use \"${uses}\" there, but declares \"${declared}\"\n")
    endif()
  endforeach()
  if(NOT "${written}" STREQUAL "${ZORLA_MODULES}")
    string(REPLACE ";" " " written "${written}")
    string(REPLACE ";" " " order "${ZORLA_MODULES}")
    string(APPEND problems
      "docs/layering.md: the table lists \"${written}\", the build declares \"${order}\"\n")
  endif()
endif()

if(problems)
  message(FATAL_ERROR "The layering is broken:\n${problems}")
endif()
message(STATUS "Layering holds: ${ZORLA_MODULES}")
