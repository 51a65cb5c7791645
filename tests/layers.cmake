# Fails when a file includes a header of a layer above it. Arrows point down: the chip
# model (sim/) knows only the hooks registered with it (sim/sim_control.h) and what the
# firmware's top provides (sim/firmware.h); the kernel knows the chip model and nothing of
# the network stack, the application or the menu, which register what the kernel calls
# (drv_set_network_route); the work directory owns the paths that the flash image uses.
# Run as: cmake -DSOURCE_DIR=<repo> [-DSTAMP=<file>] -P tests/layers.cmake

# Each rule: files (globs below SOURCE_DIR) | a regular expression of the include paths they
# must not name | why.
set(rules
  "sim/*.cpp,sim/*.h|host/|app/|menu/|the chip model must not include host, application or menu headers"
  "kernel/*.cpp,kernel/*.h|host/|net/|app/|menu/|the kernel must not include host, network, application or menu headers"
  "host/workdir.cpp,host/workdir.h|host/flashimg\\.h|the work directory owns the paths: host/workdir must not include host/flashimg.h"
)

set(failures "")
foreach(rule ${rules})
  # The first field is the file list, the last the reason; the ones between are forbidden
  # path prefixes.
  string(REPLACE "|" ";" fields "${rule}")
  list(POP_FRONT fields globs_text)
  list(POP_BACK fields reason)
  string(REPLACE "," ";" globs "${globs_text}")
  list(JOIN fields "|" forbidden)
  set(files "")
  foreach(g ${globs})
    file(GLOB found ${SOURCE_DIR}/${g})
    list(APPEND files ${found})
  endforeach()
  set(offenders "")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](${forbidden})")
    foreach(line ${lines})
      file(RELATIVE_PATH rel ${SOURCE_DIR} ${f})
      string(STRIP "${line}" line)
      list(APPEND offenders "${rel}: ${line}")
    endforeach()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n  " text)
    list(APPEND failures "${reason}:\n  ${text}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
