# Checks a linked installer stub image before it is put in place:
#   cmake -DIMAGE=<exe> -DOBJDUMP=<objdump> -DREADOBJ=<llvm-readobj> -P check_stub_image.cmake
# Fails on anything the stub must not have: a console subsystem, a missing
# hardening characteristic, another stack reserve, an import from a DLL
# other than KERNEL32, ADVAPI32 and SHELL32, a thread-local-storage directory
# (a runtime library's), a load configuration without the guard tables, or a
# missing manifest, icon group 107 or version block.

foreach(var IMAGE OBJDUMP READOBJ)
  if(NOT ${var})
    message(FATAL_ERROR "check_stub_image: ${var} is not set")
  endif()
endforeach()

set(problems "")
macro(problem text)
  list(APPEND problems "${text}")
endmacro()

execute_process(COMMAND ${OBJDUMP} -p ${IMAGE}
  OUTPUT_VARIABLE headers RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_stub_image: ${OBJDUMP} -p ${IMAGE} failed")
endif()

if(NOT headers MATCHES "Magic[ \t]+020b")
  problem("not a PE32+ image")
endif()
if(NOT headers MATCHES "Subsystem[ \t]+00000002")
  problem("subsystem is not Windows GUI")
endif()

# HIGH_ENTROPY_VA 0x20, DYNAMIC_BASE 0x40, NX_COMPAT 0x100, GUARD_CF 0x4000,
# TERMINAL_SERVICE_AWARE 0x8000, and nothing else.
if(NOT headers MATCHES "DllCharacteristics[ \t]+([0-9a-fA-F]+)")
  problem("no DllCharacteristics")
elseif(NOT CMAKE_MATCH_1 STREQUAL "0000c160")
  problem("DllCharacteristics ${CMAKE_MATCH_1}, want 0000c160")
endif()

if(NOT headers MATCHES "SizeOfStackReserve[ \t]+([0-9a-fA-F]+)")
  problem("no SizeOfStackReserve")
else()
  set(reserve "${CMAKE_MATCH_1}")
  if(NOT reserve MATCHES "^0*100000$")
    problem("stack reserve ${reserve}, want 0x100000")
  endif()
endif()

if(headers MATCHES "Entry 9 ([0-9a-fA-F]+) ([0-9a-fA-F]+) Thread Storage"
   AND NOT CMAKE_MATCH_2 MATCHES "^0+$")
  problem("the image has a thread-local-storage directory")
endif()
if(NOT headers MATCHES "Entry a ([0-9a-fA-F]+) ([0-9a-fA-F]+) Load Configuration"
   OR CMAKE_MATCH_2 MATCHES "^0+$")
  problem("the image has no load configuration")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${headers}")
set(dlls "")
foreach(line IN LISTS dll_lines)
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOUPPER "${dll}" dll)
  list(APPEND dlls ${dll})
  if(NOT dll MATCHES "^(KERNEL32|ADVAPI32|SHELL32)\\.DLL$")
    problem("imports from ${dll}")
  endif()
endforeach()
if(NOT dlls)
  problem("no imports found")
endif()

execute_process(COMMAND ${READOBJ} --coff-load-config ${IMAGE}
  OUTPUT_VARIABLE load_config RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  problem("${READOBJ} --coff-load-config failed")
endif()
# CF_INSTRUMENTED 0x100 and CF_FUNCTION_TABLE_PRESENT 0x400.
if(NOT load_config MATCHES "GuardFlags: 0x([0-9A-Fa-f]+)")
  problem("no guard flags in the load configuration")
else()
  math(EXPR guard_flags "0x${CMAKE_MATCH_1}")
  math(EXPR wanted "${guard_flags} & 0x500")
  if(NOT wanted EQUAL 0x500)
    problem("guard flags 0x${CMAKE_MATCH_1} lack CF_INSTRUMENTED or the function table")
  endif()
endif()
if(NOT load_config MATCHES "GuardCFFunctionCount: ([0-9]+)" OR CMAKE_MATCH_1 EQUAL 0)
  problem("empty guard function table")
endif()
if(NOT load_config MATCHES "GuardCFCheckFunction: 0x[0-9A-Fa-f]*[1-9A-Fa-f]")
  problem("no guard check function pointer")
endif()

execute_process(COMMAND ${READOBJ} --coff-resources ${IMAGE}
  OUTPUT_VARIABLE resources RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  problem("${READOBJ} --coff-resources failed")
endif()
if(NOT resources MATCHES "Type: MANIFEST \\(ID 24\\) \\[[^[]*Name: \\(ID 1\\)")
  problem("no manifest resource 1")
endif()
if(NOT resources MATCHES "Type: GROUP_ICON \\(ID 14\\) \\[[^[]*Name: \\(ID 107\\)")
  problem("no icon group 107")
endif()
if(NOT resources MATCHES "Type: VERSIONINFO \\(ID 16\\)")
  problem("no version block")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "check_stub_image: ${IMAGE}:\n  ${text}")
endif()
