# Sanitizers and the PC link's mode, for every build that uses them (the
# host presets, the link's unit tests, the fuzz targets).

# The address and undefined-behaviour sanitizers: the first error stops the
# program.
set(VELTOR_SANITIZE_COMPILE_OPTIONS
  -fsanitize=address,undefined
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
set(VELTOR_SANITIZE_LINK_OPTIONS -fsanitize=address,undefined)

# Builds TARGET under the sanitizers.
function(veltor_sanitize target)
  target_compile_options(${target} PRIVATE ${VELTOR_SANITIZE_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${VELTOR_SANITIZE_LINK_OPTIONS})
endfunction()

# The value of COM_LINK_MODE for MODE (DEVELOPMENT or REAL), in VAR.
function(veltor_link_mode_value var mode)
  if(mode STREQUAL "REAL")
    set(${var} 1 PARENT_SCOPE)
  elseif(mode STREQUAL "DEVELOPMENT")
    set(${var} 0 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "Unknown PC link mode '${mode}': DEVELOPMENT or REAL")
  endif()
endfunction()

# Compiles TARGET with the PC link in MODE, whatever the build's own mode.
function(veltor_link_mode target mode)
  veltor_link_mode_value(value ${mode})
  target_compile_options(${target} PRIVATE -UCOM_LINK_MODE
                                           -DCOM_LINK_MODE=${value})
endfunction()
