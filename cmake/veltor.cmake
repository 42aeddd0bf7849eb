# Warnings are errors in the project's own code.
function(veltor_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow -Wno-unused-parameter
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
endfunction()

# Firmware code: no exceptions, no RTTI.
function(veltor_firmware target)
  veltor_warnings(${target})
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endfunction()

# A firmware module: the object library NAME of the sources that follow, in
# the current directory, which also holds the module's headers. The firmware's
# modules see each other's headers (the firmware's own layout): the directory
# joins veltor_firmware_headers, which every module links.
function(veltor_firmware_module name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(veltor_firmware_headers INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE veltor_firmware_headers)
  veltor_firmware(${name})
endfunction()
