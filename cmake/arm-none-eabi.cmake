# Cross toolchain for the chip builds (lpc1768 and qemu): GNU Arm Embedded
# (arm-none-eabi) with newlib-nano, for a Cortex-M3.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP arm-none-eabi-objdump REQUIRED)
find_program(CMAKE_NM arm-none-eabi-nm REQUIRED)
find_program(CMAKE_LINKER arm-none-eabi-ld REQUIRED)
find_program(VELTOR_SIZE arm-none-eabi-size REQUIRED)
find_program(VELTOR_READELF arm-none-eabi-readelf REQUIRED)

# The compiler checks cannot link a program without a start-up file.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(VELTOR_CPU_FLAGS "-mcpu=cortex-m3 -mthumb -mfloat-abi=soft")
# -fstack-usage writes each function's frame size next to its object; the
# footprint report reads them.
set(VELTOR_COMMON_FLAGS
    "${VELTOR_CPU_FLAGS} -ffunction-sections -fdata-sections -fstack-usage -g")
set(CMAKE_C_FLAGS_INIT "${VELTOR_COMMON_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT
    "${VELTOR_COMMON_FLAGS} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${VELTOR_CPU_FLAGS} -g")
# newlib-nano: integer-only formatted output with small stack frames. No
# start files: the reset handler is the entry, and no constructor lists run.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${VELTOR_CPU_FLAGS} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
