# The modules of src/ and the order between them.
#
# Each module is one folder of src/ (`state`, `daemon/runs`,
# `desktop/core`) and one static library (`zorla_state`,
# `zorla_daemon_runs`, `zorla_desktop_core`) built from the sources directly
# in that folder. A module names the modules it uses, and only modules
# declared before it: an upward edge or a cycle stops the configuration.
# The declared order and dependencies go into zorla-modules.cmake in the
# build folder, which the layering test (cmake/check-layering.cmake) reads.

set_property(GLOBAL PROPERTY ZORLA_MODULES "")
set_property(GLOBAL PROPERTY ZORLA_MODULE_GRAPH "")

# The library of module `name`: "daemon/runs" -> "zorla_daemon_runs".
function(zorla_module_target name out)
  string(REPLACE "/" "_" id "${name}")
  set(${out} "zorla_${id}" PARENT_SCOPE)
endfunction()

# What a user of `dependencies` may use: each of them and everything below
# it. `who` names the user in the error for a module not declared yet.
function(zorla_module_closure who out)
  get_property(declared GLOBAL PROPERTY ZORLA_MODULES)
  set(closure "")
  foreach(dependency IN LISTS ARGN)
    if(NOT dependency IN_LIST declared)
      message(FATAL_ERROR "${who} depends on ${dependency}, which is not declared before it: "
        "a module may only use the modules below it")
    endif()
    get_property(below GLOBAL PROPERTY "ZORLA_MODULE_CLOSURE_${dependency}")
    list(APPEND closure ${dependency} ${below})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set(${out} "${closure}" PARENT_SCOPE)
endfunction()

# zorla_module(NAME <folder under src/> [DEPENDS <module>...]
#              [LIBS <other libraries, public>...] [EXCLUDE <file>...]
#              [EXTRA_SOURCES <file>...] [NO_LIBRARY])
# NO_LIBRARY declares the module's place without building it (the toolkit
# side when the toolkit is missing), so the order stays whole.
function(zorla_module)
  cmake_parse_arguments(PARSE_ARGV 0 arg "NO_LIBRARY" "NAME" "DEPENDS;LIBS;EXCLUDE;EXTRA_SOURCES")
  if(NOT arg_NAME)
    message(FATAL_ERROR "zorla_module: NAME is missing")
  endif()
  get_property(declared GLOBAL PROPERTY ZORLA_MODULES)
  if(arg_NAME IN_LIST declared)
    message(FATAL_ERROR "Module ${arg_NAME} is declared twice")
  endif()

  zorla_module_closure("Module ${arg_NAME}" closure ${arg_DEPENDS})
  set(dependency_targets "")
  foreach(dependency IN LISTS arg_DEPENDS)
    zorla_module_target("${dependency}" dependency_target)
    list(APPEND dependency_targets ${dependency_target})
  endforeach()
  set_property(GLOBAL PROPERTY "ZORLA_MODULE_CLOSURE_${arg_NAME}" "${closure}")
  set_property(GLOBAL APPEND PROPERTY ZORLA_MODULES "${arg_NAME}")
  string(CONCAT entry
    "list(APPEND ZORLA_MODULES \"${arg_NAME}\")\n"
    "set(\"ZORLA_DEPENDS_${arg_NAME}\" \"${arg_DEPENDS}\")\n"
    "set(\"ZORLA_CLOSURE_${arg_NAME}\" \"${closure}\")\n")
  set_property(GLOBAL APPEND_STRING PROPERTY ZORLA_MODULE_GRAPH "${entry}")
  if(arg_NO_LIBRARY)
    return()
  endif()

  set(folder "${PROJECT_SOURCE_DIR}/src/${arg_NAME}")
  file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  foreach(excluded IN LISTS arg_EXCLUDE)
    list(REMOVE_ITEM sources "${folder}/${excluded}")
  endforeach()
  zorla_module_target("${arg_NAME}" target)
  add_library(${target} STATIC ${sources} ${arg_EXTRA_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/generated")
  target_link_libraries(${target}
    PUBLIC ${dependency_targets} ${arg_LIBS} zorla_sanitizers
    PRIVATE zorla_warnings)
  # Asio looks for coroutines in libc++'s <experimental/coroutine> under
  # clang; libstdc++'s <coroutine> works as well.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_definitions(${target} PUBLIC ASIO_HAS_CO_AWAIT=1)
  endif()
  # Floating-point results of the services must not depend on the optimiser.
  if(NOT arg_NAME MATCHES "^desktop/")
    target_compile_options(${target} PRIVATE -ffp-contract=off)
  endif()
endfunction()

# zorla_program_sources(NAME <program> SOURCES <file under src/>...
#                       DEPENDS <module>...)
# Records what the sources of a program (or of a build tool) may include:
# the modules it links and everything below them.
function(zorla_program_sources)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "SOURCES;DEPENDS")
  zorla_module_closure("Program ${arg_NAME}" closure ${arg_DEPENDS})
  foreach(source IN LISTS arg_SOURCES)
    string(CONCAT entry
      "list(APPEND ZORLA_PROGRAM_SOURCES \"${source}\")\n"
      "set(\"ZORLA_CLOSURE_${source}\" \"${closure}\")\n")
    set_property(GLOBAL APPEND_STRING PROPERTY ZORLA_MODULE_GRAPH "${entry}")
  endforeach()
endfunction()

# zorla_program(NAME <program> DEPENDS <module>...): a thin main,
# src/bin/<program>.cpp, linking the libraries of the modules it uses.
function(zorla_program)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "DEPENDS")
  zorla_program_sources(NAME ${arg_NAME} SOURCES "bin/${arg_NAME}.cpp" DEPENDS ${arg_DEPENDS})
  set(targets "")
  foreach(dependency IN LISTS arg_DEPENDS)
    zorla_module_target("${dependency}" dependency_target)
    list(APPEND targets ${dependency_target})
  endforeach()
  add_executable(${arg_NAME} "${PROJECT_SOURCE_DIR}/src/bin/${arg_NAME}.cpp")
  target_link_libraries(${arg_NAME} PRIVATE ${targets} zorla_warnings zorla_program_link)
  add_dependencies(zorla_programs ${arg_NAME})
endfunction()

# Writes the declared modules, in their order, with what each may use.
function(zorla_write_module_graph path)
  get_property(graph GLOBAL PROPERTY ZORLA_MODULE_GRAPH)
  file(CONFIGURE OUTPUT "${path}" CONTENT "# Written by cmake/ZorlaModules.cmake.\n${graph}" @ONLY)
endfunction()
