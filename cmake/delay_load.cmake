# DLLs the Windows build imports that are not among the system's KnownDLLs. Windows looks for
# such a DLL in the program's folder before System32, so a copy planted next to Parlow.exe (the
# portable zip is unpacked wherever the user likes) would be loaded into it. They are
# delay-loaded instead: the first call into one loads it, after the entry has limited the
# search to System32 with SetDefaultDllDirectories. parlow_library links these import
# libraries in place of the ordinary ones.
set(PARLOW_DELAY_LOADED_DLLS bcrypt comctl32 crypt32 winhttp)

if(WIN32)
  set(PARLOW_DELAY_LIB_DIR ${CMAKE_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${PARLOW_DELAY_LIB_DIR})
  foreach(dll ${PARLOW_DELAY_LOADED_DLLS})
    find_library(PARLOW_IMPORT_LIB_${dll} NAMES lib${dll}.a REQUIRED)
    set(import_lib ${PARLOW_IMPORT_LIB_${dll}})
    set(delay_lib ${PARLOW_DELAY_LIB_DIR}/lib${dll}_delay.a)
    if(NOT EXISTS ${delay_lib} OR ${import_lib} IS_NEWER_THAN ${delay_lib})
      # The functions of the ordinary import library, written as a module definition for
      # dlltool, which makes the delay-load import library from it.
      execute_process(COMMAND ${CMAKE_NM} ${import_lib} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL " I __imp_[A-Za-z0-9_]+" imports "${symbols}")
      list(TRANSFORM imports REPLACE " I __imp_" "")
      list(REMOVE_DUPLICATES imports)
      list(SORT imports)
      list(JOIN imports "\n" exports)
      file(WRITE ${PARLOW_DELAY_LIB_DIR}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
      execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${PARLOW_DELAY_LIB_DIR}/${dll}.def --dllname ${dll}.dll
                              --output-delaylib ${delay_lib} COMMAND_ERROR_IS_FATAL ANY)
    endif()
    add_library(parlow_delay_${dll} STATIC IMPORTED GLOBAL)
    set_target_properties(parlow_delay_${dll} PROPERTIES IMPORTED_LOCATION ${delay_lib}
                                                         INTERFACE_LINK_LIBRARIES delayimp)
  endforeach()
endif()

# parlow_windows_libs(<out-var> <libs...>): the libraries to link on Windows, a delay-loaded DLL's
# delay-load import library in place of the ordinary one.
function(parlow_windows_libs out)
  set(libs)
  foreach(lib ${ARGN})
    if(lib IN_LIST PARLOW_DELAY_LOADED_DLLS)
      list(APPEND libs parlow_delay_${lib})
    else()
      list(APPEND libs ${lib})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
