# The kernel drivers of the x86-64 Windows build: the sources of kernel/ compiled against the
# toolchain's driver headers (ddk/) with DriverCompat.h ahead of each, and linked as native
# images against the kernel's import libraries, with nothing of the C or C++ run-time.
# windows/CMakeLists.txt includes this file, adds the kernel's folders and then has their
# targets link kernel_platform where they name platform, the user-mode side.

find_program(OVM_DLLTOOL ${OVM_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(OVM_NM ${OVM_MINGW_TRIPLE}-nm REQUIRED)
find_path(OVM_DDK_INCLUDE_DIR wdm.h PATHS / PATH_SUFFIXES include/ddk REQUIRED)
foreach(library ntoskrnl hal ks usbd)
  find_library(OVM_LIB_${library} ${library} PATHS / PATH_SUFFIXES lib REQUIRED)
endforeach()

# The port class driver's import library, made from the list of the functions the drivers call
# (the toolchain has none).
set(OVM_PORTCLS_IMPORT_LIB ${CMAKE_BINARY_DIR}/driver/libportcls.a)
add_custom_command(OUTPUT ${OVM_PORTCLS_IMPORT_LIB}
  COMMAND ${OVM_DLLTOOL} -d ${CMAKE_CURRENT_LIST_DIR}/portcls.def -l ${OVM_PORTCLS_IMPORT_LIB}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/portcls.def
  COMMENT "Making portcls's import library"
  VERBATIM)
add_custom_target(portcls_import DEPENDS ${OVM_PORTCLS_IMPORT_LIB})

set(OVM_DRIVER_SUPPORT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/DriverSupport.cpp)

# What the kernel's code links against instead of the stand-in: the driver headers and their
# compatibility header, no C++ exceptions or run-time type information, and the kernel's import
# libraries. GCC takes the kernel's reads of fixed addresses (the current thread through the gs
# segment) for accesses through a null pointer unless the page size it assumes is zero. The
# kit's tagged operator new is not declared noexcept, so GCC would take its result for never null
# and drop every allocation's null check: -fcheck-new keeps them, and a driver short of pool
# answers STATUS_INSUFFICIENT_RESOURCES instead of constructing at address zero.
add_library(kernel_platform INTERFACE)
target_compile_definitions(kernel_platform INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
target_include_directories(kernel_platform SYSTEM INTERFACE ${OVM_DDK_INCLUDE_DIR})
target_compile_options(kernel_platform INTERFACE "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/DriverCompat.h"
                       -fno-exceptions -fno-rtti -fcheck-new --param=min-pagesize=0)
target_link_libraries(kernel_platform INTERFACE ${OVM_PORTCLS_IMPORT_LIB} ntoskrnl hal ks ksguid usbd uuid)

# The engine's benchmark, declared beside the kernel's libraries and never built here, names the
# threads library's target.
if(NOT TARGET Threads::Threads)
  add_library(Threads::Threads INTERFACE IMPORTED)
endif()

# ovm_use_kernel_platform(folder ...): every target of the folders links kernel_platform where
# it names platform.
function(ovm_use_kernel_platform)
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(libraries ${target} ${property})
        if(libraries)
          list(TRANSFORM libraries REPLACE "^platform$" kernel_platform)
          list(TRANSFORM libraries REPLACE "^\\$<LINK_ONLY:platform>$" "$<LINK_ONLY:kernel_platform>")
          set_target_properties(${target} PROPERTIES ${property} "${libraries}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# The arguments of CheckDriver.cmake that name the tools and the import libraries it reads.
set(OVM_DRIVER_CHECK_ARGS -DOBJDUMP=${CMAKE_OBJDUMP} -DNM=${OVM_NM}
  "-DIMPORT_LIBS=ntoskrnl.exe=${OVM_LIB_ntoskrnl},hal.dll=${OVM_LIB_hal},ks.sys=${OVM_LIB_ks},usbd.sys=${OVM_LIB_usbd}")

# ovm_add_driver(name SOURCES ... LIBS ...): a kernel driver, name.sys, entered at DriverEntry.
# A driver exports nothing. Its link fails when it has a dynamic initialiser, which nothing runs
# in a driver: a table filled at load would stay zero.
function(ovm_add_driver name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES} ${OVM_DRIVER_SUPPORT_SOURCE})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX .sys LIBRARY_OUTPUT_DIRECTORY ${OVM_MODULE_DIR})
  target_link_options(${name} PRIVATE -nostdlib -Wl,--subsystem,native -Wl,-e,DriverEntry
                      -Wl,--exclude-all-symbols -Wl,--wdmdriver)
  target_link_libraries(${name} PRIVATE kernel_platform ${ARG_LIBS})
  add_dependencies(${name} portcls_import)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} ${OVM_DRIVER_CHECK_ARGS} -DMODULE=$<TARGET_FILE:${name}> -DINITIALISERS_ONLY=ON
            -P ${CMAKE_SOURCE_DIR}/windows/CheckDriver.cmake
    VERBATIM)
endfunction()
