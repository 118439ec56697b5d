# SPDX-License-Identifier: Apache-2.0
# The host's layer check (cmake -P): every "host/FOLDER/..." include of a
# file under host/ names its own folder or a layer below it. Front ends sit
# side by side and do not include each other. Fails the build with the
# file, the line and the two layers; on success touches STAMP.
#   cmake -DHOST_DIR=<source>/host -DSTAMP=<file> "-DFRONT_ENDS=terminal;web;..." -P check_layers.cmake
# FRONT_ENDS: every folder of the front-end table (host/CMakeLists.txt).
set(rank_os 0)
set(rank_python 0)    # the embedded interpreter, a platform service like os
set(rank_session 1)
set(rank_program 2)
set(rank_frontend 3)
foreach(front_end ${FRONT_ENDS})
  set(rank_${front_end} 4)
endforeach()
set(rank_app 5)

get_filename_component(HOST_DIR ${HOST_DIR} ABSOLUTE)
file(GLOB_RECURSE files RELATIVE ${HOST_DIR} ${HOST_DIR}/*.h ${HOST_DIR}/*.cpp)
set(faults "")
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" folder ${file})
  if(folder STREQUAL file OR NOT DEFINED rank_${folder})
    string(APPEND faults "\n  host/${file}: in no layer (host/ holds only the layers' folders)")
    continue()
  endif()
  file(STRINGS ${HOST_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"host/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"host/([^/\"]+).*$" "\\1" target "${line}")
    if(target STREQUAL folder)
      continue()
    endif()
    if(NOT DEFINED rank_${target})
      string(APPEND faults "\n  host/${file}: ${line}: host/${target} is no layer")
    elseif(NOT rank_${target} LESS rank_${folder})
      string(APPEND faults "\n  host/${file}: ${line}: ${folder} may not include ${target} (same or higher layer)")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "host layers: includes against the layers' direction "
                      "(os <- session <- program <- frontend <- front ends <- app):${faults}")
endif()
file(TOUCH ${STAMP})
