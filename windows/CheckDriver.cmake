# Checks one built kernel driver with the toolchain's objdump and nm: a PE32+ x86-64 image of
# the native subsystem that exports nothing; that imports only from the kernel, the HAL, the port
# class and kernel-streaming drivers and the USB driver library, and from the first four only
# functions that the toolchain's own import library of that module lists; that has no section
# both writable and executable; and that has no dynamic initialiser, which nothing runs in a
# driver: no _GLOBAL__sub_I_ function and no entry in the constructor list.
#   cmake -DOBJDUMP=... -DNM=... -DMODULE=... -DIMPORT_LIBS=dll=lib,dll=lib [-DINITIALISERS_ONLY=ON]
#         -P CheckDriver.cmake
# IMPORT_LIBS pairs each DLL whose imports are checked with its import library; portcls.sys,
# which the toolchain has no import library of, is allowed without such a check.

cmake_minimum_required(VERSION 3.25)

get_filename_component(name ${MODULE} NAME)
set(failures "")

function(run_tool output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: ${ARGN} failed")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# Dynamic initialisers: the functions GCC makes for them, and the words of the constructor list
# (its -1 marker, then entries up to a 0), which the linker gathers whatever made them.
run_tool(symbols ${NM} ${MODULE})
string(REGEX MATCHALL "[^\n ]*_GLOBAL__sub_I_[^\n]*" initialisers "${symbols}")
if(initialisers)
  list(JOIN initialisers ", " text)
  list(APPEND failures "has dynamic initialisers: ${text}")
endif()
if(symbols MATCHES "([0-9a-f]+) [A-Za-z] __CTOR_LIST__\n")
  set(address ${CMAKE_MATCH_1})
  math(EXPR start "0x${address}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR stop "0x${address} + 16" OUTPUT_FORMAT HEXADECIMAL)
  run_tool(words ${OBJDUMP} -s --start-address=${start} --stop-address=${stop} ${MODULE})
  string(REGEX MATCHALL "\n [0-9a-f]+ ([0-9a-f]+ )+" rows "${words}")
  set(bytes "")
  foreach(row ${rows})
    string(REGEX REPLACE "^\n [0-9a-f]+ " "" row "${row}")
    string(REPLACE " " "" row "${row}")
    string(APPEND bytes "${row}")
  endforeach()
  if(NOT bytes STREQUAL "ffffffffffffffff0000000000000000")
    list(APPEND failures "has entries in its constructor list (it begins ${bytes})")
  endif()
else()
  list(APPEND failures "has no __CTOR_LIST__ symbol, so its constructor list could not be read")
endif()

if(NOT INITIALISERS_ONLY)
  run_tool(dump ${OBJDUMP} -p ${MODULE})

  if(NOT dump MATCHES "file format pei-x86-64\n" OR NOT dump MATCHES "Magic\t+020b\t\\(PE32\\+\\)")
    list(APPEND failures "not a PE32+ image for x86-64")
  endif()
  if(NOT dump MATCHES "Subsystem\t+00000001\t\\(NT native\\)")
    list(APPEND failures "not of the native subsystem")
  endif()

  # The linker leaves an export directory in a DLL image even when it exports nothing; it must
  # list no address and no name.
  set(counts "Number in:\n\tExport Address Table[ \t]+([0-9a-f]+)\n\t\\[Name Pointer/Ordinal\\] Table\t+([0-9a-f]+)")
  if(dump MATCHES "${counts}")
    math(EXPR addresses "0x${CMAKE_MATCH_1}")
    math(EXPR names "0x${CMAKE_MATCH_2}")
    if(NOT addresses EQUAL 0 OR NOT names EQUAL 0)
      list(APPEND failures "exports ${addresses} addresses and ${names} names (a driver exports nothing)")
    endif()
  elseif(dump MATCHES "The Export Tables")
    list(APPEND failures "has an export directory whose counts objdump's listing did not show")
  endif()

  # The import libraries' lists, read from their __imp_ symbols.
  string(REPLACE "," ";" pairs "${IMPORT_LIBS}")
  set(checked_dlls "")
  foreach(pair ${pairs})
    string(REGEX MATCH "^([^=]+)=(.+)$" ignored "${pair}")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    set(library "${CMAKE_MATCH_2}")
    run_tool(library_symbols ${NM} ${library})
    string(REGEX MATCHALL " I __imp_[^\n]+" entries "${library_symbols}")
    list(TRANSFORM entries REPLACE "^ I __imp_" "")
    set(exports_${dll} ${entries})
    list(APPEND checked_dlls ${dll})
  endforeach()

  # The import directory: each DLL's block lists one function a line after its header.
  string(REGEX MATCHALL "\tDLL Name: [^\n]+\n\tvma: [^\n]*\n(\t[^\n]+\n)*" blocks "${dump}")
  set(imported "")
  foreach(block ${blocks})
    string(REGEX MATCH "DLL Name: ([^\n]+)" ignored "${block}")
    string(TOLOWER "${CMAKE_MATCH_1}" dll)
    list(APPEND imported ${dll})
    string(REGEX MATCHALL "\t[0-9a-f]+\t +[0-9]+ +[^\n ]+" functions "${block}")
    list(TRANSFORM functions REPLACE "^\t[0-9a-f]+\t +[0-9]+ +" "")
    if(dll IN_LIST checked_dlls)
      foreach(function ${functions})
        if(NOT function IN_LIST exports_${dll})
          list(APPEND failures "imports ${function} from ${dll}, which its import library does not list")
        endif()
      endforeach()
    elseif(NOT dll STREQUAL "portcls.sys")
      list(APPEND failures "imports ${dll}, which is not a module of the kernel")
    endif()
  endforeach()
  if(NOT imported)
    list(APPEND failures "imports nothing, so objdump's listing was not understood")
  endif()

  # A section that is executable (CODE) and writable (not READONLY).
  run_tool(headers ${OBJDUMP} -h ${MODULE})
  string(REGEX MATCHALL " +[0-9]+ ([^ \n]+) +[0-9a-f]+ [^\n]+\n +[^\n]+" sections "${headers}")
  foreach(section ${sections})
    string(REGEX MATCH "^ +[0-9]+ ([^ \n]+)" ignored "${section}")
    set(section_name ${CMAKE_MATCH_1})
    if(section MATCHES "CODE" AND NOT section MATCHES "READONLY")
      list(APPEND failures "section ${section_name} is writable and executable")
    endif()
  endforeach()
  if(NOT sections)
    list(APPEND failures "has no sections, so objdump's listing was not understood")
  endif()
endif()

if(failures)
  # Run after the link, the check removes the image it refuses, so that the next build links
  # it again instead of taking it as up to date.
  if(INITIALISERS_ONLY)
    file(REMOVE ${MODULE})
  endif()
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "${name}:\n  ${text}")
endif()
if(INITIALISERS_ONLY)
  message(STATUS "${name}: no dynamic initialiser")
else()
  list(JOIN imported ", " text)
  message(STATUS "${name}: PE32+ x86-64 native driver, no exports, no dynamic initialiser, imports [${text}]")
endif()
