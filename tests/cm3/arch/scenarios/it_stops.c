/* An IT block run through, the program a debugger stops inside
   (it_stops_test.py): `itete eq` over four instructions, called with the
   condition true and false. ARMv7-M A7.3 (conditional execution) and
   A7.7.38 (IT): each instruction runs when its condition holds, r1 and r2
   get one of the two values each: 0x15 when eq, 0x2a when ne.
   expect: ^M it eq v=00000015
   expect: ^M it ne v=0000002a */
#include "arch.h"

uint32_t it_body(uint32_t a);
__asm(
    "       .text\n"
    "       .thumb_func\n"
    "       .global it_body, it_at, it_1, it_2, it_3, it_4, it_after\n"
    "it_body:\n"
    "       movs r1, #0\n"
    "       movs r2, #0\n"
    "       cmp r0, #1\n"
    "it_at: itete eq\n"
    "it_1:  addeq r1, #0x01\n"
    "it_2:  addne r1, #0x02\n"
    "it_3:  addeq r2, #0x14\n"
    "it_4:  addne r2, #0x28\n"
    "it_after:\n"
    "       adds r0, r1, r2\n"
    "       bx lr\n");

void scenario(void) {
  trace_mark("it eq", it_body(1));
  trace_mark("it ne", it_body(0));
}
