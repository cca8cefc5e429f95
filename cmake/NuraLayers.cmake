# The library's layers: one object library per layer, all linked into libnuracommon.
#
# Each layer names the directories below common/ and include/nura/common/ that belong
# to it (FILES: single files directly in those two directories) and the layer just
# below it that it builds on (USES); a layer may include the headers of every layer
# that USES reaches, and of none other. Every build runs cmake/NuraLayerCheck.cmake
# over the sources and headers before it compiles the library: an include against
# the layering stops the build with the file, the line and the rule it breaks.
#
# The same script checks the folders of common/debugger/ and the tools (below).
# Keep these tables and the ones in docs/DEVELOPING.md the same.

set(NURA_LAYERS "")

# nura_layer(NAME [DIRS dir...] [FILES file...] [USES layer...])
function(nura_layer name)
  cmake_parse_arguments(L "" "" "DIRS;FILES;USES" ${ARGN})
  set(allowed ${name})
  foreach(u ${L_USES})
    if(NOT u IN_LIST NURA_LAYERS)
      message(FATAL_ERROR "layer ${name} uses ${u}, which is not declared before it")
    endif()
    list(APPEND allowed ${NURA_LAYER_${u}_ALLOWED})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set(NURA_LAYER_${name}_DIRS "${L_DIRS}" PARENT_SCOPE)
  set(NURA_LAYER_${name}_FILES "${L_FILES}" PARENT_SCOPE)
  set(NURA_LAYER_${name}_USES "${L_USES}" PARENT_SCOPE)
  set(NURA_LAYER_${name}_ALLOWED "${allowed}" PARENT_SCOPE)
  set(NURA_LAYERS ${NURA_LAYERS} ${name} PARENT_SCOPE)
endfunction()

# From the bottom. Memory and the core share a layer: allocators throw the core's
# exceptions and are counted by its shared pointers, and strings, containers and
# exceptions allocate from them.
nura_layer(platform   DIRS platform FILES export.h compiler.h threadsafety.h)
nura_layer(core       DIRS memory container exceptions debug callback
                      FILES basicstring.h sharedptr.h referencecounted.h spinlock.h idwrapper.h
                            library.h library.cpp interface.h
                      USES platform)
nura_layer(io         DIRS io crypto math geom USES core)
nura_layer(threading  DIRS threading USES io)
nura_layer(serialize  DIRS serialize USES threading)
nura_layer(reflection DIRS reflection USES serialize)
nura_layer(parsers    DIRS parser USES reflection)
nura_layer(network    DIRS network USES parsers)
nura_layer(debugger   DIRS debugger USES network)

# Within the debugger, each file lives in one folder of common/debugger/ by concern, and
# a folder's files must not include the private headers of the folders it names (NOT).
# The server's access classes (server/serveraccess.h) are the one seam every folder may
# use; the public headers of include/nura/common/debugger/ are the host's API and free
# to all. A public header includes no private header at all.
set(NURA_DEBUGGER_FOLDERS "")
# nura_debugger_folder(NAME [NOT folder...])
function(nura_debugger_folder name)
  cmake_parse_arguments(F "" "" "NOT" ${ARGN})
  set(NURA_DEBUGGER_FOLDER_${name}_NOT "${F_NOT}" PARENT_SCOPE)
  set(NURA_DEBUGGER_FOLDERS ${NURA_DEBUGGER_FOLDERS} ${name} PARENT_SCOPE)
endfunction()
nura_debugger_folder(protocol  NOT transport access control handlers)
nura_debugger_folder(transport NOT model control handlers)
nura_debugger_folder(model     NOT transport access handlers)
nura_debugger_folder(control   NOT protocol transport access handlers)
nura_debugger_folder(access    NOT model control handlers)
nura_debugger_folder(handlers)
nura_debugger_folder(server)

# The tools (tools/<tool>/): they include the library's public headers and, of its
# private ones, only the debugger's protocol definition (common/debugger/protocol/).
# The client library (tools/client/) is below every tool: it includes none of them.
set(NURA_TOOLS_PRIVATE_ALLOWED "common/debugger/protocol/")
set(NURA_TOOL_client_NOT nura dbg dap web)

