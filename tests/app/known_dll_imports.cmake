# cmake -DPROGRAM=<exe> -DOBJDUMP=<objdump> -P known_dll_imports.cmake
# Fails when the program imports, at load time, a DLL that is not one of the system's
# KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs on Windows 10 and
# 11), or when a DLL that must be delay-loaded is missing from its delay-load names.
cmake_minimum_required(VERSION 3.25)

set(known advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
          normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32)
set(delayed bcrypt comctl32 crypt32 winhttp)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${headers}")
if(NOT names)
  message(FATAL_ERROR "no import table found in ${PROGRAM}")
endif()
set(problems)
foreach(entry ${names})
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  string(REGEX REPLACE "\\.dll$" "" stem "${lower}")
  if(NOT stem IN_LIST known)
    list(APPEND problems "imports ${dll} at load time, which is not a KnownDLL")
  endif()
endforeach()

# The delay-load descriptors name their DLLs as plain text in the image.
file(STRINGS ${PROGRAM} texts REGEX "^[A-Za-z0-9]+\\.dll$")
string(TOLOWER "${texts}" texts)
foreach(dll ${delayed})
  if(NOT "${dll}.dll" IN_LIST texts)
    list(APPEND problems "${dll}.dll is not among the delay-loaded names")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "${PROGRAM}:\n  ${text}")
endif()
message(STATUS "static imports: ${names}")
