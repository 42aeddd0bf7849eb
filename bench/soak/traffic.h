// The PC side: at random intervals and from the seeded generator, valid
// reads of registers 0 to 4 and 255, start writes and writes of other
// registers, frames with flipped characters or a wrong LRC, frames too
// short for their fields, unknown function codes, an over-long frame now
// and then, and noise between frames. In the development-mode build the
// characters go through qCommDev; in the real-mode build onto UART0's line
// (the noise there also carries characters with framing errors and
// breaks). One frame is out at a time.
#ifndef VELTOR_BENCH_SOAK_TRAFFIC_H
#define VELTOR_BENCH_SOAK_TRAFFIC_H

namespace soak {

// Sends what comes next and schedules its deadline and the next send.
void sendNext();

// The frame's business is over (replied, or its time is up): every
// character sent has reached the link, and every start written has been
// traced as one.
void closeWindow();

}  // namespace soak

#endif
