#ifndef VELTOR_RTOS_PROJDEFS_H
#define VELTOR_RTOS_PROJDEFS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*pdTASK_CODE)(void*);

#ifdef __cplusplus
}
#endif

#define pdTRUE ((portBASE_TYPE)1)
#define pdFALSE ((portBASE_TYPE)0)
#define pdPASS (pdTRUE)
#define pdFAIL (pdFALSE)
#define errQUEUE_EMPTY ((portBASE_TYPE)0)
#define errQUEUE_FULL ((portBASE_TYPE)0)
#define errCOULD_NOT_ALLOCATE_REQUIRED_MEMORY (-1)

#endif