# The table for the check script, which runs at build time.
set(NURA_LAYER_TABLE ${PROJECT_BINARY_DIR}/nura_layer_table.cmake)
set(table "set(NURA_LAYERS \"${NURA_LAYERS}\")\n")
foreach(l ${NURA_LAYERS})
  foreach(k DIRS FILES ALLOWED)
    string(APPEND table "set(NURA_LAYER_${l}_${k} \"${NURA_LAYER_${l}_${k}}\")\n")
  endforeach()
endforeach()
string(APPEND table "set(NURA_DEBUGGER_FOLDERS \"${NURA_DEBUGGER_FOLDERS}\")\n")
foreach(f ${NURA_DEBUGGER_FOLDERS})
  string(APPEND table "set(NURA_DEBUGGER_FOLDER_${f}_NOT \"${NURA_DEBUGGER_FOLDER_${f}_NOT}\")\n")
endforeach()
string(APPEND table "set(NURA_TOOLS_PRIVATE_ALLOWED \"${NURA_TOOLS_PRIVATE_ALLOWED}\")\n")
string(APPEND table "set(NURA_TOOL_client_NOT \"${NURA_TOOL_client_NOT}\")\n")
file(CONFIGURE OUTPUT ${NURA_LAYER_TABLE} CONTENT "${table}")

# One object library per layer. Every source under common/ must belong to a layer.
set(NURA_LAYER_OBJECTS "")
set(NURA_UNPLACED_SOURCES ${NURA_SOURCES})
foreach(l ${NURA_LAYERS})
  set(srcs "")
  foreach(d ${NURA_LAYER_${l}_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/${d}/*.cpp)
    list(APPEND srcs ${found})
  endforeach()
  foreach(f ${NURA_LAYER_${l}_FILES})
    if(f MATCHES "\\.cpp$")
      list(APPEND srcs ${PROJECT_SOURCE_DIR}/common/${f})
    endif()
  endforeach()
  list(REMOVE_ITEM NURA_UNPLACED_SOURCES ${srcs})
  # The operating system's calls: a folder named posix/ or win32/ is compiled only on that system.
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "/posix/")
  else()
    list(FILTER srcs EXCLUDE REGEX "/win32/")
  endif()
  if(NOT srcs)
    message(FATAL_ERROR "Layer ${l} has no sources")
  endif()
  set(target nura_layer_${l})
  add_library(${target} OBJECT ${srcs})
  target_compile_definitions(${target} PRIVATE NURA_BUILDING_LIBRARY)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR})
  # The declared order, for the build graph and its readers; the check enforces it.
  foreach(u ${NURA_LAYER_${l}_USES})
    target_link_libraries(${target} PRIVATE nura_layer_${u})
  endforeach()
  target_link_libraries(${target} PRIVATE Threads::Threads)
  add_dependencies(${target} nura_layer_check)
  list(APPEND NURA_LAYER_OBJECTS $<TARGET_OBJECTS:${target}>)
endforeach()
if(NURA_UNPLACED_SOURCES)
  message(FATAL_ERROR "Sources in no layer of cmake/NuraLayers.cmake: ${NURA_UNPLACED_SOURCES}")
endif()

# The check: reruns whenever a source or header changes.
set(NURA_LAYER_STAMP ${PROJECT_BINARY_DIR}/nura_layer_check.stamp)
file(GLOB_RECURSE NURA_PRIVATE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/*.h)
# Two levels deep (tools/<tool>/ and its posix/ and win32/), never into node_modules/.
file(GLOB NURA_TOOL_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*/*.h ${PROJECT_SOURCE_DIR}/tools/*/*.cpp
     ${PROJECT_SOURCE_DIR}/tools/*/*/*.h ${PROJECT_SOURCE_DIR}/tools/*/*/*.cpp)
list(FILTER NURA_TOOL_FILES EXCLUDE REGEX "/node_modules/")
add_custom_command(OUTPUT ${NURA_LAYER_STAMP}
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -DTABLE=${NURA_LAYER_TABLE}
          -P ${PROJECT_SOURCE_DIR}/cmake/NuraLayerCheck.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${NURA_LAYER_STAMP}
  DEPENDS ${NURA_SOURCES} ${NURA_HEADERS} ${NURA_PRIVATE_HEADERS} ${NURA_TOOL_FILES} ${NURA_LAYER_TABLE}
          ${PROJECT_SOURCE_DIR}/cmake/NuraLayerCheck.cmake
  COMMENT "Checking the includes against the layers"
  VERBATIM)
add_custom_target(nura_layer_check DEPENDS ${NURA_LAYER_STAMP})
